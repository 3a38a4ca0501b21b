#include "services/tvopsvc/queues/queue_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc {
namespace {

using namespace common;

TEST(QueueFileNameTest, NamesAndNumbers) {
  EXPECT_EQ(QueueFilePath("/q/", "Q1", 5), "/q/Q1/JOB         5");
  EXPECT_EQ(QueueFilePath("/q/", "", 1234567890), "/q/JOB1234567890");
  EXPECT_EQ(QueueFilePath("/q/", "Q1", 7, "FO"), "/q/Q1/FOJOB         7");
  struct Case {
    const char* name;
    const char* prefix;
    DWORD job;
  };
  const Case kCases[] = {
      {"JOB         5", "", 5},
      {"JOB33", "", 33},
      {"FOJOB        77", "FO", 77},
      {"FOJOB12", "FO", 12},
      {"JOBx", "", 0},
      {"JOB", "", 0},
      {"XJOB5", "", 0},
      {"JOB         5", "FO", 0},
      // Numbers that would wrap in 32 bits, or carry something after them.
      {"JOB9999999999", "", 0},
      {"JOB2147483647", "", 2147483647u},
      {"JOB2147483648", "", 0},
      {"JOB00000000012", "", 0},
      {"JOB5x", "", 0},
      {"JOB 5 ", "", 0},
      {"JOB-5", "", 0},
      {"JOB         0", "", 0},
      {"FOJOB9999999999", "FO", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(JobNoFromFileName(c.name, c.prefix), c.job) << c.name;
}

TEST(QueueNameTest, PathCharactersAreRefused) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case kCases[] = {
      {"Q1", true},       {"SRV", true},        {"", false},
      {".", false},       {"..", false},        {"a/b", false},
      {"a\\b", false},    {"tab\tname", false}, {"0123456789ABCDEF", false},
      {"\x83\x5C", true},  // a double-byte character whose trail byte is '\'
      {"..x", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsValidQueueName(c.name), c.ok) << c.name;
}

std::time_t LocalNoon(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(QueueFileExpiryTest, KeptThroughItsLastDayOnARealCalendar) {
  struct Case {
    int days;
    int y, m, d;  // today
    bool expired;
  };
  // Submitted on 25 January 2025.
  const Case kCases[] = {
      {10, 2025, 2, 4, false},   {10, 2025, 2, 5, true},  {40, 2025, 3, 6, false},  // 25 January + 40 days is 6 March
      {40, 2025, 3, 7, true},    {0, 2025, 1, 25, false}, {0, 2025, 1, 26, true},
      {400, 2026, 2, 28, false}, {400, 2026, 3, 2, true},
  };
  DWORD submitted = static_cast<DWORD>(LocalNoon(2025, 1, 25));
  for (const Case& c : kCases)
    EXPECT_EQ(IsQueueFileExpired(submitted, c.days, LocalNoon(c.y, c.m, c.d)), c.expired)
        << c.days << " days, " << c.y << "-" << c.m << "-" << c.d;
}

class QueueFileIoTest : public ::testing::Test {
 protected:
  tvtest::TempDir dir;
  std::string Path(const char* n) { return dir.path() + "/" + n; }
};

TEST_F(QueueFileIoTest, CreateReadAndRefusals) {
  TV_QUEUE_JOB_RECORD r{};
  r.RecordSize = kQueueJobRecordSize;
  r.JobNo = 5;
  r.StartKind = kStartKindRepeatLate;
  std::strcpy(r.Command, "/bin/true");
  ASSERT_EQ(CreateQueueFile(Path("a"), r), 0u);
  EXPECT_EQ(CreateQueueFile(Path("a"), r), platform::ERROR_FILE_EXISTS);

  TV_QUEUE_JOB_RECORD back{};
  ASSERT_EQ(ReadQueueFileAt(Path("a"), &back), 0u);
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  EXPECT_EQ(ReadQueueFileAt(Path("missing"), &back), 2u);

  // The caller's start kind 3 goes into the file before the read.
  r.StartKind = kStartKindRepeatPriority;
  ASSERT_EQ(WriteQueueFile(Path("a"), r), 0u);
  std::memset(&back, 0, sizeof back);
  back.StartKind = kStartKindRepeatLate;
  ASSERT_EQ(ReadQueueFileAt(Path("a"), &back), 0u);
  EXPECT_EQ(back.StartKind, kStartKindRepeatLate);

  // A cut file and a garbled record are refused, never half-read.
  int fd = ::open(Path("cut").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_EQ(::write(fd, &r, 4000), 4000);
  ::close(fd);
  TV_QUEUE_JOB_RECORD untouched{};
  untouched.JobNo = 99;
  EXPECT_EQ(ReadQueueFileAt(Path("cut"), &untouched), platform::ERROR_INVALID_DATA);
  EXPECT_EQ(untouched.JobNo, 99u);
  TV_QUEUE_JOB_RECORD garbled = r;
  garbled.BoxCount = 100000;
  ASSERT_EQ(CreateQueueFile(Path("g"), garbled), 0u);
  EXPECT_EQ(ReadQueueFileAt(Path("g"), &back), platform::ERROR_INVALID_DATA);

  EXPECT_EQ(MoveQueueFile(Path("a"), Path("g")), platform::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(MoveQueueFile(Path("a"), Path("b")), 0u);
}

TV_QUEUE_JOB_RECORD Job(DWORD no) {
  TV_QUEUE_JOB_RECORD r{};
  r.RecordSize = kQueueJobRecordSize;
  r.JobNo = no;
  std::strcpy(r.Command, "/bin/true");
  return r;
}

// Counts the syncs of one folder and holds the first until `release`
// says so (10 s at most), and on which threads they ran.
class HeldSync {
 public:
  explicit HeldSync(std::string folder) : folder_(std::move(folder)) {
    SetQueueFolderSyncHook([this](const std::string& f) {
      if (f != folder_) return;
      std::unique_lock g(mu_);
      threads_.push_back(std::this_thread::get_id());
      if (threads_.size() != 1) return;
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(g, std::chrono::seconds(10), [this] { return released_; });
    });
  }
  ~HeldSync() { SetQueueFolderSyncHook({}); }
  void WaitHeld() {
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [this] { return held_; });
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard g(mu_);
    return threads_;
  }

 private:
  std::string folder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  std::vector<std::thread::id> threads_;
};

// Threads that create queue files while one sync of their folder is under
// way all wait for, and share, the next one: two syncs for eight files,
// and no creation returns before a sync that covers it.
TEST_F(QueueFileIoTest, CreationsDuringOneFolderSyncShareTheNext) {
  constexpr int kThreads = 8;
  HeldSync held(dir.path());
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    EXPECT_EQ(CreateQueueFile(Path("JOB1"), Job(1)), 0u);
    ++returned;
  });
  held.WaitHeld();
  for (int i = 2; i <= kThreads; ++i)
    threads.emplace_back([&, i] {
      std::string name = "JOB" + std::to_string(i);
      EXPECT_EQ(CreateQueueFile(Path(name.c_str()), Job(static_cast<DWORD>(i))), 0u);
      ++returned;
    });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (QueueFolderSyncWaiters(dir.path()) < kThreads - 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(QueueFolderSyncWaiters(dir.path()), kThreads - 1);
  EXPECT_EQ(returned.load(), 0) << "a creation was answered before its folder was synced";
  held.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.Threads().size(), 2u);
  for (int i = 1; i <= kThreads; ++i) {
    TV_QUEUE_JOB_RECORD back{};
    std::string name = "JOB" + std::to_string(i);
    ASSERT_EQ(ReadQueueFileAt(Path(name.c_str()), &back), 0u) << name;
    EXPECT_EQ(back.JobNo, static_cast<DWORD>(i));
  }
}

// Removals marked kSoon return at once, also while a sync of their folder
// is held; the folder's own syncing thread covers all of them with one
// more sync, and SyncQueueFolders waits for it.
TEST_F(QueueFileIoTest, SoonRemovalsAreSyncedTogetherOnAnotherThread) {
  constexpr int kFiles = 6;
  for (int i = 1; i <= kFiles; ++i) {
    std::string name = "JOB" + std::to_string(i);
    ASSERT_EQ(CreateQueueFile(Path(name.c_str()), Job(static_cast<DWORD>(i))), 0u);
  }
  HeldSync held(dir.path());
  ASSERT_EQ(DeleteQueueFile(Path("JOB1"), Durable::kSoon), 0u);
  held.WaitHeld();
  for (int i = 2; i <= kFiles; ++i) {
    std::string name = "JOB" + std::to_string(i);
    EXPECT_EQ(DeleteQueueFile(Path(name.c_str()), Durable::kSoon), 0u);
    EXPECT_EQ(::access(Path(name.c_str()).c_str(), F_OK), -1);
  }
  EXPECT_EQ(DeleteQueueFile(Path("JOB2"), Durable::kSoon), 2u);
  held.Release();
  SyncQueueFolders();
  std::vector<std::thread::id> syncs = held.Threads();
  EXPECT_EQ(syncs.size(), 2u);
  for (auto id : syncs) EXPECT_NE(id, std::this_thread::get_id());
}

// Inside a removal batch the files stay until the outermost batch closes;
// then every one is gone, an immediate removal still goes at once, and the
// queue files' folder is synced soon, on another thread.
TEST_F(QueueFileIoTest, RemovalBatchRemovesItsFilesWhenItCloses) {
  constexpr int kFiles = 12;
  for (int i = 1; i <= kFiles; ++i) {
    std::string name = "JOB" + std::to_string(i);
    ASSERT_EQ(CreateQueueFile(Path(name.c_str()), Job(static_cast<DWORD>(i))), 0u);
    tvtest::WriteFile(Path(("rec" + std::to_string(i) + ".end").c_str()), "e");
    tvtest::WriteFile(Path(("rec" + std::to_string(i) + ".run").c_str()), "r");
  }
  auto exists = [&](const std::string& n) { return ::access(Path(n.c_str()).c_str(), F_OK) == 0; };
  std::unique_ptr<HeldSync> held;
  {
    RemovalBatch outer;
    {
      RemovalBatch inner;
      for (int i = 1; i <= kFiles / 2; ++i)
        EXPECT_EQ(DeleteQueueFile(Path(("JOB" + std::to_string(i)).c_str()), Durable::kSoon), 0u);
    }
    for (int i = kFiles / 2 + 1; i <= kFiles; ++i)
      EXPECT_EQ(DeleteQueueFile(Path(("JOB" + std::to_string(i)).c_str()), Durable::kSoon), 0u);
    for (int i = 1; i <= kFiles; ++i) {
      std::string r = "rec" + std::to_string(i);
      RemoveFilesInBatch({Path((r + ".end").c_str()), Path((r + ".run").c_str())});
    }
    // A removal that must be durable at once is not held for the batch.
    tvtest::WriteFile(Path("now"), "n");
    EXPECT_EQ(DeleteQueueFile(Path("now")), 0u);
    EXPECT_FALSE(exists("now"));
    for (int i = 1; i <= kFiles; ++i) {
      EXPECT_TRUE(exists("JOB" + std::to_string(i))) << i;
      EXPECT_TRUE(exists("rec" + std::to_string(i) + ".run")) << i;
    }
    held = std::make_unique<HeldSync>(dir.path());
  }
  for (int i = 1; i <= kFiles; ++i) {
    EXPECT_FALSE(exists("JOB" + std::to_string(i))) << i;
    EXPECT_FALSE(exists("rec" + std::to_string(i) + ".end")) << i;
    EXPECT_FALSE(exists("rec" + std::to_string(i) + ".run")) << i;
  }
  // The batch's close asked for the folder's sync, made on another thread.
  held->WaitHeld();
  held->Release();
  SyncQueueFolders();
  ASSERT_FALSE(held->Threads().empty());
  for (auto id : held->Threads()) EXPECT_NE(id, std::this_thread::get_id());
}

// A removal nobody waits for is not synced at once: a queue file created
// soon after in the same folder waits for a sync that covers both, and the
// syncing thread then has nothing left to do. Without a later change the
// syncing thread syncs it itself.
// A removal given its own way of removing is made that way, in the
// files' order, inside a batch when the batch closes and at once outside.
std::vector<std::string>* g_removed = nullptr;
int NoteRemoval(const char* path) {
  g_removed->push_back(path);
  return ::unlink(path);
}

TEST_F(QueueFileIoTest, RemovalWithItsOwnRemoverUsesIt) {
  std::vector<std::string> removed;
  g_removed = &removed;
  for (const char* n : {"a.end", "a.run", "b.end", "b.run"}) tvtest::WriteFile(Path(n), "x");
  {
    RemovalBatch batch;
    RemoveFilesInBatch({Path("a.end"), Path("a.run")}, &NoteRemoval);
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(::access(Path("a.run").c_str(), F_OK), 0);
  }
  RemoveFilesInBatch({Path("b.end"), Path("b.run")}, &NoteRemoval);
  EXPECT_EQ(removed, (std::vector<std::string>{Path("a.end"), Path("a.run"), Path("b.end"), Path("b.run")}));
  for (const char* n : {"a.end", "a.run", "b.end", "b.run"}) EXPECT_NE(::access(Path(n).c_str(), F_OK), 0) << n;
  g_removed = nullptr;
}

// A batch of a few files (a group of ends or two) is removed on the thread
// that closes it, with no removal thread woken; a large one is shared out.
std::mutex g_removers_mu;
std::set<std::thread::id>* g_removers = nullptr;
int NoteRemover(const char* path) {
  {
    std::lock_guard<std::mutex> g(g_removers_mu);
    g_removers->insert(std::this_thread::get_id());
  }
  return ::unlink(path);
}

TEST_F(QueueFileIoTest, SmallRemovalBatchesStayOnTheClosingThread) {
  std::set<std::thread::id> removers;
  g_removers = &removers;
  for (const int files : {4, 60}) {
    SCOPED_TRACE(files);
    removers.clear();
    for (int i = 0; i < files; ++i) tvtest::WriteFile(Path(("f" + std::to_string(i)).c_str()), "x");
    {
      RemovalBatch batch;
      for (int i = 0; i < files; i += 2)
        RemoveFilesInBatch({Path(("f" + std::to_string(i)).c_str()), Path(("f" + std::to_string(i + 1)).c_str())},
                           &NoteRemover);
    }
    for (int i = 0; i < files; ++i) EXPECT_NE(::access(Path(("f" + std::to_string(i)).c_str()).c_str(), F_OK), 0) << i;
    if (files <= 16) {
      EXPECT_EQ(removers, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_GT(removers.size(), 1u);
    }
  }
  g_removers = nullptr;
}

TEST_F(QueueFileIoTest, SoonRemovalIsCoveredByTheNextCreationsSync) {
  std::mutex mu;
  std::vector<std::thread::id> syncs;
  SetQueueFolderSyncHook([&](const std::string& f) {
    if (f != dir.path()) return;
    std::lock_guard g(mu);
    syncs.push_back(std::this_thread::get_id());
  });
  auto taken = [&] {
    std::lock_guard g(mu);
    std::vector<std::thread::id> out;
    out.swap(syncs);
    return out;
  };
  ASSERT_EQ(CreateQueueFile(Path("JOB1"), Job(1)), 0u);
  taken();
  ASSERT_EQ(DeleteQueueFile(Path("JOB1"), Durable::kSoon), 0u);
  ASSERT_EQ(CreateQueueFile(Path("JOB2"), Job(2)), 0u);
  std::vector<std::thread::id> first = taken();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], std::this_thread::get_id());
  ::usleep(100 * 1000);  // well past the syncing thread's delay
  SyncQueueFolders();
  EXPECT_TRUE(taken().empty());

  ASSERT_EQ(DeleteQueueFile(Path("JOB2"), Durable::kSoon), 0u);
  std::vector<std::thread::id> later;
  for (int i = 0; i < 200 && later.empty(); ++i) {
    ::usleep(10 * 1000);
    later = taken();
  }
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0], std::this_thread::get_id());
  SetQueueFolderSyncHook({});
}

