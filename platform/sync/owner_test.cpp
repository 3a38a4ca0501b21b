// Who may make and open named objects: the machine's folder only the
// service account writes, the sticky users' folder, the checks on both, and
// a service-account process that never adopts what a plain user made.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/sync/object.h"
#include "platform/sync/sync.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

bool LookupUser(const char* name, uid_t* uid, gid_t* gid) {
  passwd* pw = ::getpwnam(name);
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

class OwnerTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    gid_t user_gid = 0;
    bool users = LookupUser("tavouser", &user_uid_, &user_gid) && LookupUser("tavoadmin", &admin_uid_, &admin_gid_);
    TV_REQUIRE(::geteuid() == 0 && users) << "these checks run as root with the test users tavouser and tavoadmin "
                                             "(scripts/daemons makes them)";
    ::chmod(tmp().c_str(), 0755);  // plain users reach the machine root
    run_ = root() + "/run";
  }

  // Runs body as user in a child; its result (0 when all went as expected).
  static int As(const char* user, const std::function<int()>& body) { return tvtest::RunAs(user, body); }

  std::string run_;
  uid_t user_uid_ = 0, admin_uid_ = 0;
  gid_t admin_gid_ = 0;
};

// A child as another user that holds what it made until told to go.
class HeldChild {
 public:
  HeldChild(const char* user, std::function<int()> make) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this, user, make = std::move(make)] {
      result_ = tvtest::RunAs(user, [&] {
        int r = make();
        char c = static_cast<char>(r);
        if (::write(ready_[1], &c, 1) != 1) return 99;
        if (r != 0) return r;
        return ::read(go_[0], &c, 1) == 1 ? 0 : 98;
      });
    });
  }
  // The result of the making part (waits for it).
  int Made() {
    char c = 0;
    if (::read(ready_[0], &c, 1) != 1) return -1;
    return c;
  }
  int Finish() {
    char c = 1;
    if (::write(go_[1], &c, 1) != 1) return -1;
    thread_.join();
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) ::close(fd);
    return result_;
  }
  ~HeldChild() {
    if (thread_.joinable()) Finish();
  }

 private:
  int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
  int result_ = -1;
  std::thread thread_;
};

