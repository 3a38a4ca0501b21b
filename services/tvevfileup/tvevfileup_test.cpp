// The file-update module as the event manager server runs it: loaded into
// a module host, EvtWait on real files, MoveConditionCheck on its outputs.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/netapi/netapi.h"
#include "services/evboxes/testing/box_call.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using evsrv::ModuleHost;
using evtest::BoxCall;
using evtest::CheckCondition;

// True once the module host process has an inotify watch set.
bool Watching(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* d = ::opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream in(fds + "/" + e->d_name);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("inotify wd:", 0) == 0) found = true;
  }
  ::closedir(d);
  return found;
}

class FileUpdateModuleTest : public tvtest::MachineRootTest {
 protected:
  // Starts a wait on path and returns once the watch is set.
  std::unique_ptr<BoxCall> Wait(const std::string& path) {
    auto call = std::make_unique<BoxCall>(std::vector<std::string>{path});
    EXPECT_EQ(call->Start(BinDir(), "tvevfileup"), "");
    for (int i = 0; i < tvtest::TimeLimitMs(200) && !Watching(call->pid()) && !call->Done(); ++i) ::usleep(20000);
    return call;
  }
  std::string Dir(const std::string& name) {
    std::string d = tmp() + "/" + name;
    ::mkdir(d.c_str(), 0755);
    return d;
  }
};

