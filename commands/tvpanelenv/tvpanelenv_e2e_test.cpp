// tvpanelenv against the operation service's own menu pipe: a user sets and
// reads back the menu file their menu opens, and a plain user cannot set
// another user's.
#include <pwd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

class TvpanelenvServiceTest : public tvtest::InstanceTest {
 protected:
  void BeforeStart() override { ASSERT_TRUE(instance().GrantRights("tavouser", 0x003)); }
};

TEST_F(TvpanelenvServiceTest, AMenuFileSetIsTheOneShownAndOnlyForTheCaller) {
  const std::string menu = instance().dir() + "/mine.TPN";
  tvtest::WriteFile(menu, "");
  std::string out;
  ASSERT_EQ(instance().RunProgram({"tvpanelenv", "/s:.", menu}, &out), 0) << out;
  out.clear();
  ASSERT_EQ(instance().RunProgram({"tvpanelenv", "/s:."}, &out), 0) << out;
  EXPECT_NE(out.find("mine.TPN"), std::string::npos) << out;

  // A plain user with the use right only: another user's menu is set only
  // by that user or an administrator, and the server does not take the
  // name either.
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "test user tavouser is missing";
  out.clear();
  const std::string other = instance().dir() + "/other.TPN";
  tvtest::WriteFile(other, "");
  int rc = instance().RunProgram({"tvpanelenv", "/s:.", "/u:root", other}, &out, "tavouser");
  EXPECT_NE(rc, 0) << out;
  out.clear();
  ASSERT_EQ(instance().RunProgram({"tvpanelenv", "/s:."}, &out), 0) << out;
  EXPECT_NE(out.find("mine.TPN"), std::string::npos) << "root's menu is unchanged: " << out;
}

}  // namespace
