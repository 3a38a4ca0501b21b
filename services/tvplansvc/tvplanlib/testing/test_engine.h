// Fixture of the schedule engine's tests: a machine root with the service's
// exit event, data and trace folders, a recording job thrower and an
// in-memory pipe session.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/plancommon/session.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "services/tvplansvc/tvplanlib/engine.h"
#include "services/tvplansvc/tvplanlib/requests.h"
#include "tests/support/machine_root.h"

namespace tvss::testing {

struct Thrown {
  std::string user, title, path;
  std::uint32_t job_no;
  std::uint32_t interval = 0, repeat_limit = 0, repeat_end = 0;  // the repeat fields of the record
};

// Guards the thrown jobs and the audit lines alike; both recorders and TakeThrown hold it while
// they touch the lists.
inline std::mutex g_thrown_mu;
inline std::vector<Thrown> g_thrown;
inline std::uint32_t g_throw_result = 0;

// Takes the place of the real job thrower. With g_throw_result set it fails with that code before
// it records anything or writes a job number. Otherwise numbers count up from 100 by the length of
// the list, so the second job gets 101, and emptying the list starts again at 100.
inline std::uint32_t RecordingThrower(const char* server, const void* record, std::uint32_t* job_no) {
  std::lock_guard lock(g_thrown_mu);
  const auto* r = static_cast<const THROWINFOEX*>(record);
  EXPECT_STREQ(server, ".");
  EXPECT_EQ(r->dwSize, 1840u);
  if (g_throw_result != 0) return g_throw_result;
  *job_no = std::uint32_t(100 + g_thrown.size());
  g_thrown.push_back(
      {r->szUserName, r->szJobName, r->szCommand, *job_no, r->dwRepeatInterval, r->dwRepeatLimit, r->dwRepeatEndTime});
  return 0;
}

// Copies and clears under one lock, so a job thrown meanwhile lands either in this result or in
// the next one and is not lost.
inline std::vector<Thrown> TakeThrown() {
  std::lock_guard lock(g_thrown_mu);
  auto v = g_thrown;
  g_thrown.clear();
  return v;
}

inline std::vector<std::string> g_audit;
// Each call becomes one line with the four fields joined by a bar, such as
// "user|target|action|detail", so a test can compare it as a whole.
inline std::int32_t RecordingAudit(const char* user, const char* target, const char* action, const char* detail) {
  std::lock_guard lock(g_thrown_mu);
  g_audit.push_back(std::string(user) + "|" + target + "|" + action + "|" + detail);
  return 1;
}

// Plays both ends of the pipe: requests are read from the body given at construction, and what the
// handler sends is kept in replies for the test to inspect.
class MemorySession : public TvssSession {
 public:
  MemorySession(std::int32_t id, std::vector<std::uint8_t> body, std::string who = "tavouser") : in_(std::move(body)) {
    record_id = id;
    data_size = std::int32_t(in_.size());
    user = who;
    computer = "HOSTA";
  }
  bool ReceiveData(void* buffer, std::size_t n) override {
    // A read gets all n bytes or none: when fewer remain it fails and leaves the position where it
    // was. The position never passes the end, so the subtraction cannot wrap.
    if (in_.size() - pos_ < n) return false;
    std::memcpy(buffer, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool SendRecord(std::int32_t id, std::int32_t size, std::int32_t error, const void* data) override {
    replies.push_back(Out{id, error, {}, {}});
    if (size > 0)
      replies.back().data.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return true;
  }
  bool SendData(const void* data, std::size_t n) override {
    auto* p = static_cast<const std::uint8_t*>(data);
    // Bytes sent on their own belong to the latest record, so SendRecord must have been called
    // before; with no reply there is no last element to append to.
    replies.back().after.insert(replies.back().after.end(), p, p + n);
    return true;
  }
  bool DrainData() override {
    // Counts what the handler left unread: 30 bytes read of a 40-byte body adds 10.
    drained += in_.size() - pos_;
    pos_ = in_.size();
    return true;
  }
  struct Out {
    std::int32_t id, error;
    std::vector<std::uint8_t> data, after;
  };
  std::vector<Out> replies;
  std::size_t drained = 0;

 private:
  std::vector<std::uint8_t> in_;
  std::size_t pos_ = 0;
};

class EngineTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    exit_ = platform::CreateEvent(true, false, kServiceExitEvent);
    data_ = tmp() + "/data";
    trace_ = tmp() + "/trace";
    ::mkdir(data_.c_str(), 0755);
    ::mkdir(trace_.c_str(), 0755);
    // The recorded jobs and the result code are globals that outlive a fixture, so leftovers of
    // the previous test are dropped here.
    TakeThrown();
    g_throw_result = 0;
    SetAuditWriter(&RecordingAudit);
  }
  void TearDown() override {
    // Destroys the engine while the machine root is still set up; left to the member's destructor,
    // it would go only after the base TearDown.
    engine_.reset();
    MachineRootTest::TearDown();
  }
  TvssProductInfo Info() const {
    TvssProductInfo info = DefaultProductInfo();
    // The block holds the folders in CP932, as the service host reads them
    // from the settings; data_ and trace_ are the system's names.
    std::strncpy(info.data_path, platform::Cp932FromSystem(data_).c_str(), sizeof info.data_path - 1);
    std::strncpy(info.trace_path, platform::Cp932FromSystem(trace_).c_str(), sizeof info.trace_path - 1);
    info.trace = 1;
    info.trace_level = 7;
    return info;
  }
  void WriteParam(const char* name, std::uint32_t v) { ASSERT_EQ(TvssParams().WriteDword(name, v), 0u); }
  ScheduleEngine& Start(bool manual = true) {
    // On a second call the new engine is built before the assignment destroys the old one, so a
    // test that must not have both alive resets engine_ first.
    engine_ = std::make_unique<ScheduleEngine>();
    // Set before Start, so that no run can reach the real thrower.
    engine_->SetThrower(&RecordingThrower);
    engine_->SetProgramFolder(tmp());
    engine_->SetManualMinutes(manual);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(engine_->Start(Info()), 0u);
    EXPECT_TRUE(engine_->WaitReady(60000));
    return *engine_;
  }
  std::string TraceText() const { return tvtest::ReadFile(trace_ + "/SCHEDULE.LOG"); }