TEST_F(FileUpdateModuleTest, AFolderReportsEveryChangeInIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> change;
    std::vector<std::string> paths;  // each output is one of these, the first first
  };
  const Case cases[] = {
      {"a new file", [](const std::string& d) { std::ofstream(d + "/new.txt") << "x"; }, {"new.txt"}},
      {"a write", [](const std::string& d) { std::ofstream(d + "/old.txt", std::ios::app) << "more"; }, {"old.txt"}},
      {"a rename",
       [](const std::string& d) { ::rename((d + "/old.txt").c_str(), (d + "/moved.txt").c_str()); },
       {"old.txt", "moved.txt"}},
      {"a deletion", [](const std::string& d) { ::unlink((d + "/old.txt").c_str()); }, {"old.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Dir("f" + std::to_string(n++));
    std::ofstream(dir + "/old.txt") << "old";
    // A path ending in either separator names the folder.
    auto call = Wait(n % 2 ? dir + "/" : dir + "\\");
    c.change(dir);
    ASSERT_TRUE(call->WaitDone());
    ASSERT_EQ(call->outcome(), ModuleHost::Outcome::kReturned);
    EXPECT_EQ(call->result().code, 0u);
    const auto& out = call->result().results;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(call->result().result_count, out.size());
    EXPECT_EQ(out[0], dir + "/" + c.paths[0]);
    for (const std::string& o : out) {
      bool known = false;
      for (const std::string& p : c.paths) known |= o == dir + "/" + p;
      EXPECT_TRUE(known) << o;
    }
  }
}

// The watch follows files' names and writes: a sub-folder made, renamed or
// removed in the watched folder is no change of a file, in folder mode nor
// when it takes the watched file's name.
TEST_F(FileUpdateModuleTest, SubFoldersAreNoChangeOfAFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> folders;
  };
  const Case cases[] = {
      {"made", [](const std::string& d) { ::mkdir((d + "/sub").c_str(), 0755); }},
      {"renamed", [](const std::string& d) { ::rename((d + "/old-sub").c_str(), (d + "/sub").c_str()); }},
      {"removed", [](const std::string& d) { ::rmdir((d + "/old-sub").c_str()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool folder_mode : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (folder_mode ? ", folder" : ", file"));
      const std::string dir = Dir("sub" + std::to_string(n++));
      ASSERT_EQ(::mkdir((dir + "/old-sub").c_str(), 0755), 0);
      auto call = Wait(folder_mode ? dir + "/" : dir + "/sub");
      c.folders(dir);
      if (!folder_mode) {
        EXPECT_FALSE(call->WaitDone(300)) << "a folder taken for the watched file";
        std::ofstream(dir + "/sub-file") << "x";  // not the watched name either
        ::rename((dir + "/sub").c_str(), (dir + "/sub-moved").c_str());
        ::rmdir((dir + "/sub-moved").c_str());
        ::rmdir((dir + "/old-sub").c_str());
        std::ofstream(dir + "/sub") << "x";
      } else {
        std::ofstream(dir + "/file.txt") << "x";
      }
      ASSERT_TRUE(call->WaitDone());
      EXPECT_EQ(call->result().code, 0u);
      const std::string file = dir + (folder_mode ? "/file.txt" : "/sub");
      for (const std::string& o : call->result().results) EXPECT_EQ(o, file);
    }
  }
}

// The box's path is CP932 as the definition holds it; the folder and the
// file are named on disk in the system's characters (UTF-8 here), and the
// outputs are CP932 again.
TEST_F(FileUpdateModuleTest, JapaneseNamesAreWatchedAndReportedInTheDefinitionsCharacters) {
  const auto utf8 = [](const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); };
  const std::string disk = tmp() + "/" + utf8(u8"監視");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  const std::string box = tmp() + "/監視";  // CP932
  struct Case {
    const char* what;
    std::string watched;
  };
  const Case cases[] = {{"folder", box + "/"}, {"file", box + "/新規.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = Wait(c.watched);
    std::ofstream(disk + "/" + utf8(u8"新規.txt"), std::ios::app) << "x";
    ASSERT_TRUE(call->WaitDone());
    EXPECT_EQ(call->result().code, 0u);
    ASSERT_FALSE(call->result().results.empty());
    EXPECT_EQ(call->result().results[0], box + "/新規.txt");
  }
}

// A watched path whose bytes are no CP932 text has no name on this system:
// it is refused as a missing folder, named in the trace, and never looked
// up under its raw bytes (which another folder may bear).
TEST_F(FileUpdateModuleTest, APathWithNoSystemNameIsRefused) {
  const std::string raw = tmp() + "/\xFF\xFE";
  ASSERT_EQ(::mkdir(raw.c_str(), 0755), 0);
  for (const std::string& watched : {raw + "/", raw + "/a.txt"}) {
    BoxCall call({watched});
    ASSERT_EQ(call.Start(BinDir(), "tvevfileup"), "");
    for (int i = 0; i < 20 && !Watching(call.pid()) && !call.Done(); ++i) ::usleep(20000);
    std::ofstream(raw + "/a.txt", std::ios::app) << "x";
    ASSERT_TRUE(call.WaitDone()) << watched;
    EXPECT_EQ(call.result().code, 0x50000000u);
    EXPECT_TRUE(call.result().results.empty());
    EXPECT_NE(call.traces().find("[ファイル更新イベント]:ファイル名を変換できない = "), std::string::npos);
  }
}

TEST_F(FileUpdateModuleTest, AShareOfThisComputerIsWatchedThroughItsFolder) {
  const std::string dir = Dir("shared");
  platform::ShareInfo share;
  share.name = "DATA";
  share.path = dir;
  ASSERT_EQ(platform::NetShareAdd("", share), 0u);
  const std::string unc = "\\\\" + platform::ComputerName() + "\\data";
  for (const std::string& watched : {unc, unc + "\\"}) {
    auto call = Wait(watched);
    std::ofstream(dir + "/via-share.txt") << "x";
    ASSERT_TRUE(call->WaitDone());
    EXPECT_EQ(call->result().code, 0u) << watched;
    ASSERT_FALSE(call->result().results.empty());
    EXPECT_EQ(call->result().results[0], dir + "/via-share.txt");
  }
}

TEST_F(FileUpdateModuleTest, AFileReportsOnlyItselfOnceTheWriterLetsGo) {
  const std::string dir = Dir("one");
  auto call = Wait(dir + "/DATA.TXT");
  std::ofstream(dir + "/other.txt") << "not this one";
  EXPECT_FALSE(call->WaitDone(300));
  // The name differs in case only: the same file to the module.
  const std::string file = dir + "/data.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_TRUE(call->WaitTrace("[ファイル更新イベント]:openfile = " + file + "\r\n"));
  EXPECT_FALSE(call->WaitDone(1500)) << "returned while the writer holds the file";
  ::close(fd);
  ASSERT_TRUE(call->WaitDone());
  EXPECT_EQ(call->result().code, 0u);
  EXPECT_EQ(call->result().results, std::vector<std::string>{file});
  EXPECT_NE(call->traces().find("[ファイル更新イベント]:ファイルはクローズされた？\r\n"), std::string::npos);

  // Deleted while its writer holds it: the wait ends at once.
  auto again = Wait(file);
  fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_TRUE(again->WaitTrace("openfile = "));
  ::unlink(file.c_str());
  ASSERT_TRUE(again->WaitDone());
  ::close(fd);
  EXPECT_EQ(again->result().code, 0u);
  EXPECT_NE(again->traces().find("[ファイル更新イベント]:ファイルは削除された？\r\n"), std::string::npos);
}

TEST_F(FileUpdateModuleTest, ErrorsStopsAndBusySlots) {
  // No folder: 0x50000000 without a trace; so too a path that names no
  // folder, and a share of another computer, which cannot be watched here.
  for (const std::string& path : {tmp() + "/no/such/folder/", std::string("plain.txt"),
                                  std::string("\\\\elsewhere\\data\\"), std::string("\\\\elsewhere\\data\\a.txt")}) {
    BoxCall missing({path});
    ASSERT_EQ(missing.Start(BinDir(), "tvevfileup"), "");
    ASSERT_TRUE(missing.WaitDone()) << path;
    EXPECT_EQ(missing.result().code, 0x50000000u) << path;
    EXPECT_EQ(missing.traces(), "") << path;
  }

  // The folder goes away while watched: 0x50000001.
  const std::string gone = Dir("gone");
  auto call = Wait(gone + "/");
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ASSERT_TRUE(call->WaitDone());
  EXPECT_EQ(call->result().code, 0x50000001u);
  EXPECT_NE(call->traces().find("[ファイル更新イベント]:ファイルが開けない\r\n"), std::string::npos);

  // A stop ends the wait with 1.
  const std::string quiet = Dir("quiet");
  auto stopped = Wait(quiet + "/");
  stopped->Stop();
  ASSERT_TRUE(stopped->WaitDone());
  EXPECT_EQ(stopped->result().code, 1u);

  // Folder mode: a slot still in use after 100 checks 20 ms apart drops
  // the batch; file mode: slot 0 in use drops the change at once.
  const std::string busy = Dir("busy");
  {
    BoxCall b({busy + "/"});
    b.FillSlot(0, "previous");
    ASSERT_EQ(b.Start(BinDir(), "tvevfileup"), "");
    for (int i = 0; i < 100 && !Watching(b.pid()); ++i) ::usleep(20000);
    std::ofstream(busy + "/x") << "x";
    ASSERT_TRUE(b.WaitTrace("[ファイル更新イベント]:出力バッファ使用中[0] = "));
    ASSERT_TRUE(b.WaitTrace("[ファイル更新イベント]:使用中のため検出不可 = "));
    EXPECT_FALSE(b.Done());
    b.Stop();
    ASSERT_TRUE(b.WaitDone());
    EXPECT_EQ(b.result().code, 1u);
    EXPECT_EQ(b.result().results, std::vector<std::string>{"previous"});
  }
  {
    BoxCall f({busy + "/file.txt"});
    f.FillSlot(0, "previous");
    ASSERT_EQ(f.Start(BinDir(), "tvevfileup"), "");
    for (int i = 0; i < 100 && !Watching(f.pid()); ++i) ::usleep(20000);
    std::ofstream(busy + "/file.txt") << "x";
    ASSERT_TRUE(f.WaitTrace("[ファイル更新イベント]:まだバッファ使用中のためイベント検出できない\r\n"));
    EXPECT_FALSE(f.WaitDone(200));
  }
}

// What another user may put at the watched name in a shared folder: a
// pipe is never opened for the release check (opening one wakes its
// writer), and a link to nothing ends the wait as a file that is gone,
// where it kept the box waiting.
TEST_F(FileUpdateModuleTest, TheReleaseCheckOpensOnlyAFile) {
  const std::string dir = Dir("shared-drop");
  struct Case {
    const char* what;
    std::function<void(const std::string& at)> make;
    const char* trace;
  };
  const Case cases[] = {
      {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
       "[ファイル更新イベント]:ファイルはクローズされた？\r\n"},
      {"a link to a pipe",
       [&dir](const std::string& at) {
         const std::string pipe = dir + "/real-pipe";
         ::mkfifo(pipe.c_str(), 0666);
         ASSERT_EQ(::symlink(pipe.c_str(), at.c_str()), 0);
       },
       "[ファイル更新イベント]:ファイルはクローズされた？\r\n"},
      {"a link to nothing",
       [&dir](const std::string& at) { ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), at.c_str()), 0); },
       "[ファイル更新イベント]:ファイルは削除された？\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = dir + "/drop" + std::to_string(n++);
    auto call = Wait(at);
    platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const int opens = watch.get();
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, dir.c_str(), IN_OPEN), 0);
    c.make(at);
    ASSERT_TRUE(call->WaitDone(tvtest::TimeLimitMs(3000)));
    EXPECT_EQ(call->result().code, 0u);
    EXPECT_EQ(call->result().results, std::vector<std::string>{at});
    EXPECT_NE(call->traces().find(c.trace), std::string::npos) << call->traces();
    alignas(inotify_event) char buf[4096];
    const ssize_t got = ::read(opens, buf, sizeof buf);
    for (char* p = buf; got > 0 && p < buf + got;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->len > 0) ADD_FAILURE() << "opened " << ev->name;
    }
    watch = platform::UniqueFd();
    ::unlink(at.c_str());
  }
}

