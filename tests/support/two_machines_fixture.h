// Fixture of the tests that reach another machine: two network-namespace
// machines (tests/support/netns.h) with hostd on the second, MACHB, and the
// test entered into the first. Under CI a missing need fails the test.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace tvtest {

class TwoMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::string why = NetnsUnavailableReason();
      TV_REQUIRE(why.empty()) << why;
    }
    std::string c;
    TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
    std::string error;
    ASSERT_TRUE(machines_.Create(dir_.path(), &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
    ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  }
  TempDir dir_;
  TwoMachines machines_;
};

}  // namespace tvtest
