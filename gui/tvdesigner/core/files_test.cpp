#include "gui/tvdesigner/core/jobnet_files.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "gui/tvdesigner/core/designer_settings.h"
#include "gui/tvdesigner/core/jobnet_document.h"
#include "gui/tvdesigner/core/test_nets.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "libs/tvnetconv/tvnetconv.h"
#include "tests/support/require.h"

namespace designer {
namespace {

namespace fs = std::filesystem;
using testnets::Fingerprint;

// What the drivers said, and the answers and paths the test gives them.
struct RecordingHost : FileDriverHost {
  std::vector<int> messages, questions, statuses;
  bool answer = true;
  std::string openPath, savePath;
  void Message(int n) override {
    messages.push_back(n);
    if (!busy.empty() && busy.back()) messagesWhileBusy.push_back(n);
  }
  bool Ask(int n) override {
    questions.push_back(n);
    return answer;
  }
  void Status(int n) override { statuses.push_back(n); }
  // The wait cursor's switches, and the messages shown while it was on.
  std::vector<bool> busy;
  std::vector<int> messagesWhileBusy;
  void Busy(bool on) override { busy.push_back(on); }
  bool ChooseOpenPath(int, std::string* path) override {
    if (openPath.empty()) return false;
    *path = openPath;
    return true;
  }
  bool ChooseSavePath(int, const std::string&, const std::string&, std::string* path) override {
    if (savePath.empty()) return false;
    *path = savePath;
    return true;
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvdesigner-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_.tempFolder = dir_;
    options_.convert = &TvConvertJNT;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  FileOptions options_;
};

// A net of every box kind made through the verbs, saved, and read back by
// the job-net reader the engine and the tools use.
TEST_F(FilesTest, ASavedNetOfEveryKindReadsBackThroughTheCommonReader) {
  JobNetDocument doc({});
  testnets::BuildEveryKind(doc);
  RecordingHost host;
  host.savePath = P("every.jnt");
  std::string path;
  ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNetAs, options_), 1);
  EXPECT_EQ(path, P("every.jnt"));
  EXPECT_EQ(host.statuses.back(), 3003);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_FALSE(doc.isModified());
  jobnet::JobNetModel read;
  jobnet::ReadResult r = jobnet::ReadJobNetFile(path, jobnet::DesignerReadOptions(), read);
  ASSERT_TRUE(r.failure.ok()) << static_cast<int>(r.failure.fault) << " " << r.failure.key;
  EXPECT_EQ(Fingerprint(read), Fingerprint(doc.model()));
  EXPECT_EQ(read.revision, 1u);
  EXPECT_NE(Slurp(path).find("  FILENAME = every.jnt\r\n"), std::string::npos);
  // The icon companion beside it.
  std::string jic = Slurp(P("every.jic"));
  EXPECT_EQ(jic.rfind("%%6.00%%every.jic%%15\r\n", 0), 0u);
  EXPECT_NE(jic.find("1\x0C"
                     "0\x0C\x0C\r\n"),
            std::string::npos)
      << "a box without icon bits: length 0, no bytes";

  // And the designer opens it again as it was.
  JobNetDocument again({});
  RecordingHost h2;
  std::string p2 = path;
  ASSERT_EQ(LoadJobNetFile(again, h2, &p2, 0, options_), 1);
  EXPECT_EQ(h2.statuses.back(), 3000);
  EXPECT_EQ(Fingerprint(again.model()), Fingerprint(doc.model()));
}

TEST_F(FilesTest, RevisionsQuestionsAndBackupsOfSaves) {
  JobNetDocument doc({});
  doc.CreateBox({0, 0}, testnets::Job("one", "one.sh"));
  jobnet::JobNetModel m;
  RecordingHost host;
  std::string path = P("net.jnt");
  // A plain save asks even when the file does not exist yet.
  host.answer = false;
  EXPECT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNet, options_), 0);
  EXPECT_EQ(host.questions, std::vector<int>{651});
  EXPECT_EQ(host.statuses.back(), 3004);
  EXPECT_FALSE(fs::exists(path));
  host.answer = true;
  doc.modelForWriting().revision = 42;
  ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNet, options_), 1);
  EXPECT_NE(Slurp(path).find("REVISION = 0043"), std::string::npos);
  std::string first = Slurp(path);
  // Save-as starts the revisions over; the earlier file is kept as .bak.
  host.savePath = path;
  ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNetAs, options_), 1);
  EXPECT_NE(Slurp(path).find("REVISION = 0001"), std::string::npos);
  EXPECT_EQ(Slurp(P("net.bak")), first);
}