// The module runs as the definition's owner. Whether a writer still holds
// a file can be told only of a file the owner may lease (its own); of any
// other file it cannot tell, so the change is reported at once, whether
// the owner may read the file or not: another account's file never keeps
// the box waiting.
TEST_F(FileUpdateModuleTest, OnlyTheOwnersOwnFileIsWaitedFor) {
  constexpr char kOwner[] = "tavouser";
  const passwd* pw = ::getpwnam(kOwner);
  TV_REQUIRE(pw != nullptr) << "the test user " << kOwner << " is missing";
  const uid_t owner_uid = pw->pw_uid;
  const gid_t owner_gid = pw->pw_gid;
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  const std::string dir = Dir("accounts");
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  struct Case {
    const char* what;
    mode_t mode;
    bool owners;  // the file belongs to the box's owner
    bool waits;
  };
  const Case cases[] = {
      {"another account's file", 0644, false, false},
      {"another account's file the owner may not read", 0600, false, false},
      {"the owner's own file", 0644, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir + "/f" + std::to_string(n++);
    auto call = std::make_unique<BoxCall>(std::vector<std::string>{file});
    call->RunAs(kOwner);
    ASSERT_EQ(call->Start(BinDir(), "tvevfileup"), "");
    for (int i = 0; i < 100 && !Watching(call->pid()) && !call->Done(); ++i) ::usleep(20000);
    platform::UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, c.mode));
    const int fd = writer.get();
    ASSERT_GE(fd, 0);
    if (c.owners) {
      ASSERT_EQ(::fchown(fd, owner_uid, owner_gid), 0);
    }
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_TRUE(call->WaitTrace("openfile = "));
    EXPECT_EQ(call->WaitDone(1500), !c.waits);
    writer = platform::UniqueFd();
    ASSERT_TRUE(call->WaitDone());
    EXPECT_EQ(call->result().code, 0u);
    EXPECT_EQ(call->result().results, std::vector<std::string>{file});
    EXPECT_NE(call->traces().find("[ファイル更新イベント]:ファイルはクローズされた？\r\n"), std::string::npos);
  }
}

