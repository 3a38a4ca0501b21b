/*
 * Checks ObjectPath against a table of hosts, with NODE1 as this computer: an empty host, a dot
 * and node1 must give the local path, other hosts a remote one.
 */
#include "libs/common/records/names.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Names, ObjectPathIsLocalForThisComputer) {
  struct Case {
    const char* host;
    const char* kind;
    const char* name;
    const char* path;
  };
  const Case kCases[] = {
      {"", "pipe", kPipeJobStatus, "\\\\.\\pipe\\TavoJobStatusP"},
      {".", "pipe", kPipeControl, "\\\\.\\pipe\\TVCTL_CONTROL_PIPE"},
      {"node1", "pipe", kPipeControl, "\\\\.\\pipe\\TVCTL_CONTROL_PIPE"},  // ASCII case folded
      {"SERVER", "pipe", kPipeJobStatus, "\\\\SERVER\\pipe\\TavoJobStatusP"},
      {"NODE10", "mailslot", kMailslotJobStatus, "\\\\NODE10\\mailslot\\TavoJobStatusM"},
  };
  // NODE10 begins with NODE1 yet must stay remote, so a prefix match would fail here.
  for (const Case& c : kCases) EXPECT_EQ(ObjectPath(c.host, "NODE1", c.kind, c.name), c.path);
}

}  // namespace
}  // namespace common
