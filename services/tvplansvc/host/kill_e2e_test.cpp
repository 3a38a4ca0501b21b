// The schedule service killed with SIGKILL twenty times while two clients
// register and delete schedules as fast as they are answered, and while
// runs fall due at minute boundaries: after every restart each answered
// registration is there and each answered deletion is not, no run is made
// twice, and no temporary file of a killed commit stays beside the data
// file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/schedule_records.h"
#include "libs/plancommon/test_pipe_client.h"
#include "libs/plancsv/schedule_csv.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace tvtest {
namespace {

using tvss::testing::PipeReply;
using tvss::testing::PlanPipeClient;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The body of a 2000 request with one entry.
std::string OneEntry(const std::string& title, const std::string& path, int hour, int minute) {
  tvcsv::ScheduleRow r;
  r.rules = {common::TVSS_SCHRULE{1, 0, 0, 0, std::uint32_t(hour) << 16 | std::uint32_t(minute) << 8, 0, 0}};
  r.job.title = title;
  r.job.path = path;
  r.job.parameters = title;
  r.job.directory = "/tmp";
  std::vector<std::uint8_t> e = tvcsv::EncodeScheduleRow(r);
  std::string body = {1, 0, char(e.size() & 0xFF), char(e.size() >> 8)};
  body.append(e.begin(), e.end());
  return body;
}

// The entry's number, 0 when the registration was not answered with success.
std::uint16_t Register(PlanPipeClient& c, const std::string& body) {
  if (!c.Send(common::TVSS_RECID_ENTRY_REGISTER, body)) return 0;
  PipeReply r = c.Receive();
  if (r.id != common::TVSS_RECID_ENTRY_REGISTER + 1 || r.error != 0 || r.data.size() != 4) return 0;
  return std::uint16_t(r.data[2] | r.data[3] << 8);
}

bool Delete(PlanPipeClient& c, std::uint16_t no) {
  if (!c.Send(common::TVSS_RECID_ENTRY_DELETE, std::string{char(no & 0xFF), char(no >> 8)})) return false;
  PipeReply r = c.Receive();
  return r.id == common::TVSS_RECID_ENTRY_DELETE + 1 && r.error == 0;
}

// The business names of every stored entry not reserved for deletion.
std::set<std::string> Stored(PlanPipeClient& c) {
  std::set<std::string> titles;
  if (!c.Send(common::TVSS_RECID_ENTRY_GET, std::string(2, '\0'))) return titles;
  PipeReply r = c.Receive();
  if (r.error != 0 || r.data.size() != 2) return titles;
  for (int n = r.data[0] | r.data[1] << 8; n > 0; --n) {
    std::uint8_t size[2];
    if (!c.Read(size, 2)) break;
    std::vector<std::uint8_t> rec(std::size_t(size[0] | size[1] << 8));
    if (!rec.empty() && !c.Read(rec.data(), rec.size())) break;
    tvcsv::ScheduleRow row;
    if (tvcsv::DecodeScheduleRow(rec.data(), rec.size(), &row) && !(row.flags & tvcsv::kEntryReserved))
      titles.insert(row.job.title);
  }
  return titles;
}

std::tm Local(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

class KillE2e : public InstanceTest {
 protected:
  bool Session(PlanPipeClient* c) { return c->Open(500) && c->Connect("root").error == common::kTvssConnectAccepted; }
  // Entries whose runs fall due at the minute that begins `minutes` from now.
  void DueIn(int minutes, int count, const std::string& tag, std::vector<std::string>* titles) {
    std::tm due = Local(std::time(nullptr) + 60 * minutes);
    PlanPipeClient c;
    ASSERT_TRUE(Session(&c));
    for (int i = 0; i < count; ++i) {
      std::string t = tag + std::to_string(i);
      ASSERT_NE(Register(c, OneEntry(t, script_, due.tm_hour, due.tm_min)), 0);
      titles->push_back(t);
    }
  }
  std::string script_, marker_;
};

TEST_F(KillE2e, TwentyKillsUnderLoadLoseNoAnsweredScheduleAndRunNoneTwice) {
  instance().Activate();
  ::chmod(tmp().c_str(), 0755);
  marker_ = tmp() + "/ran.txt";
  script_ = tmp() + "/job.sh";
  std::ofstream(script_) << "#!/bin/sh\necho \"$1\" >> " << marker_ << "\n";
  ::chmod(script_.c_str(), 0755);
  std::vector<std::string> due;
  for (int k = 1; k <= 2; ++k) ASSERT_NO_FATAL_FAILURE(DueIn(k, 5, "R" + std::to_string(k) + "-", &due));

  std::mutex mu;
  std::map<std::string, bool> answered;  // stored (true) or deleted (false), as the service answered
  std::size_t registrations = 0;
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    writers.reserve(2);
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        PlanPipeClient c;
        if (!Session(&c)) return;
        // Each writer keeps its last few entries and deletes the older ones.
        std::vector<std::pair<std::string, std::uint16_t>> mine;
        for (int n = 0; !stop; ++n) {
          std::string t = "W" + std::to_string(round) + "-" + std::to_string(w) + "-" + std::to_string(n);
          std::uint16_t no = Register(c, OneEntry(t, "/bin/true", 3, 0));
          if (no == 0) return;  // the service is gone
          {
            std::lock_guard lock(mu);
            answered[t] = true;
            ++registrations;
          }
          mine.emplace_back(t, no);
          if (mine.size() > 3) {
            auto [old, old_no] = mine.front();
            mine.erase(mine.begin());
            std::lock_guard lock(mu);
            answered.erase(old);  // unknown until the answer
            if (!Delete(c, old_no)) return;
            answered[old] = false;
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
    instance().KillDaemon("tvplansvc");
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_EQ(instance().StartDaemon("tvplansvc"), "") << instance().DaemonOutput("tvplansvc");
    PlanPipeClient c;
    ASSERT_TRUE(Session(&c));
    std::set<std::string> stored = Stored(c);
    std::lock_guard lock(mu);
    for (const auto& [t, kept] : answered)
      ASSERT_EQ(stored.count(t) != 0, kept) << t << (kept ? " was registered and is gone" : " was deleted and is back");
  }
  EXPECT_GT(registrations, 40u) << "the clients were answered under load";

  // Runs due now that nothing kills the service make sure it runs them.
  ASSERT_NO_FATAL_FAILURE(DueIn(1, 3, "S-", &due));
  std::tm last = Local(std::time(nullptr) + 60);
  last.tm_sec = 0;
  const std::time_t settle = std::mktime(&last) + 40;
  while (std::time(nullptr) < settle) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::map<std::string, int> runs;
  for (const std::string& l : Lines(marker_)) ++runs[l];
  for (const auto& [title, n] : runs) EXPECT_EQ(n, 1) << title << " ran " << n << " times";
  for (const char* t : {"S-0", "S-1", "S-2"})
    EXPECT_EQ(runs[t], 1) << t << "\n" << instance().DaemonOutput("tvplansvc");

  const std::string data = instance().install() + "/SCHEDULE";
  std::vector<std::string> temps;
  if (DIR* d = ::opendir(data.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("TVSSSCH.DAT.", 0) == 0 && n.size() == std::string("TVSSSCH.DAT.").size() + 6) temps.push_back(n);
    }
    ::closedir(d);
  }
  EXPECT_TRUE(temps.empty()) << temps.front();
}

// A run that falls due while the service is down is not submitted late:
// the service's start-up pass finds it left over and, with AlertType's
// start-up bit (0x10000), writes the entry's left-over notice (its alert
// flag 0x4) and submits its job for missed runs (0x1000000), once. The
// service is killed shortly before the due minute and started again after
// it, within that minute (the start-up pass is then later than the run by
// seconds only) and a minute later.
TEST_F(KillE2e, ARunDueWhileTheServiceIsDownIsReportedAndItsMissedRunJobRuns) {
  instance().Activate();
  ::chmod(tmp().c_str(), 0755);
  marker_ = tmp() + "/ran.txt";
  script_ = tmp() + "/job.sh";
  std::ofstream(script_) << "#!/bin/sh\necho \"$1\" >> " << marker_ << "\n";
  ::chmod(script_.c_str(), 0755);
  {
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\TavoPlan\\Parameters"),
              0u);
    ASSERT_EQ(k.SetDword("AlertType", 0x10000), 0u);
  }
  instance().KillDaemon("tvplansvc");
  ASSERT_EQ(instance().StartDaemon("tvplansvc"), "") << instance().DaemonOutput("tvplansvc");
  struct Case {
    const char* title;
    int restart_after_s;  // after the due minute began
  } const kCases[] = {{"SAME-MINUTE", 5}, {"NEXT-MINUTE", 65}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    // Due at the minute after the next: at least a minute from now.
    std::tm due = Local(std::time(nullptr) + 120);
    due.tm_sec = 0;
    const std::time_t due_at = std::mktime(&due);
    tvcsv::ScheduleRow r;
    r.rules = {
        common::TVSS_SCHRULE{1, 0, 0, 0, std::uint32_t(due.tm_hour) << 16 | std::uint32_t(due.tm_min) << 8, 0, 0}};
    r.job.title = c.title;
    r.job.path = script_;
    r.job.parameters = c.title;
    r.job.directory = "/tmp";
    r.notice = tvcsv::kNoticeMissed | tvcsv::kNoticeMissedJob;
    r.missed = r.job;
    r.missed.title = std::string(c.title) + "-MISSED";
    r.missed.parameters = r.missed.title;
    std::vector<std::uint8_t> e = tvcsv::EncodeScheduleRow(r);
    std::string body = {1, 0, char(e.size() & 0xFF), char(e.size() >> 8)};
    body.append(e.begin(), e.end());
    {
      PlanPipeClient client;
      ASSERT_TRUE(Session(&client));
      ASSERT_NE(Register(client, body), 0);
    }
    while (std::time(nullptr) < due_at - 15) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    instance().KillDaemon("tvplansvc");
    while (std::time(nullptr) < due_at + c.restart_after_s) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(instance().StartDaemon("tvplansvc"), "") << instance().DaemonOutput("tvplansvc");
    // The job for missed runs is submitted by the start-up pass.
    const std::string missed = std::string(c.title) + "-MISSED";
    std::map<std::string, int> runs;
    for (int i = 0; i < TimeLimitMs(60000) / 200 && runs[missed] == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      runs.clear();
      for (const std::string& l : Lines(marker_)) ++runs[l];
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a second submission would show by now
    runs.clear();
    for (const std::string& l : Lines(marker_)) ++runs[l];
    EXPECT_EQ(runs[missed], 1) << "the job for missed runs\n" << instance().DaemonOutput("tvplansvc");
    EXPECT_EQ(runs[c.title], 0) << "the run was made late";
    // The left-over notice names the entry's business and the run's time.
    platform::EventLogReader log;
    ASSERT_EQ(log.Open("", "Application"), 0u);
    platform::EventRecord rec;
    int notices = 0;
    while (log.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
      if (rec.event_id != 0xA000089Bu) continue;
      bool names = false;
      for (const std::string& s : rec.strings) names = names || s.find(c.title) != std::string::npos;
      if (names) ++notices;
    }
    EXPECT_EQ(notices, 1) << "the left-over notice of the run";
  }
}

// The service killed in the due second, after the minute began and before
// its pitcher got to every due run (it submits them one after the other,
// a good part of a second for this many): each run is made once, or it is in
// the event log as not made (the left-over notice naming its business),
// or, when its submission was under way at the kill, in the event log as
// not known; never lost with a line of the trace only, made twice, or made
// and reported as not made. The service comes back in the due second (whose
// runs it then makes) or a second or two later. The settings are the
// shipped ones: no alert bits.
TEST_F(KillE2e, AKillInTheDueSecondLosesNoRunWithoutAWord) {
  instance().Activate();
  ::chmod(tmp().c_str(), 0755);
  marker_ = tmp() + "/ran.txt";
  script_ = tmp() + "/job.sh";
  std::ofstream(script_) << "#!/bin/sh\necho \"$1\" >> " << marker_ << "\n";
  ::chmod(script_.c_str(), 0755);
  constexpr int kRuns = 150;
  struct Round {
    int kill_after_ms;     // after the due time
    int restart_after_ms;  // after the kill: in the due second, or at a later one
  } const kRounds[] = {{150, 2000}, {220, 0}, {290, 2000}, {360, 0}};
  {
    // Room for the entries of every round (the alert settings stay as
    // shipped).
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\TavoPlan\\Parameters"),
              0u);
    ASSERT_EQ(k.SetDword("MaxNumSchEntry", 2000), 0u);
  }
  instance().KillDaemon("tvplansvc");
  ASSERT_EQ(instance().StartDaemon("tvplansvc"), "") << instance().DaemonOutput("tvplansvc");
  struct Figures {
    int accepted = 0, made = 0, reported = 0, unknown = 0, lost = 0, twice = 0, wrongly_reported = 0;
  } all;
  for (int round = 0; round < int(std::size(kRounds)); ++round) {
    const Round& k = kRounds[round];
    SCOPED_TRACE("kill " + std::to_string(k.kill_after_ms) + " ms after the due time, restart " +
                 std::to_string(k.restart_after_ms) + " ms later");
    // Due at a minute at least 25 s away, so that the registrations are in
    // before it.
    std::tm due = Local(std::time(nullptr) + 85);
    due.tm_sec = 0;
    const std::time_t due_at = std::mktime(&due);
    std::vector<std::string> titles;
    {
      PlanPipeClient c;
      ASSERT_TRUE(Session(&c));
      for (int i = 0; i < kRuns; ++i) {
        std::string t = "D" + std::to_string(round) + "-" + std::to_string(i);
        ASSERT_NE(Register(c, OneEntry(t, script_, due.tm_hour, due.tm_min)), 0);
        titles.push_back(t);
      }
    }
    ASSERT_LT(std::time(nullptr), due_at) << "registered before the due time";
    timespec at{due_at, long(k.kill_after_ms) * 1000000L};
    ASSERT_EQ(::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr), 0);
    instance().KillDaemon("tvplansvc");
    std::this_thread::sleep_for(std::chrono::milliseconds(k.restart_after_ms));
    ASSERT_EQ(instance().StartDaemon("tvplansvc"), "") << instance().DaemonOutput("tvplansvc");
    // The jobs submitted before the kill run, and the start-up pass writes
    // its reports, meanwhile: tally until every run is made or reported (or
    // a time limit), then once more a little later, when a second run or
    // report would show.
    std::map<std::string, int> runs, notices, unknown;
    auto tally = [&] {
      runs.clear(), notices.clear(), unknown.clear();
      for (const std::string& l : Lines(marker_)) ++runs[l];
      platform::EventLogReader log;
      if (log.Open("", "Application") != 0) return false;
      platform::EventRecord rec;
      while (log.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
        // The left-over notice names the business; the warning of a
        // submission under way at the kill (its outcome not known) names it
        // in its text.
        if (rec.event_id == 0xA000089Bu) {
          for (const std::string& t : titles)
            for (const std::string& text : rec.strings)
              if (text == t) ++notices[t];
        } else if (rec.event_id == 0xA0000C29u) {
          for (const std::string& t : titles)
            for (const std::string& text : rec.strings)
              if (text.find("業務名：　" + t + "\r\n") != std::string::npos) ++unknown[t];
        }
      }
      for (const std::string& t : titles)
        if (runs[t] == 0 && notices[t] == 0 && unknown[t] == 0) return false;
      return true;
    };
    for (int i = 0; i < TimeLimitMs(180000) / 500 && !tally(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    tally();
    Figures f;
    for (const std::string& t : titles) {
      ++f.accepted;
      const int made = runs[t], reported = notices[t], doubt = unknown[t];
      f.made += made == 1 && reported == 0 && doubt == 0;
      f.reported += made == 0 && reported == 1 && doubt == 0;
      f.unknown += made <= 1 && reported == 0 && doubt == 1;
      f.lost += made == 0 && reported == 0 && doubt == 0;
      f.twice += made > 1 || reported > 1 || doubt > 1;
      f.wrongly_reported += made >= 1 && reported >= 1;
      EXPECT_TRUE((made == 1 && reported == 0 && doubt == 0) || (made == 0 && reported == 1 && doubt == 0) ||
                  (made <= 1 && reported == 0 && doubt == 1))
          << t << " made " << made << " times, reported as not made " << reported << " times, as not known " << doubt
          << " times";
    }
    std::printf(
        "kill +%d ms, restart +%d ms: accepted %d, made %d, reported as not made %d, reported as not known %d, lost "
        "%d, twice %d, wrongly reported %d\n",
        k.kill_after_ms, k.restart_after_ms, f.accepted, f.made, f.reported, f.unknown, f.lost, f.twice,
        f.wrongly_reported);
    all.accepted += f.accepted, all.made += f.made, all.reported += f.reported, all.unknown += f.unknown,
        all.lost += f.lost, all.twice += f.twice, all.wrongly_reported += f.wrongly_reported;
    if (HasFailure()) break;
  }
  std::printf(
      "all rounds: accepted %d, made %d, reported as not made %d, reported as not known %d, lost %d, twice %d, "
      "wrongly reported %d\n",
      all.accepted, all.made, all.reported, all.unknown, all.lost, all.twice, all.wrongly_reported);
}

}  // namespace
}  // namespace tvtest