// Soon removals in several folders, each made while the syncing thread
// sleeps until an earlier folder's time, and one made after it went idle:
// every folder is synced on its own, without SyncQueueFolders, within a
// short while of its removal.
TEST_F(QueueFileIoTest, SoonRemovalsOfEveryFolderAreSyncedWithoutAWait) {
  constexpr int kFolders = 4;
  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) {
    folders.push_back(dir.path() + "/Q" + std::to_string(i));
    ASSERT_EQ(::mkdir(folders.back().c_str(), 0750), 0);
    ASSERT_EQ(CreateQueueFile(folders.back() + "/JOB1", Job(1)), 0u);
    ASSERT_EQ(CreateQueueFile(folders.back() + "/JOB2", Job(2)), 0u);
  }
  std::mutex mu;
  std::map<std::string, int> synced;
  SetQueueFolderSyncHook([&](const std::string& f) {
    std::lock_guard g(mu);
    ++synced[f];
  });
  auto count = [&](const std::string& f) {
    std::lock_guard g(mu);
    auto it = synced.find(f);
    return it == synced.end() ? 0 : it->second;
  };
  auto wait_synced = [&](const std::string& f, int n) {
    for (int i = 0; i < 300 && count(f) < n; ++i) ::usleep(10 * 1000);
    return count(f);
  };
  for (const std::string& f : folders) {
    ASSERT_EQ(DeleteQueueFile(f + "/JOB1", Durable::kSoon), 0u);
    ::usleep(3 * 1000);  // within the first folder's delay
  }
  for (const std::string& f : folders) EXPECT_EQ(wait_synced(f, 1), 1) << f;
  ::usleep(100 * 1000);  // the syncing thread has nothing left
  for (const std::string& f : folders) ASSERT_EQ(DeleteQueueFile(f + "/JOB2", Durable::kSoon), 0u);
  for (const std::string& f : folders) EXPECT_EQ(wait_synced(f, 2), 2) << f;
  SetQueueFolderSyncHook({});
}