TEST_F(FilesTest, DamagedTruncatedForeignAndEmptyFilesLeaveTheNetAsItWas) {
  JobNetDocument good({});
  testnets::BuildEveryKind(good);
  RecordingHost host;
  host.savePath = P("good.jnt");
  std::string path;
  ASSERT_EQ(SaveJobNetFile(good, host, &path, kSaveJobNetAs, options_), 1);
  std::string text = Slurp(path);
  std::string damaged = text;
  damaged.replace(damaged.find("form = #DIVERGE"), 15, "form = #WHATSIT");
  struct Case {
    const char* what;
    std::string content;
    std::vector<int> messages;
  };
  const Case kCases[] = {
      {"damaged", damaged, {53, 51}},
      {"truncated", text.substr(0, text.size() / 2), {53, 51}},
      {"foreign", "PK\x03\x04 this is some archive", {51}},
      {"empty", "", {56}},
      {"a line over 64000 bytes", "[NET_INFORMATION]\r\n  VERSION = " + std::string(70000, 'x'), {51}},
      {"a NUL byte", std::string("[NET_INFORMATION]\r\n\0\r\n", 22), {51}},
  };
  for (const Case& c : kCases) {
    std::string file = P("bad.jnt");
    Spit(file, c.content);
    JobNetDocument doc({});
    testnets::BuildEveryKind(doc);
    auto before = Fingerprint(doc.model());
    RecordingHost h;
    std::string p = file;
    EXPECT_EQ(LoadJobNetFile(doc, h, &p, 0, options_), 0) << c.what;
    EXPECT_EQ(h.messages, c.messages) << c.what;
    EXPECT_EQ(Fingerprint(doc.model()), before) << c.what;
    EXPECT_EQ(Slurp(file), c.content) << c.what << ": the file on disk is untouched";
  }
  JobNetDocument doc({});
  RecordingHost h;
  std::string missing = P("missing.jnt");
  EXPECT_EQ(LoadJobNetFile(doc, h, &missing, 0, options_), 0);
  EXPECT_EQ(h.messages, std::vector<int>{50});
}

TEST_F(FilesTest, ANetOverTheGridOrTheBoxLimitIsRefused) {
  jobnet::JobNetLimits small;
  small.maxBox = 3;
  small.rows = 2;
  JobNetDocument wide({});
  for (int i = 0; i < 4; ++i) wide.CreateBox({i, i}, testnets::Job("j", "j.sh"));
  RecordingHost host;
  host.savePath = P("wide.jnt");
  std::string path;
  ASSERT_EQ(SaveJobNetFile(wide, host, &path, kSaveJobNetAs, options_), 1);
  JobNetDocument doc(small);
  RecordingHost h;
  EXPECT_EQ(LoadJobNetFile(doc, h, &path, 0, options_), 0);
  EXPECT_EQ(h.messages, (std::vector<int>{53, 51})) << "BOX_NO 4 over MaxBox 3";
  EXPECT_EQ(doc.model().boxCount(), 0);
}

