#include "libs/common/records/spare_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/support/machine_root.h"

namespace common {
namespace {

// The kinds the suite uses, small enough to fill: shared between processes
// and replacing (as the job process records), and a process's own, synced,
// refusing an existing name (as the queue files).
constexpr SpareKind kShared{".spare-", 4, false, true, false};
constexpr SpareKind kOwn{".spare-", 4, true, false, true};

struct KindCase {
  const char* what;
  const SpareKind* kind;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.what; }

// Each test of a kind in a folder of its own.
class SpareKindTest : public ::testing::TestWithParam<KindCase> {
 protected:
  const SpareKind& kind = *GetParam().kind;
  tvtest::TempDir dir;
  const std::string folder = dir.path();
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The folder's names, sorted, and those that start with `prefix`.
std::vector<std::string> Names(const std::string& folder, const char* prefix = "") {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

SpareWrite Write(const SpareKind& kind, const std::string& folder, const char* name, const std::string& text) {
  return WriteFromSpare(kind, folder, folder + "/" + name, text.data(), text.size());
}

// A kept file serves the next file written: same inode, only its own bytes,
// no hidden name left. Over an existing name a replacing kind replaces it;
// the other refuses, leaves the file as it was and keeps its spare.
TEST_P(SpareKindTest, KeptFileServesTheNextOneAndAnExistingNameAsTheKindSays) {
  EXPECT_EQ(Write(kind, folder, "a", "first"), SpareWrite::kNone) << "no spare yet";
  tvtest::WriteFile(folder + "/a", std::string(300, 'a'));
  const ino_t inode = InodeOf(folder + "/a");
  ASSERT_EQ(KeepAsSpare(kind, folder, folder + "/a"), SpareKeep::kKept);
  errno = 0;
  EXPECT_EQ(KeepAsSpare(kind, folder, folder + "/a"), SpareKeep::kMissing);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Names(folder).size(), 1u);

  ASSERT_EQ(Write(kind, folder, "b", "second"), SpareWrite::kWritten);
  EXPECT_EQ(InodeOf(folder + "/b"), inode);
  EXPECT_EQ(tvtest::ReadFile(folder + "/b"), "second");
  EXPECT_EQ(Names(folder), std::vector<std::string>{"b"});

  tvtest::WriteFile(folder + "/c", "c");
  ASSERT_EQ(KeepAsSpare(kind, folder, folder + "/c"), SpareKeep::kKept);
  if (kind.replace) {
    EXPECT_EQ(Write(kind, folder, "b", "third"), SpareWrite::kWritten);
    EXPECT_EQ(tvtest::ReadFile(folder + "/b"), "third");
    EXPECT_EQ(Names(folder), std::vector<std::string>{"b"});
  } else {
    EXPECT_EQ(Write(kind, folder, "b", "third"), SpareWrite::kExists);
    EXPECT_EQ(tvtest::ReadFile(folder + "/b"), "second");
    EXPECT_EQ(Names(folder, ".claim-"), std::vector<std::string>{});
    ASSERT_EQ(Write(kind, folder, "d", "fourth"), SpareWrite::kWritten);
    EXPECT_EQ(tvtest::ReadFile(folder + "/d"), "fourth");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"b", "d"}));
  }
}

// A folder keeps at most its ring's size of spares; the rest are left to
// the caller to remove, and every spare kept serves again.
TEST_P(SpareKindTest, SparesAreBoundedByTheRing) {
  int kept = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string path = folder + "/f" + std::to_string(i);
    tvtest::WriteFile(path, "x");
    const SpareKeep k = KeepAsSpare(kind, folder, path);
    ASSERT_NE(k, SpareKeep::kMissing);
    if (k == SpareKeep::kKept) ++kept;
    else ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, static_cast<int>(kind.slots));
  EXPECT_EQ(Names(folder).size(), static_cast<std::size_t>(kept));
  for (int i = 0; i < kept; ++i)
    EXPECT_EQ(Write(kind, folder, ("g" + std::to_string(i)).c_str(), "y"), SpareWrite::kWritten);
  EXPECT_TRUE(Names(folder, ".spare-").empty());
}