// The descriptor a folder's sync keeps follows the name: a folder removed
// and made anew is synced as the new one, and the old one is let go.
TEST_F(QueueFileIoTest, FolderMadeAnewIsTheOneSynced) {
  const std::string q = dir.path() + "/QANEW";
  auto held = [&q](bool deleted) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string to = std::filesystem::read_symlink(e.path(), ec).string();
      if (ec) continue;
      if (to == q + " (deleted)") n += deleted ? 1 : 0;
      else if (to == q) n += deleted ? 0 : 1;
    }
    return n;
  };
  ASSERT_EQ(::mkdir(q.c_str(), 0750), 0);
  ASSERT_EQ(CreateQueueFile(q + "/JOB1", Job(1)), 0u);
  ASSERT_EQ(DeleteQueueFile(q + "/JOB1"), 0u);
  std::error_code ec;
  std::filesystem::remove_all(q, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(::mkdir(q.c_str(), 0750), 0);
  ASSERT_EQ(CreateQueueFile(q + "/JOB2", Job(2)), 0u);
  EXPECT_EQ(held(true), 0) << "a sync still holds the removed folder";
  EXPECT_LE(held(false), 1);
  // And once more, with the new folder's descriptor kept.
  std::filesystem::remove_all(q, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(::mkdir(q.c_str(), 0750), 0);
  ASSERT_EQ(CreateQueueFile(q + "/JOB3", Job(3)), 0u);
  EXPECT_EQ(held(true), 0) << "a sync still holds the removed folder";
  TV_QUEUE_JOB_RECORD back{};
  ASSERT_EQ(ReadQueueFileAt(q + "/JOB3", &back), 0u);
  EXPECT_EQ(back.JobNo, 3u);
}

// A removed queue file's inode becomes the next file created in its
// folder: the new file holds only its own record under its own name, no
// hidden name stays behind once the spare is taken, a creation over an
// existing name is still refused with the existing file unchanged, and a
// removal of a missing file still says 2.
TEST_F(QueueFileIoTest, RemovedFileIsReusedByTheNextCreation) {
  struct stat st {};
  auto names = [&] {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.path().c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  TV_QUEUE_JOB_RECORD first = Job(1);
  std::memset(first.Parameters, 'p', sizeof first.Parameters - 1);
  ASSERT_EQ(CreateQueueFile(Path("JOB1"), first), 0u);
  ASSERT_EQ(::stat(Path("JOB1").c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  ASSERT_EQ(DeleteQueueFile(Path("JOB1")), 0u);
  EXPECT_EQ(DeleteQueueFile(Path("JOB1")), 2u);
  EXPECT_EQ(::access(Path("JOB1").c_str(), F_OK), -1);

  ASSERT_EQ(CreateQueueFile(Path("JOB2"), Job(2)), 0u);
  ASSERT_EQ(::stat(Path("JOB2").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "the removed file's inode was not reused";
  EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(TV_QUEUE_JOB_RECORD)));
  TV_QUEUE_JOB_RECORD back{};
  ASSERT_EQ(ReadQueueFileAt(Path("JOB2"), &back), 0u);
  TV_QUEUE_JOB_RECORD want = Job(2);
  EXPECT_EQ(std::memcmp(&back, &want, sizeof want), 0) << "the earlier record shows through";
  EXPECT_EQ(names(), std::vector<std::string>{"JOB2"});

  // A spare is not spent on a name that exists.
  ASSERT_EQ(CreateQueueFile(Path("JOB3"), Job(3)), 0u);
  ASSERT_EQ(DeleteQueueFile(Path("JOB3"), Durable::kSoon), 0u);
  EXPECT_EQ(CreateQueueFile(Path("JOB2"), Job(9)), platform::ERROR_FILE_EXISTS);
  ASSERT_EQ(ReadQueueFileAt(Path("JOB2"), &back), 0u);
  EXPECT_EQ(back.JobNo, 2u);
  ASSERT_EQ(CreateQueueFile(Path("JOB4"), Job(4)), 0u);
  ASSERT_EQ(ReadQueueFileAt(Path("JOB4"), &back), 0u);
  EXPECT_EQ(back.JobNo, 4u);
  EXPECT_EQ((names()), (std::vector<std::string>{"JOB2", "JOB4"}));

  // A folder whose queue is deleted can be removed once its spares are.
  ASSERT_EQ(DeleteQueueFile(Path("JOB2")), 0u);
  ASSERT_EQ(DeleteQueueFile(Path("JOB4")), 0u);
  DropSpareQueueFiles(dir.path());
  EXPECT_TRUE(names().empty());
}

// Spares an earlier process left are removed at the first use of their
// folder, except a name that still shares a single-link inode with a job's
// file (as a crash between a rename and the folder's write could leave):
// removing it would free the job's file.
TEST_F(QueueFileIoTest, SparesOfAnEarlierProcessAreSweptSafely) {
  ASSERT_EQ(CreateQueueFile(Path("JOB5"), Job(5)), 0u);  // this folder is now known
  tvtest::TempDir other;
  auto at = [&](const char* n) { return other.path() + "/" + n; };
  tvtest::WriteFile(at(".spare-1-1"), "left over");
  const TV_QUEUE_JOB_RECORD seven = Job(7);
  tvtest::WriteFile(at("JOB7"), std::string(reinterpret_cast<const char*>(&seven), sizeof seven));
  ASSERT_EQ(::link(at("JOB7").c_str(), at(".spare-1-2").c_str()), 0);  // two links: safe
  tvtest::WriteFile(at("notes"), "kept");
  ASSERT_EQ(CreateQueueFile(at("JOB8"), Job(8)), 0u);  // the first use sweeps first
  EXPECT_EQ(::access(at(".spare-1-1").c_str(), F_OK), -1);
  EXPECT_EQ(::access(at(".spare-1-2").c_str(), F_OK), -1);
  for (const char* n : {"JOB7", "JOB8"}) {
    TV_QUEUE_JOB_RECORD back{};
    EXPECT_EQ(ReadQueueFileAt(at(n), &back), 0u) << n;
  }
  EXPECT_EQ(tvtest::ReadFile(at("notes")), "kept");
}

TEST(QueueJobLogRecordTest, FlagsAndFields) {
  TV_QUEUE_JOB_RECORD r{};
  r.JobNo = 7;
  r.RunJobNo = 0xFFFFFFFFu;
  r.StartKind = 2;
  r.SubmitTime = 1000;
  r.StdoutMode = 2;
  r.EndMessageTarget = 1;
  r.EventLogReport = 6;
  r.ExclusiveFlag = 1;
  std::strcpy(r.Parameters, "p");
  tagTAV_LOGINFO out;
  MakeQueueJobLogRecord(&out, r, 0, 9, 0, "M1");
  EXPECT_EQ(out.JobNo, 7u);
  EXPECT_EQ(out.Status, 9u);
  EXPECT_EQ(out.StartTime, 1000u);
  EXPECT_STREQ(out.ExecMachine, "M1");
  EXPECT_EQ(out.JobFlags,
            kJobFlagScheduled | 0x1400 | kJobFlagMessageUser | kJobFlagReportStartError | kJobFlagExclusive);
  EXPECT_EQ(out.RecordSize, 766 + 1 + 2);
}

// The environment-save file a record names (CP932) goes under the system's
// name of its folder, in each locale; the raw CP932 name is another file,
// which stays, and a name with no form in the locale's set is refused. Only
// a _EV file right in the installation's TEMP folder goes. (The system's
// set is decided once per process: each locale runs in a child.)
TEST(DeleteEnvFileTest, RemovesTheFileUnderTheSystemsNameOfItsFolder) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  tvtest::TempDir dir;
  struct Case {
    const char* lang;
    std::string folder;  // CP932
    std::string system;  // the folder as the locale spells it
    DWORD result;
  };
  const std::string job = "\x83\x57\x83\x87\x83\x75";  // ジョブ
  const Case kCases[] = {
      {"C.UTF-8", "/u" + job, "/u\xE3\x82\xB8\xE3\x83\xA7\xE3\x83\x96", 0},
      {"ja_JP.EUC-JP", "/e" + job, "/e\xA5\xB8\xA5\xE7\xA5\xD6", 0},
      // ① (87 40) has no EUC-JP form: nothing is removed, not even the raw name.
      {"ja_JP.EUC-JP", "/n\x87\x40", "", platform::ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.folder);
    const std::string install = dir.path() + c.folder;
    const std::string env = install + "/TEMP/_EV1F.tmp";
    // The raw CP932 name, which only the wrong conversion would reach.
    platform::MakeDirs(install + "/TEMP");
    tvtest::WriteFile(env, "raw");
    std::string real;
    if (!c.system.empty()) {
      real = dir.path() + c.system;
      platform::MakeDirs(real + "/TEMP");
      for (const char* name : {"/TEMP/_EV1F.tmp", "/TEMP/other.tmp", "/_EV2.tmp"}) tvtest::WriteFile(real + name, "x");
      platform::MakeDirs(real + "/TEMP/sub");
      tvtest::WriteFile(real + "/TEMP/sub/_EV3.tmp", "x");
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      tvtest::UseLangAlone(c.lang);
      int bad = 0;
      if (DeleteEnvFile(env, install) != c.result) bad |= 1;
      // Paths elsewhere are kept.
      for (const char* kept :
           {"/TEMP/other.tmp", "/_EV2.tmp", "/TEMP/sub/_EV3.tmp", "/TEMP/sub\\_EV3.tmp", "/TEMP/../_EV2.tmp"})
        if (DeleteEnvFile(install + kept, install) != 0) bad |= 2;
      ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: a path elsewhere was not kept";
    struct stat st {};
    EXPECT_EQ(::stat(env.c_str(), &st), 0) << "the raw CP932 name is another file";
    if (!real.empty()) {
      EXPECT_NE(::stat((real + "/TEMP/_EV1F.tmp").c_str(), &st), 0) << "the file was not removed";
      for (const char* kept : {"/TEMP/other.tmp", "/_EV2.tmp", "/TEMP/sub/_EV3.tmp"})
        EXPECT_EQ(::stat((real + kept).c_str(), &st), 0) << kept;
    }
  }
}

}  // namespace
}  // namespace opsvc