// Nets are shared with other users through their permissions: a save over
// a file keeps its mode (and owner and group), a new file gets the mode the
// user's umask gives every new file, and so does the icon companion.
TEST_F(FilesTest, ASaveKeepsTheFilesPermissionsAndNewFilesGetTheUsualMode) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const mode_t before = ::umask(022);
  JobNetDocument doc({});
  doc.CreateBox({0, 0}, testnets::Job("one", "one.sh"));
  RecordingHost host;
  std::string path = P("shared.jnt");
  ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNet, options_), 1);
  EXPECT_EQ(mode(path), 0644u) << "a new net: 0666 less the umask";
  EXPECT_EQ(mode(P("shared.jic")), 0644u) << "its new companion likewise";
  const std::string first = Slurp(path);

  struct Case {
    mode_t net, companion;
  };
  const Case kCases[] = {{0644, 0644}, {0640, 0600}, {0664, 0660}, {0600, 0644}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.net);
    ASSERT_EQ(::chmod(path.c_str(), c.net), 0);
    ASSERT_EQ(::chmod(P("shared.jic").c_str(), c.companion), 0);
    const std::string previous = Slurp(path);
    ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNet, options_), 1);
    EXPECT_EQ(mode(path), c.net);
    EXPECT_EQ(mode(P("shared.jic")), c.companion);
    EXPECT_EQ(Slurp(P("shared.bak")), previous) << "the previous file is the backup";
    EXPECT_EQ(mode(P("shared.bak")), c.net);
  }
  EXPECT_NE(Slurp(path), first);
  // A read-only net is not written over: the save fails as a write that
  // cannot open the file, and the file and its backup stay as they were.
  for (mode_t readOnly : {mode_t(0444), mode_t(0400)}) {
    SCOPED_TRACE(readOnly);
    ASSERT_EQ(::chmod(path.c_str(), readOnly), 0);
    const std::string kept = Slurp(path), keptBackup = Slurp(P("shared.bak"));
    RecordingHost refused;
    EXPECT_EQ(SaveJobNetFile(doc, refused, &path, kSaveJobNet, options_), 0);
    EXPECT_EQ(refused.messages, std::vector<int>{251});
    EXPECT_EQ(refused.statuses.back(), 3005);
    EXPECT_EQ(Slurp(path), kept);
    EXPECT_EQ(Slurp(P("shared.bak")), keptBackup);
    EXPECT_EQ(mode(path), readOnly);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // No temporary file is left beside them.
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "shared.jnt" || name == "shared.jic" || name == "shared.bak") << name;
  }

  // Another user's group-readable net keeps its owner and group when an
  // administrator saves it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNet, options_), 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // Under a stricter umask new files are stricter too; a batch export
  // follows the same rules.
  ::umask(027);
  std::string other = P("strict.jnt");
  ASSERT_EQ(SaveJobNetFile(doc, host, &other, kSaveJobNet, options_), 1);
  EXPECT_EQ(mode(other), 0640u);
  EXPECT_EQ(mode(P("strict.jic")), 0640u);
  ::umask(before);
}

// A net with boxes beyond the grid's rows loads what fits, with the
// warning that some boxes could not be read.
TEST_F(FilesTest, BoxesOutsideTheGridAreLeftOutWithWarning52) {
  // Written by a designer with a grid of 30 rows.
  jobnet::JobNetLimits tall;
  tall.rows = 30;
  JobNetDocument wide(tall);
  wide.CreateBox({0, 0}, testnets::Job("first", "first.sh"));
  wide.CreateBox({0, 1}, testnets::Job("second", "second.sh"));
  wide.CreateBox({25, 2}, testnets::Job("far", "far.sh"));
  ASSERT_EQ(wide.AddLink(wide.SlotAt({0, 0}), wide.SlotAt({0, 1})), 0);
  ASSERT_EQ(wide.AddLink(wide.SlotAt({0, 1}), wide.SlotAt({25, 2})), 0);
  RecordingHost host;
  std::string path = P("wide.jnt");
  ASSERT_EQ(SaveJobNetFile(wide, host, &path, kSaveJobNet, options_), 1);
  JobNetDocument doc({});
  RecordingHost h;
  std::string p = path;
  ASSERT_EQ(LoadJobNetFile(doc, h, &p, 0, options_), 1);
  EXPECT_EQ(h.messages, std::vector<int>{52});
  EXPECT_EQ(h.statuses.back(), 3000);
  const jobnet::JobNetModel& m = doc.model();
  ASSERT_EQ(m.boxCount(), 2);
  const int a = doc.SlotAt({0, 0}), b = doc.SlotAt({0, 1});
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(m.GetLinkKind(a, b), 0) << "the boxes that fit keep their links";
  EXPECT_TRUE(m.at(b).record.ref.empty()) << "the link to the box left out goes with it";
  // Saved again, it fits and loads without the warning.
  std::string fits = P("fits.jnt");
  ASSERT_EQ(SaveJobNetFile(doc, host, &fits, kSaveJobNet, options_), 1);
  RecordingHost quiet;
  EXPECT_EQ(LoadJobNetFile(doc, quiet, &fits, 0, options_), 1);
  EXPECT_TRUE(quiet.messages.empty());
}

