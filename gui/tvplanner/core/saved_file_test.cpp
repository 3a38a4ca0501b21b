// A CSV save as a plain user: his file is overwritten where he may write
// it, also in a folder he may not create in; a file he may not write is
// refused even in his own folder; a replaced file keeps its mode and the
// folder keeps no temporary.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tvplanner/core/csv_transfer.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace planner {
namespace {

struct Save {
  std::string path, text;
};

// The result of the save as the child's exit value: 0, 5 (205) or 6 (206).
int SaveAsUser(void* arg) {
  umask(022);
  const auto* s = static_cast<const Save*>(arg);
  return WriteSavedFile(s->path, s->text) % 100;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST(PlanSavedFile, APlainUsersSaveOverwritesWhatHeMayWriteAndNothingElse) {
  uid_t uid = 0;
  gid_t gid = 0;
  TV_REQUIRE(tvtest::LookupUser("tavouser", &uid, &gid)) << "the test user tavouser is missing";
  struct Case {
    const char* what;
    bool his_folder;  // the folder is his (he may create in it), else root's 0755
    bool file;        // the file exists beforehand, with "old"
    bool his_file;    // the file is his, else root's 0644
    mode_t mode;      // the file's mode beforehand
    int result;       // 0, 5 (205) or 6 (206)
    const char* after;
    mode_t mode_after;
  };
  const Case kCases[] = {
      {"his file in his folder", true, true, true, 0640, 0, "new", 0640},
      {"his file in a folder he may not create in", false, true, true, 0644, 0, "new", 0644},
      {"a new file in his folder", true, false, true, 0, 0, "new", 0644},
      {"a new file in a folder he may not create in", false, false, true, 0, 6, nullptr, 0},
      {"root's file in his folder", true, true, false, 0644, 6, "old", 0644},
      {"root's file in root's folder", false, true, false, 0644, 6, "old", 0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    tvtest::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string folder = tmp.path() + "/out";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.his_folder) {
      ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
    }
    const std::string path = folder + "/saved.csv";
    if (c.file) {
      std::ofstream(path) << "old";
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      if (c.his_file) {
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
      }
    }
    Save save{path, "new"};
    EXPECT_EQ(tvtest::RunAsUser("tavouser", &SaveAsUser, &save), c.result);
    struct stat st {};
    if (c.after == nullptr) {
      EXPECT_NE(stat(path.c_str(), &st), 0) << "no file made";
    } else {
      EXPECT_EQ(Read(path), c.after);
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode_after);
      EXPECT_EQ(st.st_uid, c.his_file ? uid : 0u) << "the file keeps its owner";
    }
    EXPECT_EQ(Entries(folder).size(), c.after == nullptr ? 0u : 1u) << "no temporary is left";
  }
}

}  // namespace
}  // namespace planner