TEST_F(OwnerTest, FoldersAreTheServiceAccountsAndCheckedBeforeUse) {
  // A plain user cannot make the folders first, nor any machine object.
  EXPECT_EQ(As("tavouser",
               [] {
                 if (CreateEvent(true, false, "early")) return 1;
                 if (CreateEvent(true, false, "Users\\early")) return 2;
                 return 0;
               }),
            0);
  struct stat st {};
  EXPECT_NE(::lstat((run_ + "/sync").c_str(), &st), 0);

  Event first = CreateEvent(true, false, "first");
  Event first_users = CreateEvent(true, false, "Users\\first");
  ASSERT_TRUE(first && first_users);
  ASSERT_EQ(::lstat((run_ + "/sync").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((run_ + "/sync.users").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  const std::string sync = run_ + "/sync", users = run_ + "/sync.users";
  const std::string theirs = tmp() + "/theirs";
  const uid_t user = user_uid_;
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> damage, repair;
  };
  const Case kCases[] = {
      {"machine folder writable by all", "x", [&] { ::chmod(sync.c_str(), 0777); },
       [&] { ::chmod(sync.c_str(), 0755); }},
      {"machine folder group-writable", "x", [&] { ::chmod(sync.c_str(), 0775); },
       [&] { ::chmod(sync.c_str(), 0755); }},
      {"machine folder of a plain user", "x", [&] { ::chown(sync.c_str(), user, -1); },
       [&] { ::chown(sync.c_str(), 0, -1); }},
      {"run folder writable by all", "x", [&] { ::chmod(run_.c_str(), 0777); }, [&] { ::chmod(run_.c_str(), 0755); }},
      {"machine root of a plain user", "x", [&] { ::chown(root().c_str(), user, -1); },
       [&] { ::chown(root().c_str(), 0, -1); }},
      {"machine folder a link to a plain user's folder", "x",
       [&] {
         ::rename(sync.c_str(), (sync + ".kept").c_str());
         ::mkdir(theirs.c_str(), 0755);
         ::chown(theirs.c_str(), user, -1);
         ::symlink(theirs.c_str(), sync.c_str());
       },
       [&] {
         ::unlink(sync.c_str());
         ::rename((sync + ".kept").c_str(), sync.c_str());
       }},
      {"users folder not sticky", "Users\\x", [&] { ::chmod(users.c_str(), 0777); },
       [&] { ::chmod(users.c_str(), 01777); }},
      {"users folder of a plain user", "Users\\x", [&] { ::chown(users.c_str(), user, -1); },
       [&] { ::chown(users.c_str(), 0, -1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    c.damage();
    SetLastError(0);
    EXPECT_FALSE(CreateEvent(true, false, c.name));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Objects already made there are not reached through it either.
    EXPECT_FALSE(OpenEvent(std::string(c.name) == "x" ? "first" : "Users\\first"));
    c.repair();
    Event e = CreateEvent(true, false, c.name);
    EXPECT_TRUE(e) << GetLastError();
  }
  EXPECT_TRUE(OpenEvent("first"));
  EXPECT_TRUE(OpenEvent("Users\\first"));
}

TEST_F(OwnerTest, ServiceAccountNeverAdoptsWhatAPlainUserMade) {
  const SyncSecurity kAll{0666};
  Event root_made = CreateEvent(true, false, "Users\\root-made", &kAll);
  ASSERT_TRUE(root_made);
  HeldChild child("tavouser", [&] {
    if (CreateEvent(true, false, "machine-squat") || GetLastError() != ERROR_ACCESS_DENIED) return 1;
    if (CreateFileMapping(-1, PAGE_READWRITE, 4096, "TAVODMENV0000000001")) return 2;
    static Event squat = CreateEvent(true, false, "Users\\squat", &kAll);
    static FileMapping map = CreateFileMapping(-1, PAGE_READWRITE, 4096, "Users\\squat-map", &kAll);
    if (!squat || !map) return 3;
    // What the service account made for everyone is theirs to use.
    Event shared = OpenEvent("Users\\root-made");
    if (!shared || !shared.Set()) return 4;
    return 0;
  });
  ASSERT_EQ(child.Made(), 0);
  EXPECT_TRUE(root_made.IsSet());

  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  const Case kCases[] = {
      {"open event", [] { return static_cast<bool>(OpenEvent("Users\\squat")); }},
      {"create event", [] { return static_cast<bool>(CreateEvent(true, true, "Users\\squat")); }},
      {"open mapping", [] { return static_cast<bool>(OpenFileMapping(FILE_MAP_READ, "Users\\squat-map")); }},
      {"create mapping",
       [] { return static_cast<bool>(CreateFileMapping(-1, PAGE_READWRITE, 4096, "Users\\squat-map")); }},
      // The user's live object put into the machine's folder (as a folder
      // any user could write would have allowed).
      {"open pre-made machine object", [] { return static_cast<bool>(OpenEvent("premade")); }},
      {"create pre-made machine object", [] { return static_cast<bool>(CreateEvent(true, false, "premade")); }},
  };
  ASSERT_EQ(::link(sync_detail::NamePath("Users\\squat").c_str(), sync_detail::NamePath("premade").c_str()), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  ASSERT_EQ(child.Finish(), 0);

  // Once its maker is gone the name is free: the service account makes its
  // own object, never reusing the user's file.
  for (const char* name : {"Users\\squat", "premade"}) {
    SCOPED_TRACE(name);
    Event mine = CreateEvent(true, false, name);
    ASSERT_TRUE(mine) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat(sync_detail::NamePath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// A plain user who opens an object's file read-only holds its "alive" lock
// as well as any holder: the service account's objects are made for it
// alone, and one it made open to others (as older releases did) is never
// taken for live when it makes the name again, whoever still holds it.
TEST_F(OwnerTest, ServiceAccountsObjectsCannotBeHeldAliveByAPlainUser) {
  struct Case {
    const char* what;
    unsigned made_mode;  // as the object's file was made
    bool user_opens;     // the user can open it read-only
  };
  const Case kCases[] = {
      {"made for the service alone", 0600, false},
      {"made readable by all", 0644, true},
      {"made readable by its group and others", 0640 | 0004, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("held-") + std::to_string(c.made_mode);
    const SyncSecurity made{c.made_mode};
    // Made by a process of its own, so that the user's process (forked
    // from this one) inherits none of it.
    HeldChild service("root", [&] {
      static Mutex first;
      first = CreateMutex(false, name, &made);
      return first ? 0 : 1;
    });
    ASSERT_EQ(service.Made(), 0);
    const std::string path = sync_detail::NamePath(name);
    HeldChild user("tavouser", [&] {
      static int fd = -1;
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return c.user_opens ? 1 : 0;
      if (!c.user_opens) return 2;
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 3;
    });
    ASSERT_EQ(user.Made(), 0);
    ASSERT_EQ(service.Finish(), 0);  // the only process of the service that had it ends
    SetLastError(0);
    const SyncSecurity own{0600};
    Mutex again = CreateMutex(false, name, &own);
    ASSERT_TRUE(again) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the user's hold was taken for a live object";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(user.Finish(), 0);
  }
}

// Writes into the state page of an object this process owns, as a user
// could with their own file.
bool Forge(const char* name, const std::function<void(sync_detail::State*)>& edit) {
  int fd = ::open(sync_detail::NamePath(name).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  void* p = ::mmap(nullptr, sync_detail::kStatePage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  edit(static_cast<sync_detail::State*>(p));
  ::munmap(p, sync_detail::kStatePage);
  return true;
}

TEST_F(OwnerTest, RecordedFileAndSizeAreTakenOnlyWithinTheOwnersReach) {
  const std::string secret = tmp() + "/admin-secret", data = tmp() + "/user-data";
  tvtest::WriteFile(secret, "ADMIN-SECRET");
  ASSERT_EQ(::chown(secret.c_str(), admin_uid_, admin_gid_), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  tvtest::WriteFile(data, "USER-DATA");
  ASSERT_EQ(::chown(data.c_str(), user_uid_, -1), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0644), 0);

  SweepSyncObjects();  // as the machine daemon does at start: the folders exist
  HeldChild child("tavouser", [&] {
    const SyncSecurity kAll{0666};
    int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    static FileMapping plain = CreateFileMapping(fd, PAGE_READONLY, 0, "Users\\file-map", &kAll);
    static FileMapping forged = CreateFileMapping(fd, PAGE_READONLY, 0, "Users\\forged-map", &kAll);
    static FileMapping sized = CreateFileMapping(-1, PAGE_READWRITE, 4096, "Users\\sized-map", &kAll);
    if (!plain || !forged || !sized) {
      std::fprintf(stderr, "mappings: %d %d %d error %u\n", !!plain, !!forged, !!sized, GetLastError());
      return 2;
    }
    // The path of another user's private file, and a size past the end.
    if (!Forge("Users\\forged-map",
               [&](sync_detail::State* s) { std::strcpy(s->mapping.backing_path, secret.c_str()); }))
      return 3;
    if (!Forge("Users\\sized-map", [](sync_detail::State* s) { s->mapping.size = 1 << 24; })) return 4;
    return 0;
  });
  ASSERT_EQ(child.Made(), 0);

  EXPECT_EQ(As("tavoadmin",
               [] {
                 FileMapping m = OpenFileMapping(FILE_MAP_READ, "Users\\file-map");
                 MappedView v = m ? MapViewOfFile(m, FILE_MAP_READ) : MappedView();
                 if (!v || std::memcmp(v.data(), "USER-DATA", 9) != 0) return 1;
                 FileMapping f = OpenFileMapping(FILE_MAP_READ, "Users\\forged-map");
                 if (!f) return 2;
                 if (MapViewOfFile(f, FILE_MAP_READ) || GetLastError() != ERROR_ACCESS_DENIED) return 3;
                 FileMapping s = OpenFileMapping(FILE_MAP_READ, "Users\\sized-map");
                 if (!s) return 4;
                 MappedView big = MapViewOfFile(s, FILE_MAP_READ);
                 if (big) {
                   // Touching past the file's end would end this process.
                   return static_cast<const char*>(big.data())[big.size() - 1] == 0 ? 5 : 6;
                 }
                 return 0;
               }),
            0);
  // The service account does not even open them.
  SetLastError(0);
  EXPECT_FALSE(OpenFileMapping(FILE_MAP_READ, "Users\\forged-map"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(child.Finish(), 0);
}

}  // namespace
}  // namespace platform
