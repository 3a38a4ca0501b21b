// Tests that need something of the machine (a daemon such as munged, the
// test users, root, a tool, network namespaces): on a developer's machine
// without it the test is skipped, but under CI (CI=true), where
// scripts/setup provides all of it, a missing need is a failure, so that a
// run cannot pass without testing anything.
//
//   TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
//
// Like GTEST_SKIP it returns from the calling function (a test body,
// SetUp, or a helper returning void).
#pragma once

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace tvtest {

// True when the run is a CI run (CI=true, as CI services and .ci/run set it).
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

inline ::testing::TestPartResult::Type MissingNeedResult() {
  return UnderCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* MissingNeedPrefix() { return UnderCi() ? "missing under CI (CI=true): " : ""; }

// Whether the machine has the locale (scripts/setup makes ja_JP.EUC-JP):
//   TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "...";
// The process's locale named by LANG alone (LC_ALL and LC_CTYPE unset), as
// a user's login gives it: for a forked child that reads the locale anew.
inline void UseLangAlone(const char* lang) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  ::setenv("LANG", lang, 1);
}

inline bool HasLocale(const char* name) {
  locale_t probe = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (probe == static_cast<locale_t>(0)) return false;
  ::freelocale(probe);
  return true;
}

}  // namespace tvtest

#define TV_REQUIRE(condition)                                                                   \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                 \
  if (condition)                                                                                \
    ;                                                                                           \
  else                                                                                          \
    return ::testing::internal::AssertHelper(::tvtest::MissingNeedResult(), __FILE__, __LINE__, \
                                             ::tvtest::MissingNeedPrefix()) = ::testing::Message()