// What a writer cannot trust is never written into: a spare that another
// name shares, a symbolic link, a pipe. The file is left to be made anew,
// the thing in the spare's place goes, and what it led to is untouched.
TEST(SpareFilesTest, UntrustedSparesAreNotWrittenInto) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& spare, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"a second name",
       [](const std::string& spare, const std::string& elsewhere) {
         tvtest::WriteFile(elsewhere, "other");
         ASSERT_EQ(::link(elsewhere.c_str(), spare.c_str()), 0);
       }},
      {"a symbolic link",
       [](const std::string& spare, const std::string& elsewhere) {
         tvtest::WriteFile(elsewhere, "other");
         ASSERT_EQ(::symlink(elsewhere.c_str(), spare.c_str()), 0);
       }},
      {"a pipe", [](const std::string& spare, const std::string&) { ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tvtest::TempDir dir, outside;
    const std::string& folder = dir.path();
    const std::string elsewhere = outside.path() + "/file";
    // A slot is guessed from the last keep: keep one and take it first.
    tvtest::WriteFile(folder + "/a", "a");
    ASSERT_EQ(KeepAsSpare(kShared, folder, folder + "/a"), SpareKeep::kKept);
    ASSERT_EQ(Write(kShared, folder, "a", "a"), SpareWrite::kWritten);
    const std::vector<std::string> none = Names(folder, ".spare-");
    ASSERT_TRUE(none.empty());
    // The next keep would use the slot after: plant there.
    tvtest::WriteFile(folder + "/b", "b");
    ASSERT_EQ(KeepAsSpare(kShared, folder, folder + "/b"), SpareKeep::kKept);
    const std::vector<std::string> spare = Names(folder, ".spare-");
    ASSERT_EQ(spare.size(), 1u);
    ASSERT_EQ(::unlink((folder + "/" + spare[0]).c_str()), 0);
    c.plant(folder + "/" + spare[0], elsewhere);

    EXPECT_EQ(Write(kShared, folder, "c", "mine"), SpareWrite::kNone);
    EXPECT_EQ(::access((folder + "/c").c_str(), F_OK), -1);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"a"});
    if (::access(elsewhere.c_str(), F_OK) == 0) {
      EXPECT_EQ(tvtest::ReadFile(elsewhere), "other");
    }
  }
}

// A spare another writer holds (its lock taken, in this process or another)
// is passed over: the next one serves, and the held one is left as it is
// until its writer lets it go.
TEST(SpareFilesTest, ASpareAnotherWriterHoldsIsPassedOver) {
  tvtest::TempDir dir;
  const std::string& folder = dir.path();
  for (const char* n : {"a", "b"}) {
    tvtest::WriteFile(folder + "/" + n, n);
    ASSERT_EQ(KeepAsSpare(kShared, folder, folder + "/" + n), SpareKeep::kKept) << n;
  }
  const std::vector<std::string> spares = Names(folder, ".spare-");
  ASSERT_EQ(spares.size(), 2u);
  const std::string held = folder + "/" + spares[0];
  const ino_t held_inode = InodeOf(held);
  platform::UniqueFd holder(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(Write(kShared, folder, "c", "third"), SpareWrite::kWritten);
  EXPECT_NE(InodeOf(folder + "/c"), held_inode);
  EXPECT_EQ(tvtest::ReadFile(held), "a");
  EXPECT_EQ(Write(kShared, folder, "d", "fourth"), SpareWrite::kNone) << "the one left is held";
  holder = platform::UniqueFd();  // let the spare go
  ASSERT_EQ(Write(kShared, folder, "e", "fifth"), SpareWrite::kWritten);
  EXPECT_EQ(InodeOf(folder + "/e"), held_inode);
  EXPECT_EQ(tvtest::ReadFile(folder + "/e"), "fifth");
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"c", "e"}));
}