// The working copy of the watched path holds 512 bytes: a longer path is
// refused at once, never cut to one that names another file.
TEST_F(FileUpdateModuleTest, AWatchedPathLongerThanItsCopyIsRefusedWhole) {
  const std::string outer = Dir("long") + "/" + std::string(200, 'b');
  ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
  const std::string folder = outer + "/" + std::string(200, 'c') + "/";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_LT(folder.size(), 500u);
  const std::size_t fits = 512 - folder.size();  // bytes of the name a cut would keep
  const std::string watched = folder + std::string(fits + 10, 'd');
  BoxCall call({watched});
  ASSERT_EQ(call.Start(BinDir(), "tvevfileup"), "");
  for (int i = 0; i < 50 && !Watching(call.pid()) && !call.Done(); ++i) ::usleep(20000);
  std::ofstream(folder + std::string(fits, 'd')) << "the file a cut path would name";
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.result().code, 0x50000001u);
  EXPECT_TRUE(call.result().results.empty());
  EXPECT_NE(call.traces().find("[ファイル更新イベント]:ファイルが開けない\r\n"), std::string::npos);

  // 512 bytes still fit.
  const std::string exact = folder + std::string(fits, 'e');
  auto fitting = Wait(exact);
  std::ofstream(exact) << "x";
  ASSERT_TRUE(fitting->WaitDone());
  EXPECT_EQ(fitting->result().code, 0u);
  EXPECT_EQ(fitting->result().results, std::vector<std::string>{exact});
}

