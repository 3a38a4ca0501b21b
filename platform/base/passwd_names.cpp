// The passwd file's answers, kept while the files stay the same.
#include "platform/base/passwd_names.h"

#include <pthread.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/file_stamp.h"
#include "platform/base/unique_fd.h"

namespace platform {

namespace {

bool ReadText(const std::string& path, std::string* text) {
  // Read whole with plain system calls: these files are read at the first
  // look-up of every short-lived client, where stream set-up costs more
  // than the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  text->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Calls f with each line of text, without its '\n' (as getline splits).
template <typename F>
bool EachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!f(line)) return false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// True when the "passwd:" line of nsswitch.conf names "files" first.
bool FilesFirst(const std::string& text) {
  bool first = false;
  EachLine(text, [&](std::string_view line) {
    std::string_view l = TrimBlanks(line);
    if (l.rfind("passwd:", 0) != 0) return true;
    l = TrimBlanks(l.substr(7));
    std::size_t end = l.find_first_of(" \t[#");
    first = l.substr(0, end) == "files";  // the last such line counts
    return true;
  });
  return first;
}

// The passwd file's entries as the file source reads them: blank and
// comment lines skipped, the first line of a uid answers for it. false for
// a file with any line this reading might take otherwise than the name
// service does (not exactly seven fields, a uid that is not plain decimal
// digits, entries of the old "+"/"-" forms): then the name service answers.
bool ParsePasswd(const std::string& text, std::unordered_map<uid_t, std::string>* names,
                 std::unordered_map<std::string, uid_t>* uids) {
  return EachLine(text, [&](std::string_view l) {
    std::size_t lead = l.find_first_not_of(" \t\r\f\v");
    if (lead == std::string_view::npos || l[lead] == '#') return true;
    l = l.substr(lead);
    if (l.front() == '+' || l.front() == '-') return false;
    // Only the name (field 0) and the uid (field 2) are kept; the count of
    // fields must still be exactly seven.
    std::string_view name, uid_text;
    std::size_t fields = 0, start = 0;
    for (;;) {
      std::size_t colon = l.find(':', start);
      std::string_view field = l.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (fields == 0) name = field;
      if (fields == 2) uid_text = field;
      if (++fields > 7) return false;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields != 7 || name.empty() || uid_text.empty() || uid_text.size() > 10) return false;
    unsigned long long id = 0;
    for (char c : uid_text) {
      if (c < '0' || c > '9') return false;
      id = id * 10 + static_cast<unsigned>(c - '0');
    }
    if (id > 0xFFFFFFFEull) return false;
    names->emplace(static_cast<uid_t>(id), std::string(name));
    uids->emplace(std::string(name), static_cast<uid_t>(id));
    return true;
  });
}

}  // namespace

struct PasswdNames::State {
  std::string passwd_path, nsswitch_path;
  std::mutex lock;
  FileStamp passwd_stamp, nsswitch_stamp;
  bool nsswitch_read = false, passwd_read = false;
  bool files_first = false;
  bool usable = false;  // the table reads the file as the name service does
  std::unordered_map<uid_t, std::string> names;
  std::unordered_map<std::string, uid_t> uids;
  // Reads either file again when its stamp changed; true when the passwd
  // file answers for what it holds. Under the lock.
  bool Current();
};

PasswdNames::PasswdNames(std::string passwd_path, std::string nsswitch_path) : state_(new State) {
  state_->passwd_path = std::move(passwd_path);
  state_->nsswitch_path = std::move(nsswitch_path);
}

PasswdNames::~PasswdNames() { delete state_; }

bool PasswdNames::State::Current() {
  // Each stamp is taken before its file is read: a change during the read
  // leaves a stamp that the next look-up finds different.
  FileStamp ns = FileStamp::Of(nsswitch_path);
  if (!nsswitch_read || ns != nsswitch_stamp) {
    std::string text;
    files_first = ns.exists && ReadText(nsswitch_path, &text) && FilesFirst(text);
    nsswitch_stamp = ns;
    nsswitch_read = true;
  }
  if (!files_first) return false;
  FileStamp pw = FileStamp::Of(passwd_path);
  if (!passwd_read || pw != passwd_stamp) {
    names.clear();
    uids.clear();
    std::string text;
    usable = pw.exists && ReadText(passwd_path, &text) && ParsePasswd(text, &names, &uids);
    if (!usable) {
      names.clear();
      uids.clear();
    }
    passwd_stamp = pw;
    passwd_read = true;
  }
  return usable;
}

bool PasswdNames::Lookup(uid_t uid, std::string* name) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.Current()) return false;
  auto it = s.names.find(uid);
  if (it == s.names.end()) return false;
  *name = it->second;
  return true;
}

bool PasswdNames::LookupName(const std::string& name, uid_t* uid) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.Current()) return false;
  auto it = s.uids.find(name);
  if (it == s.uids.end()) return false;
  *uid = it->second;
  return true;
}

void PasswdNames::LockForFork() { state_->lock.lock(); }
void PasswdNames::UnlockAfterFork() { state_->lock.unlock(); }

namespace {
// The system's table, made at its first use (a program that never looks a
// name up, or a library loaded and unloaded again, makes none). Published
// without a lock, so that a fork in the middle of its making leaves the
// child nothing held.
std::atomic<PasswdNames*> g_system_passwd{nullptr};
// The table whose lock this thread's fork took, given back after it. Each
// forking thread keeps its own (threads fork at once), and the child, a copy
// of the forking thread, finds the same one.
thread_local PasswdNames* t_locked_for_fork = nullptr;

// Servers look names up on their own threads while others fork: the lock
// is taken around a fork, so that a child never inherits it held.
[[maybe_unused]] const int g_fork_hook = ::pthread_atfork(
    [] {
      t_locked_for_fork = g_system_passwd.load(std::memory_order_acquire);
      if (t_locked_for_fork != nullptr) t_locked_for_fork->LockForFork();
    },
    [] {
      if (t_locked_for_fork != nullptr) t_locked_for_fork->UnlockAfterFork();
      t_locked_for_fork = nullptr;
    },
    [] {
      if (t_locked_for_fork != nullptr) {
        t_locked_for_fork->UnlockAfterFork();
      } else {
        // The table was published after the preparation looked, and
        // another thread may have held its lock at the fork: the child
        // makes a table of its own rather than wait on that lock.
        g_system_passwd.store(nullptr, std::memory_order_release);
      }
      t_locked_for_fork = nullptr;
    });

PasswdNames& SystemPasswd() {
  PasswdNames* p = g_system_passwd.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  auto* made = new PasswdNames("/etc/passwd", "/etc/nsswitch.conf");  // lives as long as the process
  if (g_system_passwd.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *p;
}
}  // namespace

std::string UserNameOf(uid_t uid) {
  std::string name;
  if (SystemPasswd().Lookup(uid, &name)) return name;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < 65536) {
    buf.resize(buf.size() * 2);
  }
  return found != nullptr && found->pw_name != nullptr ? found->pw_name : "";
}

bool UidOfName(const std::string& name, uid_t* uid) {
  if (name.empty()) return false;
  if (SystemPasswd().LookupName(name, uid)) return true;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < 65536) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return false;
  *uid = found->pw_uid;
  return true;
}

}  // namespace platform