// A process's own spares are where it kept them: a name it did not put at a
// slot (one left there, or another process's) is never written into nor
// replaced; the keeps go to the other slots, and no claim name is made.
TEST(SpareFilesTest, OwnSparesPassANameThisProcessDidNotPut) {
  tvtest::TempDir dir;
  const std::string& folder = dir.path();
  EXPECT_EQ(Write(kOwn, folder, "first", "x"), SpareWrite::kNone) << "the first use sweeps";
  // The next keep would go to the first slot: a file is there already.
  tvtest::WriteFile(folder + "/.spare-0", "not this process's");
  for (const char* n : {"a", "b", "c"}) {
    tvtest::WriteFile(folder + "/" + n, n);
    ASSERT_EQ(KeepAsSpare(kOwn, folder, folder + "/" + n), SpareKeep::kKept) << n;
  }
  tvtest::WriteFile(folder + "/d", "d");
  EXPECT_EQ(KeepAsSpare(kOwn, folder, folder + "/d"), SpareKeep::kNotKept) << "the rest is full";
  for (const char* n : {"e", "f", "g"}) EXPECT_EQ(Write(kOwn, folder, n, n), SpareWrite::kWritten) << n;
  EXPECT_EQ(Write(kOwn, folder, "h", "h"), SpareWrite::kNone);
  EXPECT_EQ(tvtest::ReadFile(folder + "/.spare-0"), "not this process's");
  EXPECT_EQ(Names(folder), (std::vector<std::string>{".spare-0", "d", "e", "f", "g"}));
  for (const char* n : {"e", "f", "g"}) EXPECT_EQ(tvtest::ReadFile(folder + "/" + n), n);
}

// Processes meet through the names: a spare kept by another process serves
// this one's next file where spares are shared, and is removed at this
// process's first use of the folder where they are each process's own
// (with one of an earlier naming and the claim of an ended process);
// another name of the folder is never touched.
TEST_P(SpareKindTest, AnotherProcessesSparesAreSharedOrSweptAsTheKindSays) {
  tvtest::WriteFile(folder + "/job", "job");
  tvtest::WriteFile(folder + "/kept", "kept");
  const ino_t inode = InodeOf(folder + "/kept");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(KeepAsSpare(kind, folder, folder + "/kept") == SpareKeep::kKept ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  const std::string claim = folder + "/.claim-" + std::to_string(child) + "-" + std::to_string(child);
  tvtest::WriteFile(claim, "left by a writer that ended");
  tvtest::WriteFile(folder + "/.spare-1-2", "an earlier naming");

  const SpareWrite w = Write(kind, folder, "next", "next");
  EXPECT_EQ(tvtest::ReadFile(folder + "/job"), "job");
  EXPECT_EQ(::access(claim.c_str(), F_OK), -1);
  if (kind.own_process) {
    EXPECT_EQ(w, SpareWrite::kNone);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"job"});
  } else {
    ASSERT_EQ(w, SpareWrite::kWritten);
    EXPECT_EQ(InodeOf(folder + "/next"), inode);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{".spare-1-2", "job", "next"}));
  }
}

// A folder's spares can all be dropped (before the folder is removed);
// its next use starts afresh.
TEST_P(SpareKindTest, DroppedSparesLeaveTheFolderEmpty) {
  const std::string queue = folder + "/queue";
  ASSERT_EQ(::mkdir(queue.c_str(), 0700), 0);
  for (const char* n : {"a", "b", "c"}) {
    tvtest::WriteFile(queue + "/" + n, n);
    ASSERT_EQ(KeepAsSpare(kind, queue, queue + "/" + n), SpareKeep::kKept);
  }
  DropSpares(kind, queue);
  EXPECT_TRUE(Names(queue).empty());
  EXPECT_EQ(::rmdir(queue.c_str()), 0);
  ASSERT_EQ(::mkdir(queue.c_str(), 0700), 0);
  EXPECT_EQ(Write(kind, queue, "d", "d"), SpareWrite::kNone);
  tvtest::WriteFile(queue + "/d", "d");
  ASSERT_EQ(KeepAsSpare(kind, queue, queue + "/d"), SpareKeep::kKept);
  EXPECT_EQ(Write(kind, queue, "e", "e"), SpareWrite::kWritten);
  EXPECT_EQ(Names(queue), std::vector<std::string>{"e"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpareKindTest, ::testing::Values(KindCase{"shared", &kShared}, KindCase{"own", &kOwn}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace common