// A CSV export converts back, through the converter library's entry point,
// into the same net.
TEST_F(FilesTest, ACsvExportImportsBackAsTheSameNet) {
  JobNetDocument doc({});
  testnets::BuildEveryKind(doc);
  doc.SetEnvironment({"MODE = night"});
  RecordingHost host;
  host.savePath = P("every.csv");
  std::string path = P("every.jnt");
  ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveCsvAs, options_), 1);
  EXPECT_EQ(path, P("every.jnt")) << "the document keeps its job-net path";
  JobNetDocument back({});
  RecordingHost h;
  h.openPath = P("every.csv");
  std::string p;
  ASSERT_EQ(LoadJobNetFile(back, h, &p, kOpenCsv, options_), 1) << (h.messages.empty() ? 0 : h.messages[0]);
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(back.isModified());
  EXPECT_EQ(Fingerprint(back.model()), Fingerprint(doc.model()));
  EXPECT_EQ(back.model().environment, doc.model().environment);
  EXPECT_FALSE(fs::exists(P("$$VEXO__.JNT")));
  // A file the converter refuses changes nothing.
  Spit(P("junk.csv"), "[INFO],\"VERSION=R6.00\"\r\nnonsense\r\n");
  h.openPath = P("junk.csv");
  EXPECT_EQ(LoadJobNetFile(back, h, &p, kOpenCsv, options_), 0);
  EXPECT_EQ(h.statuses.back(), 3001);
  EXPECT_EQ(Fingerprint(back.model()), Fingerprint(doc.model()));
}

// Saves onto a full disk and into a folder that cannot be written, on file
// systems of the test's own (a mount namespace, root only): the Part's
// message and the earlier file whole.
// An icon file of one 32 by 32 image of 16 colours (the image: its bitmap
// header and a mark).
std::string OneIconFile(std::string* image) {
  auto put = [](std::string& s, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string img(40, '\0');
  put(img, 0, 40, 4);
  put(img, 4, 32, 4);
  put(img, 8, 64, 4);
  put(img, 12, 1, 2);
  put(img, 14, 4, 2);
  img += std::string(64, 'i');
  std::string f(22, '\0');
  put(f, 2, 1, 2);
  put(f, 4, 1, 2);
  f[6] = 32;
  f[7] = 32;
  f[8] = 16;
  put(f, 10, 1, 2);
  put(f, 14, static_cast<std::uint32_t>(img.size()), 4);
  put(f, 18, 22, 4);
  *image = img;
  return f + img;
}

// An icon file of 32 by 32 images, one per colour count (0: 256 colours or
// more), each image its bitmap header and a mark of its own.
std::string IconFileOf(const std::vector<int>& colours, std::vector<std::string>* images) {
  auto put = [](std::string& s, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string f(6 + 16 * colours.size(), '\0'), blobs;
  put(f, 2, 1, 2);
  put(f, 4, static_cast<std::uint32_t>(colours.size()), 2);
  for (std::size_t i = 0; i < colours.size(); ++i) {
    std::string img(40, '\0');
    put(img, 0, 40, 4);
    put(img, 4, 32, 4);
    put(img, 8, 64, 4);
    put(img, 12, 1, 2);
    put(img, 14, colours[i] == 0 ? 8 : 4, 2);
    img += std::string(64, static_cast<char>('a' + i));
    const std::size_t e = 6 + 16 * i;
    f[e] = 32;
    f[e + 1] = 32;
    f[e + 2] = static_cast<char>(colours[i]);
    put(f, e + 4, 1, 2);
    put(f, e + 8, static_cast<std::uint32_t>(img.size()), 4);
    put(f, e + 12, static_cast<std::uint32_t>(f.size() + blobs.size()), 4);
    blobs += img;
    images->push_back(img);
  }
  return f + blobs;
}

// A box's icon file gives its first image that fits the display, where an
// image of 256 colours or more does not fit; with none fitting, its last
// image of the icon size.
// The CSV import converts into a folder of its own under the temporary
// folder: a file or link another user left there under the converter's
// name is neither written through, removed nor read as the net.
// The probe and the free-space test use names of their own: files left in
// the folder under the names a save once used stop nothing and stay.
TEST_F(FilesTest, FilesLeftUnderTheProbesNamesDoNotStopASave) {
  for (const char* planted : {"dv@w~chk", "dv@@@dv"}) {
    SCOPED_TRACE(planted);
    Spit(P(planted), "someone else's");
    JobNetDocument doc({});
    doc.CreateBox({0, 0}, testnets::Job("one", "one.sh"));
    RecordingHost host;
    std::string path = P("probe.jnt");
    EXPECT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNet, options_), 1)
        << (host.messages.empty() ? 0 : host.messages[0]);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(Slurp(P(planted)), "someone else's");
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == planted || name.rfind("dv@", 0) != 0) << "left behind: " << name;
    }
    fs::remove(P(planted));
  }
}

