// tvsecurity and tvversion against a real instance: a plain user gets the
// right to submit and its next tvsubmit runs; a change keeps the rights
// asked for and drops the rest; a caller without Control, or one handing
// out rights it does not hold, changes nothing; bad input; the product,
// queue and machine sections of tvversion.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/TAVO/tavo.h"
#include "libs/tvsec/tvsec.h"
#include "platform/netapi/netapi.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

using tvcmdtest::U8;

class TvsecurityTest : public tvtest::InstanceTest {
 protected:
  tvcmdtest::Result Command(const std::string& program, const std::vector<std::string>& args) {
    return tvcmdtest::Run(instance().install() + "/" + program, args, instance().Environment());
  }
  std::uint32_t Rights(const std::string& user) {
    instance().Activate();
    TAVO_LONG r = 0;
    EXPECT_EQ(TavoGetUserData(".", instance().server_name().c_str(), user.c_str(), 0, &r, nullptr, nullptr), 0u);
    return static_cast<std::uint32_t>(r);
  }
};

TEST_F(TvsecurityTest, GrantsAPlainUserTheRightToSubmitAndItsNextSubmissionRuns) {
  uid_t uid;
  gid_t gid;
  TV_REQUIRE(tvtest::LookupUser("tavouser", &uid, &gid)) << "no user tavouser";
  const std::string own = instance().server_name();
  std::string script = instance().dir() + "/sub.sh";
  tvtest::WriteFile(script, "#!/bin/sh\nexit 3\n");
  ::chmod(script.c_str(), 0755);
  std::string out;
  // Without rights the submission is refused.
  EXPECT_NE(instance().RunProgram({"tvsubmit", script}, &out, "tavouser"), 3) << out;

  tvcmdtest::Result r = Command("tvsecurity", {"tavouser", "throw"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, U8(u8"THROW(TavoWatch業務投入権)\nUSE(TAVO利用権)\n"));
  EXPECT_EQ(Rights("tavouser") & 0x557u, 0x403u);
  // The queue right of this computer's queue is the queue's own setting.
  std::string server = "\\\\" + own;
  ASSERT_EQ(TavControlSecurity(server.c_str(), own.c_str(), 0, "tavouser", own.c_str(), 0x2, 1), 1);
  EXPECT_EQ(instance().RunProgram({"tvsubmit", script}, &out, "tavouser"), 3) << out;

  // Display of one's own name; a change keeps exactly what was asked for.
  r = Command("tvsecurity", {own + "\\tavouser"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("THROW"), std::string::npos) << r.out;
  r = Command("tvsecurity", {"TAVOUSER", "sch"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, U8(u8"SCH(スケジュール使用権)\nUSE(TAVO利用権)\n"));
  EXPECT_EQ(Rights("tavouser") & 0x557u, 0x007u);
  r = Command("tvsecurity", {"tavouser", "none", "ctrl"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, U8(u8"NONE(利用権なし)\n"));
  EXPECT_EQ(Rights("tavouser") & 0x557u, 0u);
}

TEST_F(TvsecurityTest, CallersWithoutTheRightOrBeyondTheirOwnChangeNothing) {
  uid_t uid;
  gid_t gid;
  TV_REQUIRE(tvtest::LookupUser("tavouser", &uid, &gid) && tvtest::LookupUser("tavoadmin", &uid, &gid))
      << "test users missing";
  const std::string own = instance().server_name();
  std::string server = "\\\\" + own;
  // tavoadmin holds Control and use, nothing else; whether it counts as an
  // administrator of the machine decides what it may hand out.
  ASSERT_EQ(TavControlSecurity(server.c_str(), own.c_str(), 0, "tavoadmin", nullptr, 0x103, 1), 1);
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x3));
  std::string out;
  // A plain user without Control: 66, nothing changed.
  EXPECT_EQ(instance().RunProgram({"tvsecurity", "tavouser", "ctrl"}, &out, "tavouser"), 66) << out;
  EXPECT_EQ(Rights("tavouser") & 0x557u, 0x3u);
  platform::NetUser info;
  bool admin_group = platform::NetUserGetInfo("", "tavoadmin", &info) == 0 && info.administrator;
  int rc = instance().RunProgram({"tvsecurity", "tavouser", "throw"}, &out, "tavoadmin");
  if (admin_group) {
    EXPECT_EQ(rc, 0) << out;
  } else {
    EXPECT_EQ(rc, 66) << "THROW is not tavoadmin's own right\n" << out;
    EXPECT_EQ(Rights("tavouser") & 0x557u, 0x3u);
  }
}

TEST_F(TvsecurityTest, BadInputAndAStoppedService) {
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x3));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case kCases[] = {
      {{}, 50},
      {{"/x", "tavouser"}, 50},
      {{"/g"}, 50},
      {{"tavouser", "write"}, 50},
      {{"a/b", "use"}, 50},
      {{"..", "use"}, 50},
      {{"SRV/X\\tavouser", "use"}, 50},
      {{"THISREFERENCEISTOOLONG\\tavouser"}, 50},
      {{std::string(41, 'u'), "use"}, 50},
      {{"/s:a\\b", "tavouser"}, 50},
  };
  for (const Case& c : kCases) {
    tvcmdtest::Result r = Command("tvsecurity", c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << "\n" << r.out;
  }
  EXPECT_EQ(Rights("tavouser") & 0x557u, 0x3u);
  // Rights for an account that does not exist are refused, so that a user
  // made later under that name does not inherit them; removing them works.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nosuchuser9", "throw"}, std::vector<std::string>{"/g", "nosuchgroup9", "use"}}) {
    tvcmdtest::Result r = Command("tvsecurity", args);
    EXPECT_EQ(r.status, 50) << r.out;
    EXPECT_NE(r.out.find(tvcmdtest::U8(u8"が見つかりません。")), std::string::npos) << r.out;
  }
  EXPECT_EQ(Rights("nosuchuser9") & 0x557u, 0u);
  EXPECT_EQ(Command("tvsecurity", {"nosuchuser9", "none"}).status, 0);
  // Shown, such a name holds nothing, as any name without rights.
  tvcmdtest::Result shown = Command("tvsecurity", {"nosuchuser9"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out, U8(u8"NONE(利用権なし)\n"));
  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  tvcmdtest::Result r = Command("tvsecurity", {"tavouser", "ctrl"});
  EXPECT_EQ(r.status, 65) << r.out;
}

TEST_F(TvsecurityTest, TvversionSections) {
  const std::string own = instance().server_name();
  tvcmdtest::Result r = Command("tvversion", {});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(U8(u8"TAVO製品情報\n\n　バージョン："), 0), 0u) << r.out;
  EXPECT_EQ(r.out.find(U8(u8"キュー情報")), std::string::npos) << "the product section only";
  r = Command("tvversion", {"/A", "/nosuch"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char8_t* t : {u8"TAVO製品情報\n", u8"キュー情報\n", u8"　キュー名：", u8"稼動マシン情報\n",
                           u8"　稼動マシン名：", u8"TAVOファイル情報\n"})
    EXPECT_NE(r.out.find(U8(t)), std::string::npos) << U8(t) << "\n" << r.out;
  EXPECT_NE(r.out.find("tvversion\n"), std::string::npos) << "the installation folder's listing\n" << r.out;
  EXPECT_NE(r.out.find(U8(u8"　キュー名：") + own + "\n"), std::string::npos) << r.out;
  r = Command("tvversion", {"/q", "/x"});
  EXPECT_EQ(r.status, 50) << r.out;
  r = Command("tvversion", {"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(U8(u8"TAVOのバージョン情報を表示します\n"), 0), 0u) << r.out;
}

}  // namespace
