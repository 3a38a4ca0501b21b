// tvnetedit: its command line, the replacement rules of its items and
// parameters, and runs over folders of job-net files, a full disk among them.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvnetedit/replace.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

std::string Net(const std::string& boxes, int count) {
  return "[NET_INFORMATION]\r\n  VERSION = R6.00\r\n  REVISION = 0007\r\n  STATUS = E\r\n  FILENAME = x.jnt\r\n\r\n"
         "[NET_ENVIRONMENT]\r\n  HOME_DIR = /old/home\r\n\r\n[EXECUTION]\r\n  BOX_NO = " +
         std::to_string(count) + "\r\n\r\n" + boxes;
}

// A job, an event-send box, and a parameter branch, all naming "old".
const std::string kBoxes =
    "  #BOX = 1\r\n    form = #NORMAL\r\n    name = old job\r\n    exec = /old/bin/job\r\n    para = -x old\r\n"
    "    dir = /old\r\n    adr = 0,0\r\n    ref = 2\r\n\r\n"
    "  #BOX = 2\r\n    form = #EVENTSEND\r\n    name = send\r\n    exec = old\r\n    para = /S:old EV01 \"old msg\"\r\n"
    "    adr = 0,1\r\n    cond = 1\r\n    ref = 3\r\n\r\n"
    "  #BOX = 3\r\n    form = #DIVERGE\r\n    name = branch\r\n    #DIV = 1\r\n    div_kind = #DIVKIND_ENV\r\n"
    "    div_env = %OLDVAR% = old\r\n    adr = 0,2\r\n    cond = 2\r\n\r\n";

class TvneteditTest : public tvtest::MachineRootTest {
 protected:
  std::string Program() const { return BinDir() + "/tvnetedit"; }
  tvcmdtest::Result Run(const std::vector<std::string>& args) { return tvcmdtest::Run(Program(), args); }
  jobnet::JobNetModel Read(const std::string& path) {
    jobnet::JobNetModel m;
    EXPECT_TRUE(jobnet::ReadJobNetFile(path, jobnet::ToolReadOptions(), m).failure.ok()) << path;
    return m;
  }
};

TEST_F(TvneteditTest, CommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  tvtest::WriteFile(tmp() + "/a.jnt", Net(kBoxes, 3));
  const std::string pattern = tmp() + "/*.jnt";
  const Case kCases[] = {
      {"no argument", {}, 50},
      {"two strings", {"a", "b"}, 50},
      {"four strings", {"a", "b", pattern, "d"}, 50},
      {"two items", {"/i:tl", "/i:jn", "a", "b", pattern}, 50},
      {"two confirmations", {"/q", "/q", "a", "b", pattern}, 50},
      {"unknown item", {"/i:zz", "a", "b", pattern}, 50},
      {"unknown option", {"/x", "a", "b", pattern}, 50},
      {"item in upper case", {"/I:TL", "nothing-here", "b", pattern}, 0},
      {"usage", {"/?"}, 0},
      {"no match", {"a", "b", tmp() + "/none*.jnt"}, 62},
  };
  for (const Case& c : kCases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
  }
}

TEST(TvneteditRules, FieldsAndParameters) {
  struct Case {
    const char* name;
    std::string field, search, replacement;
    std::size_t capacity;
    std::string want;
  };
  const Case kFields[] = {
      {"non-overlapping from the left", "aaaa", "aa", "b", 257, "bb"},
      {"odd remainder", "aaa", "aa", "b", 257, "ba"},
      {"cut to the capacity", "name", "name", std::string(40, 'n'), 33, std::string(32, 'n')},
      {"never inside a double-byte character", "x", "x", std::string(31, 'a') + "\x82\xa0", 33, std::string(31, 'a')},
      {"shorter than the search", "ab", "abc", "z", 257, "ab"},
  };
  for (const Case& c : kFields) {
    std::string f = c.field;
    tvnetedit::ReplaceField(&f, c.search, c.replacement, c.capacity);
    EXPECT_EQ(f, c.want) << c.name;
  }
  EXPECT_EQ(tvnetedit::ReplaceEventSendParameter("/S:SRV1 EV01 \"msg\"", "SRV1", "SRV2"), "/S:SRV2 EV01 \"msg\"");
  EXPECT_EQ(tvnetedit::ReplaceEventSendParameter("/SERVER:SRV1 /NOLOG EV01 \"a \\\"q\\\"\"", "SRV1", "S2"),
            "/NOLOG /SERVER:S2 EV01 \"a \\\"q\\\"\"");
  EXPECT_EQ(tvnetedit::ReplaceEventSendParameter("/S:SRV1 EV01 msg", "SRV1", "SRV2"), "/S:SRV1 EV01 msg");
  EXPECT_EQ(tvnetedit::ReplaceEventReceiveParameter("/T:50 EV01", "50", "5000000"), "/T:50 EV01");
  EXPECT_EQ(tvnetedit::ReplaceEventReceiveParameter("/TIMEOUT:50 EV01", "EV01", "EV02"), "/TIMEOUT:50 EV02");
  EXPECT_EQ(tvnetedit::ReplaceFindParameter("/I \"old text\" /data/old.txt", "old", "new"),
            "/I \"new text\" /data/new.txt");
  EXPECT_EQ(tvnetedit::ReplaceFindParameter("/I unquoted file", "file", "x"), "/I unquoted file");
}