TEST_F(FilesTest, TheCsvImportConvertsInAFolderOfItsOwn) {
  JobNetDocument doc({});
  testnets::BuildEveryKind(doc);
  RecordingHost host;
  host.savePath = P("every.csv");
  std::string path = P("every.jnt");
  ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveCsvAs, options_), 1);
  Spit(P("victim.jnt"), "keep");
  struct Case {
    const char* what;
    bool link;  // a link to another file, else a planted net
  };
  for (const Case& c : {Case{"a link to another file", true}, Case{"a planted net", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove(P("$$VEXO__.JNT"));
    if (c.link) fs::create_symlink(P("victim.jnt"), P("$$VEXO__.JNT"));
    else Spit(P("$$VEXO__.JNT"), "[NET_INFORMATION]\r\n");
    JobNetDocument back({});
    RecordingHost h;
    h.openPath = P("every.csv");
    std::string p;
    ASSERT_EQ(LoadJobNetFile(back, h, &p, kOpenCsv, options_), 1) << (h.messages.empty() ? 0 : h.messages[0]);
    EXPECT_EQ(Fingerprint(back.model()), Fingerprint(doc.model()));
    EXPECT_EQ(Slurp(P("victim.jnt")), "keep");
    EXPECT_TRUE(fs::is_symlink(P("$$VEXO__.JNT")) || fs::exists(P("$$VEXO__.JNT"))) << "the planted name stays";
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_TRUE(e.path().filename().string().rfind("tvdesigner", 0) != 0) << "left behind: " << e.path();
    }
  }
}

