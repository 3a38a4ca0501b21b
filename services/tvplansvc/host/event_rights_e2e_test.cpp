// The event-start attack on a real instance: the administrator's entry
// starts a job (as the administrator) with the event's message in its
// parameters. A plain user without any right on the server sends the event
// with TavoSendEvent: nothing starts. Once the user holds the use right the
// event starts the job, and a message made to break out of its quotes
// reaches the job as one argument.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

constexpr char kUser[] = "tavouser";

class EventRightsE2e : public InstanceTest {
 protected:
  void SetUp() override {
    TV_REQUIRE(::getpwnam(kUser) != nullptr) << "no user " << kUser << " (scripts/daemons start-test-deps makes it)";
    InstanceTest::SetUp();
  }
};

struct Sent {
  const char* message;
};

// TavoSendEvent in a child process of the plain user: its result.
int SendAsUser(void* arg) {
  const auto* s = static_cast<const Sent*>(arg);
  return TavoSendEvent(nullptr, nullptr, "ATK1", s->message) == 0 ? 0 : 1;
}

TEST_F(EventRightsE2e, SenderWithoutRightsStartsNothingAndTheMessageStaysOneArgument) {
  ::chmod(tmp().c_str(), 0755);
  const std::string marker = tmp() + "/args.txt", script = tmp() + "/job.sh";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> " << marker << "\n";
  ::chmod(script.c_str(), 0755);
  instance().Activate();
  TAV_SCHEVENT_ENTRY head{};
  head.wEventCount = 1;
  head.dwState = 1;
  TAV_SCHEDULE_JOB job{};
  std::strcpy(job.szTitle, "管理者の業務");
  std::strncpy(job.szJobName, script.c_str(), sizeof job.szJobName - 1);
  std::strcpy(job.szParameters, "-m \"$MSG$\"");
  std::strcpy(job.szWorkFolder, "/tmp");
  char ids[5] = "ATK1";
  TAVO_DWORD no = 0;
  ASSERT_EQ(TavoAddSchevent(nullptr, &head, &job, ids, nullptr, &no), 0u);

  // Without any right: the relay takes the event, the entry does not start.
  ASSERT_TRUE(instance().GrantRights(kUser, 0));
  Sent quiet{"x\" ; touch /tmp/never \""};
  ASSERT_EQ(RunAsUser(kUser, &SendAsUser, &quiet), 0);
  // An event of the administrator after it shows the pitcher went past it.
  ASSERT_EQ(TavoSendEvent(nullptr, nullptr, "ATK1", "admin"), 0u);
  for (int i = 0; i < 300 && ReadFile(marker).empty(); ++i) ::usleep(100000);
  EXPECT_EQ(ReadFile(marker), "[-m]\n[admin]\n") << instance().DaemonOutput("tvplansvc");

  // With the use right it starts; the message is one argument, as sent.
  ASSERT_TRUE(instance().GrantRights(kUser, 0x3));
  Sent loud{"a\" --all \"b"};
  ASSERT_EQ(RunAsUser(kUser, &SendAsUser, &loud), 0);
  const std::string want = "[-m]\n[admin]\n[-m]\n[a\" --all \"b]\n";
  for (int i = 0; i < 300 && ReadFile(marker) != want; ++i) ::usleep(100000);
  EXPECT_EQ(ReadFile(marker), want);
}

}  // namespace
}  // namespace tvtest