TEST_F(TvneteditTest, ReplacesAcrossAFolderOfNets) {
  std::string dir = tmp() + "/nets";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/sub.jnt").c_str(), 0755), 0);  // a folder is no net
  tvtest::WriteFile(dir + "/one.jnt", Net(kBoxes, 3));
  tvtest::WriteFile(dir + "/TWO.JNT", Net(kBoxes, 3));
  tvtest::WriteFile(dir + "/NOTE.TXT", "old");
  ::chdir(tmp().c_str());
  auto r = Run({"old", "new", "nets/*.jnt"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tvtest::ReadFile(dir + "/NOTE.TXT"), "old");
  for (const char* name : {"one", "TWO"}) {
    std::string path = dir + "/" + name + (name[0] == 'o' ? ".jnt" : ".JNT");
    EXPECT_NE(r.out.find(path), std::string::npos) << r.out;
    EXPECT_EQ(tvtest::ReadFile(dir + "/" + name + ".bak"), Net(kBoxes, 3)) << name;
    jobnet::JobNetModel m = Read(path);
    ASSERT_EQ(m.boxCount(), 3);
    EXPECT_EQ(m.version, "R6.00");
    EXPECT_EQ(m.at(0).record.name, "new job");
    EXPECT_EQ(m.at(0).record.exec, "/new/bin/job");
    EXPECT_EQ(m.at(0).record.dir, "/new");
    EXPECT_EQ(m.at(1).record.para, "/S:new EV01 \"new msg\"");
    EXPECT_EQ(m.at(2).record.dir, "new");  // the compared value of the branch
    ASSERT_EQ(m.environment.size(), 1u);
    EXPECT_NE(m.environment[0].find("/new/home"), std::string::npos);
    EXPECT_NE(tvtest::ReadFile(path).find("REVISION = 0007\r\n"), std::string::npos);
  }

  // One item: the job name only, never the exec of an event box.
  tvtest::WriteFile(dir + "/one.jnt", Net(kBoxes, 3));
  r = Run({"/i:jn", "old", "new", dir + "/one.jnt"});
  EXPECT_EQ(r.status, 0) << r.out;
  jobnet::JobNetModel m = Read(dir + "/one.jnt");
  EXPECT_EQ(m.at(0).record.exec, "/new/bin/job");
  EXPECT_EQ(m.at(0).record.name, "old job");
  EXPECT_EQ(m.at(1).record.exec, "old");
}

TEST_F(TvneteditTest, DamagedNetIsLeftAsItWasAndTheRunGoesOn) {
  std::string dir = tmp() + "/mixed";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string bad = Net(kBoxes, 5);  // the box count does not match
  tvtest::WriteFile(dir + "/a.jnt", bad);
  tvtest::WriteFile(dir + "/b.jnt", Net(kBoxes, 3));
  auto r = Run({"old", "new", dir + "/*.jnt"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(tvtest::ReadFile(dir + "/a.jnt"), bad);
  EXPECT_NE(::access((dir + "/a.bak").c_str(), F_OK), 0);  // its backup went again
  EXPECT_EQ(Read(dir + "/b.jnt").at(0).record.name, "new job");
}

std::string NetOf(const char* version, const std::string& boxes, int count) {
  return std::string("[NET_INFORMATION]\r\n  VERSION = ") + version +
         "\r\n  REVISION = 0001\r\n  STATUS = E\r\n  FILENAME = x.jnt\r\n\r\n[EXECUTION]\r\n  BOX_NO = " +
         std::to_string(count) + "\r\n\r\n" + boxes;
}

// The boxes' names in the order the file lists them.
std::vector<std::string> NamesInOrder(const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t at = text.find("    name = "); at != std::string::npos; at = text.find("    name = ", at + 1))
    names.push_back(text.substr(at + 11, text.find("\r\n", at) - at - 11));
  return names;
}

// What a rewritten file holds: boxes row by row (adr is column, then row),
// an older file's exectype ignored, a hexadecimal end code as it was read.
TEST_F(TvneteditTest, RewrittenNetsKeepTheirOrderAndValues) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;  // in the rewritten file
    std::string line;                // a line the rewritten file holds
  };
  auto box = [](int n, const std::string& keys) { return "  #BOX = " + std::to_string(n) + "\r\n" + keys + "\r\n"; };
  const Case kCases[] = {
      {"two lanes, row by row",
       NetOf("R6.00",
             box(1, "    name = a1 old\r\n    exec = /bin/a\r\n    adr = 0,0\r\n    ref = 3") +
                 box(2, "    name = b1\r\n    exec = /bin/b\r\n    adr = 1,0\r\n    ref = 4") +
                 box(3, "    name = a2\r\n    exec = /bin/a\r\n    adr = 0,1\r\n    cond = 1") +
                 box(4, "    name = b2\r\n    exec = /bin/b\r\n    adr = 1,1\r\n    cond = 2"),
             4),
       {"a1 new", "b1", "a2", "b2"},
       "    adr = 1,1\r\n    cond = 2\r\n"},
      {"exectype in an R2 file",
       NetOf("R2.00",
             box(1,
                 "    name = old\r\n    exec = /bin/a\r\n    exectype = 1\r\n"
                 "    rec_exectype = 2\r\n    adr = 0,0"),
             1),
       {"new"},
       "    exectype = 0\r\n"},
      {"negative end code of an R1 file",
       NetOf("R1.00", box(1, "    exec = /bin/old\r\n    norv = -1 - 3\r\n    adr = 0,0"), 1),
       {"new"},
       "    norv = -1 - 3\r\n"},
  };
  int k = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = tmp() + "/case" + std::to_string(++k) + ".jnt";
    tvtest::WriteFile(path, c.text);
    auto r = Run({"old", "new", path});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string out = tvtest::ReadFile(path);
    EXPECT_EQ(NamesInOrder(out), c.names) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

// A disk that fills up: the new text cannot be written, and each file stays
// whole with its old content.
TEST_F(TvneteditTest, FullDiskLeavesEachFileWhole) {
  TV_REQUIRE(::geteuid() == 0) << "needs root for a mount namespace";
  TV_REQUIRE(::unshare(CLONE_NEWNS) == 0) << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  std::string disk = tmp() + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tavo-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0)
      << std::strerror(errno);
  const std::string text = Net(kBoxes, 3);
  tvtest::WriteFile(disk + "/full.jnt", text);
  // Everything but one page taken: room for the backup, none for the new text.
  {
    int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    off_t size = 0;
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += 4096;
    ASSERT_EQ(::ftruncate(fd, size - 4096), 0);
    ::close(fd);
  }
  auto r = Run({"old", "much-longer-replacement-text", disk + "/full.jnt"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(tvtest::ReadFile(disk + "/full.jnt"), text);
  std::vector<std::string> left;
  if (DIR* d = ::opendir(disk.c_str())) {
    while (dirent* e = ::readdir(d)) left.emplace_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(left.size(), 5u) << "only the net, its backup and the filler stay";
  ::umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace

// Names cross into the system's characters and back: a Japanese folder is
// found under the name the locale gives it (UTF-8 or EUC-JP on disk), the
// file's own name inside it comes back in CP932, and what is shown of a
// name found there passes the terminal rule. A name with no faithful CP932
// form is refused, naming it, and its file is left as it was.
TEST_F(TvneteditTest, NamesCrossAtTheSystemsCharacters) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  const tvcmdtest::JobWord job;
  struct Case {
    const char* what;
    const char* locale;
    std::string folder, file;  // as the system names them
    int status;
    std::string shown;     // in the output, "" for nothing to look for
    std::string own_name;  // FILENAME afterwards (CP932), "" when left as it was
  };
  const Case kCases[] = {
      {"UTF-8", "LC_ALL=C.UTF-8", job.utf8, job.utf8 + ".jnt", 0, "/" + job.utf8 + "/" + job.utf8 + ".jnt\n",
       job.cp932 + ".jnt"},
      {"EUC-JP", "LC_ALL=ja_JP.EUC-JP", job.euc, job.euc + ".jnt", 0, "/" + job.euc + "/" + job.euc + ".jnt\n",
       job.cp932 + ".jnt"},
      // WAVE DASH would come back as the code of ～: another name.
      {"look-alike", "LC_ALL=C.UTF-8", "wave", tvcmdtest::U8(u8"a\u301Cb.jnt"), 1113 & 0xFF,
       tvcmdtest::U8(u8"(終了コード:64 詳細コード:1113)"), ""},
      {"control characters", "LC_ALL=C.UTF-8", "ctl", "a\x1b[2Jb.jnt", 0, "/ctl/a^[[2Jb.jnt\n", "a\x1b[2Jb.jnt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp() + "/" + c.folder;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    tvtest::WriteFile(dir + "/" + c.file, Net(kBoxes, 3));
    auto r = tvcmdtest::Run(Program(), {"old", "new", dir + "/*.jnt"}, {c.locale});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    const std::string text = tvtest::ReadFile(dir + "/" + c.file);
    if (c.own_name.empty()) {
      EXPECT_EQ(text, Net(kBoxes, 3));
    } else {
      EXPECT_NE(text.find("FILENAME = " + c.own_name + "\r\n"), std::string::npos) << text;
      EXPECT_EQ(Read(dir + "/" + c.file).at(0).record.name, "new job");
    }
  }
  // A pattern typed with the look-alike never reaches the system.
  auto r = tvcmdtest::Run(Program(), {"old", "new", tmp() + tvcmdtest::U8(u8"/wave/a\u301Cb.jnt")}, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(r.status, 50) << r.out;
}