TEST_F(FilesTest, ABoxsIconFileGivesItsFirstFittingImage) {
  struct Case {
    const char* what;
    std::vector<int> colours;
    int taken;  // the image the box shows
  } kCases[] = {
      {"256 colours, then 16: the 16", {0, 16}, 1},
      {"16, then 256: the 16", {16, 0}, 0},
      {"only 256 colours and more: the last", {0, 0}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> images;
    Spit(P("c.ico"), IconFileOf(c.colours, &images));
    jobnet::Box box;
    box.record.iconfilename = P("c.ico");
    ApplyBoxIcon(box);
    EXPECT_EQ(std::string(box.icon.bits.begin(), box.icon.bits.end()), images[static_cast<std::size_t>(c.taken)]);
  }
}

// A box's icon comes from an icon file named so, whatever icon number the
// box names, or from a program; a file of another name or kind gives none.
TEST_F(FilesTest, ABoxTakesItsIconFromAnIconFileByNameOrFromAProgram) {
  std::string image;
  const std::string ico = OneIconFile(&image);
  Spit(P("a.ico"), ico);
  Spit(P("B.ICO"), ico);
  Spit(P("picture.png"), ico);  // an icon inside, but not an icon file by name
  Spit(P("run.sh"), "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::string iconFile, exec;
    int iconId;
    bool hasIcon;
  };
  const Case kCases[] = {
      {"an icon file", P("a.ico"), "", 0, true},
      {"an icon file, a later number", P("a.ico"), "", 3, true},
      {"an icon file in capitals", P("B.ICO"), "", 0, true},
      {"another name", P("picture.png"), "", 0, false},
      {"a script for a program", "", P("run.sh"), 0, false},
      {"a missing icon file", P("gone.ico"), P("run.sh"), 0, false},
  };
  for (const Case& c : kCases) {
    jobnet::Box box;
    box.record.iconfilename = c.iconFile;
    box.record.exec = c.exec;
    box.record.icon_id = c.iconId;
    ApplyBoxIcon(box);
    if (c.hasIcon) {
      EXPECT_EQ(std::string(box.icon.bits.begin(), box.icon.bits.end()), image) << c.what;
      EXPECT_EQ(box.icon.bitsLength, static_cast<std::int32_t>(image.size())) << c.what;
    } else {
      EXPECT_TRUE(box.icon.bits.empty()) << c.what;
      EXPECT_EQ(box.icon.bitsLength, 0) << c.what;
    }
  }
}

// The wait cursor is on from the moment the file is known to the end of
// the load, on every path; a cancelled choice never shows it.
TEST_F(FilesTest, TheWaitCursorCoversEachLoadToItsEnd) {
  JobNetDocument good({});
  testnets::BuildEveryKind(good);
  RecordingHost saver;
  std::string saved;
  saver.savePath = P("good.jnt");
  ASSERT_EQ(SaveJobNetFile(good, saver, &saved, kSaveJobNetAs, options_), 1);
  Spit(P("empty.jnt"), "");
  Spit(P("bad.csv"), "not a job net\r\n");
  struct Case {
    const char* what;
    int kind;
    std::string chosen;  // the open dialog's answer (empty: cancelled)
    std::string given;   // the path handed in
    int result;
    std::vector<bool> busy;
    std::vector<int> messagesWhileBusy;
  };
  const Case kCases[] = {
      {"open cancelled", kOpenJobNet, "", "", 0, {}, {}},
      {"import cancelled", kOpenCsv, "", "", 0, {}, {}},
      {"read", kOpenJobNet, saved, "", 1, {true, false}, {}},
      {"given path", 0, "", saved, 1, {true, false}, {}},
      {"no path", 0, "", "", 0, {true, false}, {51}},
      {"missing", 0, "", P("missing.jnt"), 0, {true, false}, {50}},
      {"empty", 0, "", P("empty.jnt"), 0, {true, false}, {56}},
      {"conversion refused", kOpenCsv, P("bad.csv"), "", 0, {true, false}, {}},
  };
  for (const Case& c : kCases) {
    JobNetDocument doc({});
    RecordingHost h;
    h.openPath = c.chosen;
    std::string p = c.given;
    EXPECT_EQ(LoadJobNetFile(doc, h, &p, c.kind, options_), c.result) << c.what;
    EXPECT_EQ(h.busy, c.busy) << c.what;
    EXPECT_EQ(h.messagesWhileBusy, c.messagesWhileBusy) << c.what;
  }
}

TEST_F(FilesTest, AFullDiskOrAReadOnlyFolderKeepsThePreviousFile) {
  TV_REQUIRE(::geteuid() == 0) << "mounting a small file system needs root";
  TV_REQUIRE(::unshare(CLONE_NEWNS) == 0) << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  std::string disk = P("disk");
  fs::create_directory(disk);
  ASSERT_EQ(::mount("tavo-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0)
      << std::strerror(errno);
  JobNetDocument small({});
  small.CreateBox({0, 0}, testnets::Job("small", "small.sh"));
  RecordingHost host;
  std::string path = disk + "/net.jnt";
  ASSERT_EQ(SaveJobNetFile(small, host, &path, kSaveJobNet, options_), 1);
  std::string before = Slurp(path);
  // Fill the disk but for a little.
  Spit(disk + "/filler", std::string(40 * 1024, 'f'));
  JobNetDocument big({});
  for (int i = 0; i < 120; ++i) {
    jobnet::BoxRecord r = testnets::Job("box", std::string(200, 'x'));
    r.para = std::string(200, 'p');
    big.CreateBox({i % 20, i / 20}, std::move(r));
  }
  RecordingHost h;
  EXPECT_EQ(SaveJobNetFile(big, h, &path, kSaveJobNet, options_), 0);
  EXPECT_EQ(h.messages, std::vector<int>{250});
  EXPECT_EQ(h.statuses.back(), 3005);
  EXPECT_EQ(Slurp(path), before);
  EXPECT_FALSE(fs::exists(disk + "/net.bak"));
  EXPECT_FALSE(fs::exists(disk + "/dv@@@dv"));
  // A read-only folder stops at the probe.
  ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  RecordingHost r;
  EXPECT_EQ(SaveJobNetFile(small, r, &path, kSaveJobNet, options_), 0);
  EXPECT_EQ(r.messages, std::vector<int>{254});
  EXPECT_EQ(r.statuses, std::vector<int>{3005});
  EXPECT_EQ(Slurp(path), before);
  ::umount(disk.c_str());
}

TEST(DesignerSettingsTest, DefaultsCorrectionsAndTheCommandLine) {
  char tmpl[] = "/tmp/tvdesigner-ini-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string ini = std::string(tmpl) + "/TAVODESIGN.INI";
  DesignerSettings d = LoadDesignerSettings(ini);
  EXPECT_FALSE(d.windowPlaceRead);
  EXPECT_EQ(d.limits.maxBox, 256);
  EXPECT_EQ(d.falseLinePos, 4);
  EXPECT_EQ(d.LimitMessage(), 0);
  Spit(ini,
       "[RowCol]\r\nRow=300\r\nCol=0\r\n[Option]\r\nFalseLinePos=7\r\nComboPosition=40\r\n"
       "[Color]\r\nTrueLine=0 128 0\r\n[Box]\r\nDivZoom=60\r\n[ENVIRONMENT]\r\nWndPos=1 2 300 400\r\n");
  DesignerSettings s = LoadDesignerSettings(ini);
  EXPECT_EQ(s.limits.rows, 300);
  EXPECT_EQ(s.LimitMessage(), 203);
  EXPECT_EQ(s.limits.cols, 32);
  EXPECT_EQ(s.falseLinePos, 0) << "out of range gives 0, not the default";
  EXPECT_EQ(s.comboPosition, 11);
  EXPECT_EQ(s.trueLine, (Rgb{0, 128, 0}));
  EXPECT_EQ(s.divZoom, 20);
  EXPECT_TRUE(s.windowPlaceRead);
  EXPECT_EQ(s.right, 300);
  s.zoomSize = 90;
  s.toolBar = false;
  ASSERT_TRUE(WriteDesignerSettings(ini, s));
  DesignerSettings w = LoadDesignerSettings(ini);
  EXPECT_EQ(w.zoomSize, 90);
  EXPECT_FALSE(w.toolBar);
  EXPECT_EQ(w.limits.rows, 300) << "keys the writer does not own stay";
  fs::remove_all(tmpl);

  struct Case {
    const char* line;
    const char* server;
    const char* path;
  };
  const Case kCases[] = {
      {"\"/srv/my nets/a.jnt\"", "", "/srv/my nets/a.jnt"},
      {"-Server host1 /srv/a.jnt", "HOST1", "/srv/a.jnt"},
      {"-Shost1 /srv/a.jnt", "HOST1", "/srv/a.jnt"},
      {"/srv/a.jnt -Server host1", "", "/srv/a.jnt -Server host1"},
      {"-super -S h /x.jnt", "H", "/x.jnt"},
      {"-SUPERX", "UPERX", ""},
  };
  for (const Case& c : kCases) {
    DesignerCommandLine l = ParseDesignerCommandLine(c.line);
    EXPECT_EQ(l.server, c.server) << c.line;
    EXPECT_EQ(l.path, c.path) << c.line;
  }
}

}  // namespace
}  // namespace designer
