// Fixture of the rights-library tests: a machine root with product
// information, the security mode in TAVO.INI, account memberships from a
// table, and the audit entries of the event log.
#pragma once

#include <gtest/gtest.h>

#include "libs/tvsec/tvsec.h"
#include "libs/tvusers/testing/test_support.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"

namespace tvsec_test {

using platform::DWORD;

class SecTest : public tvusers_test::UsersTest {
 protected:
  void SetUp() override {
    UsersTest::SetUp();
    ASSERT_EQ(TavUnlockSecurity(), 1);
  }
  static std::string Root() { return std::string(platform::kProductKey) + "\\TavSecurity"; }
  static void Switch(const char* name, bool on) {
    platform::RegKey key;
    if (on) {
      ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, Root() + "\\" + name), 0u);
    } else if (key.Open(platform::RegRoot::LocalMachine, Root(), platform::KEY_ALL_ACCESS) == 0) {
      key.DeleteKey(name);
    }
  }
  // Audit entries (types 8 and 16) written since the last call.
  std::vector<platform::EventRecord> NewAudits() {
    std::vector<platform::EventRecord> out;
    platform::EventLogReader reader;
    if (reader.Open("", "Application") != 0) return out;
    platform::EventRecord rec;
    DWORD n = 0;
    while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
      if (++n <= seen_) continue;
      if (rec.event_type == 8 || rec.event_type == 16) out.push_back(rec);
    }
    seen_ = n;
    return out;
  }
  static std::vector<DWORD> Ids(const std::vector<platform::EventRecord>& events) {
    std::vector<DWORD> ids;
    ids.reserve(events.size());
    for (const auto& e : events) ids.push_back(e.event_id);
    return ids;
  }
  DWORD seen_ = 0;
};

}  // namespace tvsec_test