TEST_F(FileUpdateModuleTest, LineConditionsCompareThePathWithoutCase) {
  struct Case {
    std::string result, op, value;
    std::uint32_t index;
    std::uint32_t want;
  };
  const std::string out = "/data/a.txt";
  const Case cases[] = {
      {out, "1", "/DATA/A.TXT", 0, 0},
      {out, "1", "/data/b.txt", 0, 1},
      {out, "2", "/data/b.txt", 0, 0},
      {out, "3", "/data/a.tx", 0, 0},
      {out, "3", "/data/b.txt", 0, 1},
      {out, "4", "/data/b.txt", 0, 0},
      {out, "5", "/DATA/A.txt", 0, 0},
      {out, "6", "/data/0.txt", 0, 1},
      {out, "7", out, 0, 1},
      {out, "x", out, 0, 1},
      {out, "1", out, 1, 1},  // no result at that index
      {out, "1", "C:\\data\\a.txt", 0, 1},
      // ア and ヂ differ in a second byte that reads as A and a: two
      // characters, never one letter in two cases.
      {"/data/\x83\x41.txt", "1", "/data/\x83\x61.txt", 0, 1},
      {"/data/\x83\x41.txt", "4", "/data/\x83\x61.txt", 0, 0},
      {"/DATA/\x83\x41.TXT", "1", "/data/\x83\x41.txt", 0, 0},
  };
  for (const Case& c : cases) {
    evtest::ConditionCall r =
        CheckCondition(BinDir(), "tvevfileup", {"/data/"}, {c.result}, {"0", "2", c.op, c.value}, c.index);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.code, c.want) << c.op << " " << c.value << " @" << c.index;
    if (c.index == 0 && (c.op == "1" || c.op == "7")) {
      EXPECT_NE(r.traces.find("[MoveConditionCheck]:BOX = " + c.result + ", LINE = "), std::string::npos);
    }
  }
}

}  // namespace
