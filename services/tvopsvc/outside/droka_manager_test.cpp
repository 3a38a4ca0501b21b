/*
 * Checks how DrOkaManager filters, forwards and turns outside job messages into jobs. The
 * fixture's hooks stand in for the service around the manager: they record forwarded messages,
 * started jobs and the last job number, while the running-job list and the job log come from
 * QueueCoreTest. Most tests call Accept or DoDispatch directly on the test's own thread. The last
 * one sends through the mailslot, so its jobs arrive on the listener's thread and are counted
 * under a lock until the manager is stopped.
 */
#include "services/tvopsvc/outside/droka_manager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/mailslot/mailslot.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc::testing {
namespace {

// The zeroed rest matters: word8 is 0, so the parent is looked up by LinkId, and job_flags is 0,
// so no forwarding mark is set.
DrOkaMessage Message(DWORD pid = 100, DWORD link = 777, DWORD status = 0) {
  DrOkaMessage m{};
  m.marker = 1;
  m.pid = pid;
  m.link_id = link;
  m.status = status;
  m.priority = 5;
  std::strcpy(m.user_name, "tavouser");
  std::strcpy(m.submit_machine, "RUN1");
  std::strcpy(m.machine_name, "RUN1");
  std::strcpy(m.command, "C:\\jobs\\nightly.bat");
  return m;
}

class DrOkaTest : public QueueCoreTest {
 protected:
  DrOkaHooks Hooks() {
    DrOkaHooks h;
    h.is_running_machine = [this] { return running_machine; };
    h.dr_oka_on = [this] { return dr_oka; };
    // The number is kept as well as returned, so a test can look up the log record of a job that
    // was not started.
    h.next_job_no = [this] { return last_job_no = links->GetNextJobNo(); };
    h.forward_to_server = [this](DrOkaMessage* m) {
      forwarded.push_back(*m);
      return 0u;
    };
    h.jobs = jobs.get();
    h.log = log.get();
    h.submit_non_queue = [this](common::TV_QUEUE_JOB_RECORD* rec) {
      std::lock_guard g(started_mu);
      started.push_back(*rec);
      return 0u;
    };
    // Uid 1234 is the one known plain user and uid 0 the service account; 999 gets an empty name
    // and so matches no sender.
    h.user_name = [](unsigned uid) { return uid == 1234 ? std::string("tavouser") : std::string(); };
    h.is_service_account = [](unsigned uid) { return uid == 0; };
    h.trace = [this](const std::string& line) { traces.push_back(line); };
    return h;
  }
  DWORD last_job_no = 0;
  std::vector<std::string> traces;
  bool running_machine = false;
  bool dr_oka = true;
  std::vector<DrOkaMessage> forwarded;
  // Written by the mailslot listener's thread once the manager is started.
  std::mutex started_mu;
  std::vector<common::TV_QUEUE_JOB_RECORD> started;
  bool NoneStarted() {
    std::lock_guard g(started_mu);
    return started.empty();
  }
};

TEST_F(DrOkaTest, WhatTheListenerTakes) {
  DrOkaManager dm(Hooks());
  DrOkaMessage previous{}, out{};
  // All calls share `previous`, so their order is part of the test: each result depends on the
  // last message taken.
  auto take = [&](const DrOkaMessage& m, unsigned uid, DWORD size = kDrOkaMessageSize) {
    return dm.Accept(reinterpret_cast<const BYTE*>(&m), size, uid, &previous, &out);
  };
  EXPECT_TRUE(take(Message(), 0));
  EXPECT_FALSE(take(Message(), 0)) << "an exact repeat is handled once";
  EXPECT_TRUE(take(Message(101), 0));
  // Message 101 has replaced message 100 as the previous one, so 100 no longer counts as a repeat.
  EXPECT_TRUE(take(Message(), 0)) << "the same message after another is handled again";
  EXPECT_FALSE(take(Message(0), 0)) << "no process id";
  DrOkaMessage empty = Message(102);
  empty.marker = 0;
  EXPECT_FALSE(take(empty, 0));
  // The process id lies at bytes 20 to 23, beyond the 10 bytes given.
  EXPECT_FALSE(take(Message(103), 0, 10)) << "a short message lacks its process id";
  // A plain user announces only a job of his own.
  EXPECT_TRUE(take(Message(104), 1234));
  DrOkaMessage other = Message(105);
  std::strcpy(other.user_name, "root");
  EXPECT_FALSE(take(other, 1234));
  EXPECT_FALSE(take(Message(106), 999)) << "a user the system does not know";
}

TEST_F(DrOkaTest, RunningMachineForwardsWithItsMark) {
  running_machine = true;
  DrOkaManager dm(Hooks());
  DrOkaMessage m = Message();
  EXPECT_EQ(dm.DoDispatch(&m), 0u);
  ASSERT_EQ(forwarded.size(), 1u);
  // The message went in with job_flags 0, so the mark must come from DoDispatch.
  EXPECT_EQ(forwarded[0].job_flags & kDrOkaForwarded, kDrOkaForwarded);
  EXPECT_TRUE(started.empty());
}

TEST_F(DrOkaTest, ServerMakesAJobBelowItsParent) {
  // The service job that started the outside environment.
  auto parent = std::make_unique<CProcElem>();
  parent->record.JobNo = 50;
  parent->record.LinkId = 777;
  std::strcpy(parent->record.ExecMachine, "RUN1");
  ASSERT_EQ(jobs->Add(std::move(parent)), 0u);
  DrOkaManager dm(Hooks());
  DrOkaMessage m = Message();
  m.job_flags = kDrOkaForwarded;
  std::memset(m.user_name, 'u', sizeof m.user_name);  // 25 characters and no NUL
  // The five bytes run on over byte 72 and the first four of submit_machine, so the name ends at
  // 20 characters only if byte 72 is forced to NUL.
  std::memset(m.user_name + sizeof m.user_name, 'v', 5);
  EXPECT_EQ(dm.DoDispatch(&m), 0u);
  ASSERT_EQ(started.size(), 1u);
  const auto& rec = started[0];
  EXPECT_NE(rec.JobNo, 0u);
  EXPECT_EQ(rec.RootJobNo, 50u);
  EXPECT_EQ(rec.ParentJobNo, 50u);
  EXPECT_STREQ(rec.ExecMachine, "RUN1");
  EXPECT_EQ(std::string(rec.UserName), std::string(20, 'u')) << "cut to its room";
  EXPECT_STREQ(rec.BusinessName, "nightly");
  // The parent's own record in the running list must change too, not just the new job's.
  tagTAV_LOGINFO p{};
  ASSERT_NE(jobs->Find(50, &p), nullptr);
  EXPECT_EQ(p.HasChildren, 1u);
}

TEST_F(DrOkaTest, StartErrorGoesToTheLogOnly) {
  DrOkaManager dm(Hooks());
  DrOkaMessage m = Message(100, 0, common::kJobStatusStartError);
  // A word8 other than 0 keeps the parent search by LinkId out of this case.
  m.word8 = 1;
  EXPECT_EQ(dm.DoDispatch(&m), 0u);
  EXPECT_TRUE(started.empty());
  DWORD job_no = last_job_no;
  tagTAV_LOGINFO r{};
  ASSERT_EQ(log->QueryRecord(job_no, &r), 0u) << job_no;
  EXPECT_EQ(r.Status, common::kJobStatusStartError);
  EXPECT_STREQ(r.BusinessName, "nightly");
}

TEST_F(DrOkaTest, SettingOffDropsTheMessage) {
  dr_oka = false;
  DrOkaManager dm(Hooks());
  DrOkaMessage m = Message();
  // A dropped message still gives 0, so the empty list below is what shows the drop.
  EXPECT_EQ(dm.DoDispatch(&m), 0u);
  EXPECT_TRUE(started.empty());
}

TEST_F(DrOkaTest, MailslotListenerHandsOnWhatItReads) {
  DrOkaManager dm(Hooks());
  ASSERT_EQ(dm.Start(), 0u);
  platform::MailslotWriter w;
  // Any value but 0 lets the loop begin; it then tries for about 3 seconds while the listener
  // creates the mailslot.
  DWORD e = 2;
  for (int i = 0; i < 300 && e != 0; ++i) {
    e = platform::OpenMailslot(kDrOkaMailslotName, &w);
    if (e != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(e, 0u);
  DWORD n = 0;
  // Three bytes cannot hold a process id, so this message must not add to dispatched().
  std::string garbage(3, '\x01');
  ASSERT_EQ(w.Write(garbage.data(), 3, &n), 0u);
  DrOkaMessage m = Message();
  ASSERT_EQ(w.Write(&m, sizeof m, &n), 0u);
  for (int i = 0; i < 500 && NoneStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The last check reads started without started_mu, which relies on the listener having ended
  // here.
  dm.Stop();
  EXPECT_EQ(dm.dispatched(), 1u);
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace opsvc::testing
