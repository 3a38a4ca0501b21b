// Shared by the user-cache tests: a machine root with product information,
// a cache folder of its own, a table-driven account source and event-log
// reading.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/tvusers/users_internal.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "tests/support/machine_root.h"

namespace tvusers_test {

inline platform::NetUser User(const std::string& name, const std::string& full = "") {
  platform::NetUser u;
  u.name = name;
  u.full_name = full;
  return u;
}

// The data behind FakeSource, owned by the fixture so that a test can still reach it after handing
// the source over. The sources lock mu because the cache threads call them; the fixtures fill the
// tables before those threads start.
struct FakeAccounts {
  std::mutex mu;
  std::vector<platform::NetUser> users;
  std::vector<platform::NetGroup> groups;
  std::map<std::string, std::vector<std::string>> memberships;
  // Counts the failed look-ups too, as it is raised before the search.
  int membership_calls = 0;
};

// Does not own the data. Server and local flag are ignored, so local and global queries give the
// same answer.
class FakeSource : public tvusers::AccountSource {
 public:
  explicit FakeSource(FakeAccounts* data) : d_(data) {}
  platform::DWORD Users(const std::string&, std::vector<platform::NetUser>* out) override {
    std::lock_guard<std::mutex> hold(d_->mu);
    *out = d_->users;
    return 0;
  }
  platform::DWORD Groups(const std::string&, bool, std::vector<platform::NetGroup>* out) override {
    std::lock_guard<std::mutex> hold(d_->mu);
    *out = d_->groups;
    return 0;
  }
  platform::DWORD UserGroups(const std::string&, const std::string& user, bool,
                             std::vector<std::string>* out) override {
    std::lock_guard<std::mutex> hold(d_->mu);
    ++d_->membership_calls;
    auto it = d_->memberships.find(user);
    if (it == d_->memberships.end()) return 2221;  // no such user
    *out = it->second;
    return 0;
  }

 private:
  FakeAccounts* d_;
};

class UsersTest : public tvtest::MachineRootTest {
 protected:
  // Derived fixtures call this first and then add accounts. The cache folder and the fake source
  // must be in place before a test starts the library's threads, which take both from there.
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    cache_dir_ = tmp() + "/cache";
    ::mkdir(cache_dir_.c_str(), 0755);
    ::setenv("TAVO_USERS_CACHE_DIR", cache_dir_.c_str(), 1);
    tvtest::WriteFile(install_dir() + "/TAVO.INI", "[CONTROL]\nSM=1\n");
    tvusers::SetAccountSource(std::make_unique<FakeSource>(&accounts_));
  }
  // The threads are stopped first: they may still be using the fake source, which points into
  // accounts_. Only then is the source dropped and the environment restored.
  void TearDown() override {
    tvusers::StopAll();
    tvusers::SetAccountSource(nullptr);
    ::unsetenv("TAVO_USERS_CACHE_DIR");
    MachineRootTest::TearDown();
  }
  // Events of the Application log with this id.
  static std::vector<platform::EventRecord> Events(platform::DWORD id) {
    std::vector<platform::EventRecord> found;
    platform::EventLogReader reader;
    // A log that cannot be opened looks the same as one without matching events.
    if (reader.Open("", "Application") != 0) return found;
    platform::EventRecord rec;
    // Reads one record after the other from the oldest on; the first failing read, normally the
    // end of the log, stops the loop.
    while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
      if (rec.event_id == id) found.push_back(rec);
    }
    return found;
  }
  std::string cache_dir_;
  FakeAccounts accounts_;
};

}  // namespace tvusers_test