  platform::Event exit_;
  std::string data_, trace_;
  std::unique_ptr<ScheduleEngine> engine_;
};

// Body of request 2000 with one entry: rule words as given, job path.
inline std::vector<std::uint8_t> RegisterBody(std::uint16_t entry_no, const std::vector<common::TVSS_SCHRULE>& rules,
                                              const std::string& title, const std::string& path,
                                              std::uint32_t flags = 0, std::vector<std::uint16_t> calendars = {},
                                              std::vector<std::string> exclusive = {}, std::uint32_t alert = 0) {
  std::vector<std::uint8_t> e;
  // Numbers go out low byte first whatever the host's order: 0x1234 becomes 34 12.
  auto put16 = [&](std::uint16_t v) { e.push_back(std::uint8_t(v)), e.push_back(std::uint8_t(v >> 8)); };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) e.push_back(std::uint8_t(v >> (8 * i)));
  };
  auto str = [&](const std::string& s) { e.insert(e.end(), s.begin(), s.end()), e.push_back(0); };
  // The counts stand in the order rules, exclusive names, calendars, but the data follows as
  // rules, calendars and, after the six strings, exclusive names.
  put16(entry_no), put16(std::uint16_t(rules.size())), put16(std::uint16_t(exclusive.size())),
      put16(std::uint16_t(calendars.size()));
  put32(flags), put32(0), put32(0);
  for (const auto& r : rules) {
    // Rules are copied as they lie in memory, so their bytes depend on the layout of TVSS_SCHRULE.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    e.insert(e.end(), p, p + sizeof r);
  }
  for (auto c : calendars) put16(c);
  put32(2), put16(0), put16(0);
  str(title), str(path), str(""), str("/tmp"), str(""), str("");
  for (const auto& n : exclusive) str(n);
  put32(alert);  // the notice conditions, without the job for missed runs
  while (e.size() < 38) e.push_back(0);
  std::vector<std::uint8_t> body;
  body.push_back(1), body.push_back(0);
  // The length is taken after the padding and so is at least 38; an entry of 300 bytes is written
  // as 2C 01.
  body.push_back(std::uint8_t(e.size())), body.push_back(std::uint8_t(e.size() >> 8));
  body.insert(body.end(), e.begin(), e.end());
  return body;
}

// Packs the time as hour, minute and a zero low byte, so 9:05 is 0x090500; the other fields of the
// rule stay zero.
inline common::TVSS_SCHRULE DailyAt(int hour, int minute) {
  common::TVSS_SCHRULE r{};
  r.time = std::uint32_t(hour) << 16 | std::uint32_t(minute) << 8;
  return r;
}

}  // namespace tvss::testing
