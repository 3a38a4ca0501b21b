// The parent log (registered definitions) and the definition-state log.
// Both are read whole and replaced through an atomic rename wherever
// records go away, so a crash never leaves fewer registrations behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/base/unique_fd.h"
#include "platform/text/text.h"
#include "services/tvevserver/files.h"
#include "services/tvevserver/server.h"

namespace evsrv {

namespace {

template <typename T>
bool ReadRecords(const std::string& path, std::vector<T>* out, bool* missing) {
  out->clear();
  std::string data;
  *missing = false;
  if (!ReadWholeFile(path, &data)) {
    *missing = errno == ENOENT;
    return false;
  }
  std::size_t n = data.size() / sizeof(T);
  out->resize(n);
  if (n) std::memcpy(out->data(), data.data(), n * sizeof(T));
  return true;
}

template <typename T>
std::string Bytes(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Appends whole records: a write cut short (a full disk) is undone, so the
// file never holds part of a record.
bool Append(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size()) && ::fdatasync(fd) == 0;
    if (!ok) (void)!::ftruncate(fd, st.st_size);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// ---- parent log ----------------------------------------------------------------
// Every change replaces the whole file (written beside it, synced, renamed
// over it), so a write cut short by a full disk or a crash leaves the old
// file whole. A file that is damaged all the same (a record cut at its end,
// records that are not whole) is reported, kept aside as "<name>.brkn" and
// replaced by its whole records: the rest is read and served, and a cut
// registration holds no name.

namespace {

bool WholeParent(const ParentRecord& r) {
  const std::size_t len = strnlen(r.name, sizeof r.name);
  return len > 0 && len < sizeof r.name && NameUsable(std::string(r.name, len)) && r.id >= 1 && r.id <= 999999999 &&
         r.state <= kEdit && strnlen(r.reg_user, sizeof r.reg_user) < sizeof r.reg_user &&
         strnlen(r.edit_user, sizeof r.edit_user) < sizeof r.edit_user;
}

}  // namespace

std::uint32_t Server::LoadParents(std::vector<ParentRecord>* out) {
  out->clear();
  const std::string path = log_dir_ + kParentLog;
  std::string data;
  if (!ReadWholeFile(path, &data)) return errno == ENOENT ? 0 : kErrFile;
  const std::size_t whole = data.size() / sizeof(ParentRecord);
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < whole; ++i) {
    ParentRecord r;
    std::memcpy(&r, data.data() + i * sizeof r, sizeof r);
    bool taken = WholeParent(r);
    for (const ParentRecord& o : *out) taken = taken && o.id != r.id;
    if (taken) {
      out->push_back(r);
    } else {
      ++dropped;
    }
  }
  const std::size_t tail = data.size() % sizeof(ParentRecord);
  if (dropped == 0 && tail == 0) return 0;
  const std::string aside = path + ".brkn";
  Trace(
      "[ParrentLogRead]:定義ファイルログが壊れています (レコード %zu 件中 %zu 件, 端数 %zu バイト)。%s "
      "に退避します。\r\n",
      whole, dropped, tail, aside.c_str());
  ReportEvent(1, 0xE0001A3B, {kDisplayName, path, aside});
  if (!WriteNewFile(aside, data, 0600) || SaveParents(*out) != 0) {
    Trace("[ParrentLogRead]:定義ファイルログを修復できません。\r\n");
  }
  return 0;
}

std::uint32_t Server::SaveParents(const std::vector<ParentRecord>& records) {
  if (records.empty()) {
    Trace("[ParrentLogDelete]:ファイルログは0バイトです。\r\n");
    return ::unlink((log_dir_ + kParentLog).c_str()) == 0 || errno == ENOENT ? 0 : kErrFile;
  }
  if (!ReplaceFile(log_dir_, kParentLog, Bytes(records))) {
    Trace("[ParrentLogWrite]:write error %d\r\n", errno);
    return kErrFile;
  }
  return 0;
}

std::uint32_t Server::ReadParents(std::vector<ParentRecord>* out) {
  std::lock_guard l(parent_m_);
  return LoadParents(out);
}

std::uint32_t Server::EntryCount(std::uint32_t* n) {
  std::vector<ParentRecord> v;
  if (ReadParents(&v) != 0) {
    Trace("[EntryCount]:定義ファイルログのアクセスに失敗しました。\r\n");
    *n = 0;
    return 1;
  }
  *n = std::uint32_t(v.size());
  return 0;
}

int Server::EntryCheck(const std::string& name, std::uint32_t* id) {
  *id = 0;
  if (name.empty()) {
    Trace("[EntryCheck]:定義ファイルが指定されていません。\r\n");
    return 1;
  }
  std::vector<ParentRecord> v;
  if (ReadParents(&v) != 0) {
    Trace("[EntryCheck]:定義ファイルログのアクセスに失敗しました。\r\n");
    return 1;
  }
  for (const auto& r : v) {
    if (platform::EqualsNoCase(std::string(r.name, strnlen(r.name, sizeof r.name)), name)) {
      *id = r.id;
      Trace("[EntryCheck]:すでに登録されています\r\n");
      return 2;
    }
  }
  Trace("[EntryCheck]:最後まで読み込んだがHITしない\r\n");
  return 0;
}

std::uint32_t Server::ParentAppend(const ParentRecord& r) {
  std::lock_guard l(parent_m_);
  Trace("[ParrentLogWrite]:start %s %u %u\r\n", r.name, r.id, r.state);
  std::vector<ParentRecord> v;
  if (LoadParents(&v) != 0) return 1;
  v.push_back(r);
  v.back().event = 0;
  return SaveParents(v) == 0 ? 0 : 1;
}

std::uint32_t Server::GetFileLogData(std::uint32_t id, ParentRecord* r) {
  std::vector<ParentRecord> v;
  if (ReadParents(&v) != 0) return kErrFile;
  for (const auto& p : v) {
    if (p.id == id && id != 0) {
      *r = p;
      Trace("[GetFileLogData]:親ステータス取得終了\r\n");
      return 0;
    }
  }
  Trace("[GetFileLogData]:該当データがない\r\n");
  return kErrNoDef;
}

std::uint32_t Server::ParentRewrite(std::uint32_t id, const std::function<void(ParentRecord&)>& change) {
  std::lock_guard l(parent_m_);
  std::vector<ParentRecord> v;
  if (LoadParents(&v) != 0) return kErrFile;
  for (ParentRecord& r : v) {
    if (r.id != id) continue;
    change(r);
    r.event = 0;
    Trace("[ParrentLogReWrite]:start %s %u %u %u %u\r\n", r.name, r.state, r.items, r.size, r.time);
    if (SaveParents(v) != 0) {
      Trace("[ParrentLogReWrite]:write error %d\r\n", errno);
      return kErrFile;
    }
    Trace("[ParrentLogReWrite]:親ステータスリライト終了\r\n");
    return 0;
  }
  return kErrNoDef;
}

std::uint32_t Server::ParentDelete(std::uint32_t id) {
  std::lock_guard l(parent_m_);
  std::vector<ParentRecord> v, keep;
  if (LoadParents(&v) != 0) {
    Trace("[ParrentLogDelete]:定義ファイルログのアクセスに失敗しました。\r\n");
    return 1;
  }
  for (const auto& r : v)
    if (r.id != id) keep.push_back(r);
  if (SaveParents(keep) != 0) {
    Trace("[ParrentLogDelete]:定義ファイルログの作成に失敗しました。\r\n");
    return 1;
  }
  return 0;
}

// ---- leftovers of cut operations ---------------------------------------------------
// A registration appends its record before its content is stored; a
// record that never got a file (no size, no time, no definition file) is
// one whose registration or first store a crash cut: it is removed, with
// what else it may have, so that it is not listed. A record that had
// content keeps its place even when the file is missing now (a folder
// setting changed, a file removed by hand): its fetch answers with the
// error. Files and saved states of ids without a record are what a
// deletion cut after its record went left; temporaries of a replacement
// (".new~") are what a write cut before its rename left.

namespace {

// "%08x.tvev": the id; 0 for any other name.
std::uint32_t DefinitionFileId(const std::string& n) {
  if (n.size() != 13 || n.compare(8, 5, ".tvev") != 0) return 0;
  for (int i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(n[i])) || std::isupper(static_cast<unsigned char>(n[i]))) return 0;
  return std::uint32_t(std::stoul(n.substr(0, 8), nullptr, 16));
}

// "%09u_<any>.tmp" (a per-box data file): the id; 0 for any other name.
std::uint32_t DataFileId(const std::string& n) {
  if (n.size() < 14 || n[9] != '_' || n.compare(n.size() - 4, 4, ".tmp") != 0) return 0;
  for (int i = 0; i < 9; ++i)
    if (n[i] < '0' || n[i] > '9') return 0;
  return std::uint32_t(std::stoul(n.substr(0, 9)));
}

}  // namespace

void Server::RemoveCutLeftovers() {
  std::set<std::uint32_t> ids;
  {
    std::lock_guard l(parent_m_);
    std::vector<ParentRecord> v, keep;
    if (LoadParents(&v) != 0) {
      Trace("[RemoveCutLeftovers]:定義ファイルログのアクセスに失敗しました。\r\n");
      return;  // nothing is known to be a leftover
    }
    for (const ParentRecord& r : v) {
      struct stat st {};
      const bool stub = r.size == 0 && r.time == 0 && (r.state == kNoActive || r.state == kEdit) &&
                        ::stat(DefinitionPath(r.id).c_str(), &st) != 0 && errno == ENOENT;
      if (stub) {
        Trace("[RemoveCutLeftovers]:内容のない登録 %s (ID=%u) を削除します。\r\n", r.name, r.id);
      } else {
        keep.push_back(r);
        ids.insert(r.id);
      }
    }
    if (keep.size() != v.size() && SaveParents(keep) != 0) {
      Trace("[RemoveCutLeftovers]:定義ファイルログの作成に失敗しました。\r\n");
      return;
    }
  }
  if (DIR* dir = ::opendir(def_dir_.c_str())) {
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      bool temporary = n.size() > 5 && n.compare(n.size() - 5, 5, ".new~") == 0;
      if (temporary) n.resize(n.size() - 5);
      std::uint32_t id = DefinitionFileId(n);
      if (id == 0) id = DataFileId(n);
      if (id != 0 && (temporary || ids.count(id) == 0)) gone.push_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& n : gone) {
      struct stat st {};
      if (::lstat((def_dir_ + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      Trace("[RemoveCutLeftovers]:%s を削除します。\r\n", n.c_str());
      ::unlink((def_dir_ + n).c_str());
    }
  }
  std::lock_guard l(state_m_);
  std::vector<StateRecord> states, keep;
  if (ReadStates(&states) != 0) return;
  for (const StateRecord& r : states)
    if (ids.count(r.f[0]) != 0) keep.push_back(r);
  if (keep.size() != states.size()) {
    Trace("[RemoveCutLeftovers]:登録のない状態 %zu 件を削除します。\r\n", states.size() - keep.size());
    if (WriteStates(keep) != 0) Trace("[RemoveCutLeftovers]:データログファイルの作成に失敗しました。\r\n");
  }
}

// ---- state log -------------------------------------------------------------------

std::uint32_t Server::ReadStates(std::vector<StateRecord>* out) {
  bool missing = false;
  if (!ReadRecords(log_dir_ + kStateLog, out, &missing)) return missing ? 0 : 1;
  return 0;
}

std::uint32_t Server::WriteStates(const std::vector<StateRecord>& records) {
  if (records.empty()) {
    int rc = ::unlink((log_dir_ + kStateLog).c_str());
    return rc == 0 || errno == ENOENT ? 0 : 1;
  }
  return ReplaceFile(log_dir_, kStateLog, Bytes(records)) ? 0 : 1;
}

std::uint32_t Server::EntryDelete(std::uint32_t id) {
  std::lock_guard l(state_m_);
  std::vector<StateRecord> v, keep;
  bool missing = false;
  if (!ReadRecords(log_dir_ + kStateLog, &v, &missing)) {
    if (missing) return 0;
    Trace("[EntryDelete]:データログファイルのアクセスに失敗しました。\r\n");
    return 1;
  }
  for (const auto& r : v)
    if (r.f[0] != id) keep.push_back(r);
  if (keep.size() == v.size()) return 0;
  if (keep.empty()) Trace("[EntryDelete]:データログファイルは0バイトです。\r\n");
  if (WriteStates(keep) != 0) {
    Trace("[EntryDelete]:データログファイルの作成に失敗しました。\r\n");
    return 1;
  }
  return 0;
}

std::uint32_t Server::BoxDataWrite(Run::Table& t) {
  std::lock_guard l(state_m_);
  std::uint32_t size = 0, time = 0;
  FileInfo(DefinitionPath(t.id()), &size, &time);
  Trace("[BoxDataWrite]:ファイル = %s サイズ = %u 更新日付 = %u\r\n",
        platform::Cp932FromSystem(DefinitionPath(t.id())).c_str(), size, time);
  std::vector<StateRecord> add;
  StateRecord h{};
  h.f[0] = t.id();
  h.f[1] = std::uint32_t(t.boxes());
  h.f[2] = kHeaderType;
  h.f[3] = t.n();
  h.f[4] = kHeaderRunState;
  h.f[7] = size;
  h.f[8] = time;
  add.push_back(h);
  for (std::uint32_t i = 0; i < t.n() && t.item(i).definition_id != 0; ++i) {
    const ALLINFO& a = t.item(i);
    StateRecord r{};
    r.f[0] = a.definition_id;
    r.f[1] = std::uint32_t(a.item_id);
    r.f[2] = std::uint32_t(a.item_type);
    r.f[3] = std::uint32_t(a.kind);
    r.f[4] = std::uint32_t(a.status);
    r.f[5] = std::uint32_t(a.last_end);
    r.f[6] = std::uint32_t(a.detail->valid);
    add.push_back(r);
  }
  return Append(log_dir_ + kStateLog, Bytes(add)) ? 0 : 1;
}

std::uint32_t Server::BoxStatusRewrite(const ALLINFO& a) {
  std::lock_guard l(state_m_);
  std::string path = log_dir_ + kStateLog;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Trace("[BoxStatusRewrite]:ファイルオープン失敗\r\n");
    return 1;
  }
  Trace("[BoxStatusRewrite]:BOXステータスリライト開始\r\n");
  StateRecord r{};
  std::uint32_t rc = 0;
  for (off_t at = 0;; at += sizeof r) {
    if (::pread(fd, &r, sizeof r, at) != ssize_t(sizeof r)) break;
    if (r.f[0] != a.definition_id || r.f[2] == kHeaderType || r.f[1] != std::uint32_t(a.item_id)) continue;
    r.f[4] = std::uint32_t(a.status);
    r.f[5] = std::uint32_t(a.last_end);
    r.f[6] = std::uint32_t(a.detail->valid);
    r.f[8] = std::uint32_t(a.save_at_stop);
    r.f[9] = a.detail->count;
    if (::pwrite(fd, &r, sizeof r, at) != ssize_t(sizeof r)) rc = 1;
    break;
  }
  ::close(fd);
  Trace("[BoxStatusRewrite]:BOXステータスリライト終了\r\n");
  return rc;
}

std::uint32_t Server::ParentStatusRewrite(std::uint32_t id, std::uint32_t state) {
  std::lock_guard l(state_m_);
  std::string path = log_dir_ + kStateLog;
  const platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return 1;
  StateRecord r{};
  std::uint32_t rc = 0;
  for (off_t at = 0;; at += sizeof r) {
    if (::pread(fd.get(), &r, sizeof r, at) != ssize_t(sizeof r)) break;
    if (r.f[0] != id || r.f[2] != kHeaderType) continue;
    r.f[4] = state;
    if (::pwrite(fd.get(), &r, sizeof r, at) != ssize_t(sizeof r)) rc = 1;
    break;
  }
  Trace("[ParrentStatusRewrite]:親ステータスリライト終了\r\n");
  return rc;
}

std::uint32_t Server::BoxStatusReRead(Run::Table& t, bool all_types, bool all_statuses) {
  std::lock_guard l(state_m_);
  std::vector<StateRecord> v;
  if (ReadStates(&v) != 0) return 1;
  std::size_t i = 0;
  for (; i < v.size(); ++i)
    if (v[i].f[0] == t.id() && v[i].f[2] == kHeaderType) break;
  if (i == v.size()) {
    Trace("[BoxStatusReRead]:データログファイルにこのデータはありません\r\n");
    return kErrBoxRead;
  }
  std::uint32_t count = v[i].f[3];
  for (std::size_t k = i + 1, read = 0; k < v.size() && read < count && v[k].f[0] == t.id(); ++k, ++read) {
    const StateRecord& r = v[k];
    if (r.f[2] == kHeaderType) break;
    if (!all_types && r.f[2] == ITEMTYPE_LINE) continue;
    for (std::uint32_t e = 0; e < t.n() && t.item(e).item_type != 0; ++e) {
      ALLINFO& a = t.item(e);
      if (std::uint32_t(a.item_id) != r.f[1] || std::uint32_t(a.item_type) != r.f[2]) continue;
      if (all_statuses || r.f[4] == BOXSTATUS_RESERVED) a.status = int(r.f[4]);
      a.detail->valid = int(r.f[6]);
      a.save_at_stop = int(r.f[8]);
      a.detail->count = r.f[9];
      break;
    }
  }
  return 0;
}

// ---- result log -------------------------------------------------------------------

std::uint32_t Server::GetLogLineCount(std::uint32_t* count) {
  std::string data;
  *count = 0;
  if (!ReadWholeFile(log_dir_ + kResultLog, &data)) {
    if (errno == ENOENT) return 0;
    Trace("[GetLogLineCount]:結果ログを開けない。%d\r\n", errno);
    return kErrFile;
  }
  std::uint32_t n = 0;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t e = data.find('\n', start);
    if (e == std::string::npos) e = data.size();
    if (e > start) ++n;
    start = e + 1;
  }
  *count = n;
  return 0;
}

// Deletes the oldest lines. Removing every line leaves an empty file, so
// the log stays bounded also when it keeps a single line.
std::uint32_t Server::DeleteLogLine(std::uint32_t lines) {
  Trace("[DeleteLogLine]:現在行数 = %u, 削除行数 = %u\r\n", result_lines_, lines);
  std::string data;
  if (!ReadWholeFile(log_dir_ + kResultLog, &data)) {
    if (errno == ENOENT) {
      Trace("[DeleteLogLine]:結果ログがありません。\r\n");
      result_lines_ = 0;
      return 0;
    }
    Trace("[DeleteLogLine]:結果ログにアクセスできません。\r\n");
    return kErrFile;
  }
  std::size_t pos = 0;
  for (std::uint32_t k = 0; k < lines && pos < data.size(); ++k) {
    std::size_t e = data.find('\n', pos);
    pos = e == std::string::npos ? data.size() : e + 1;
  }
  if (!ReplaceFile(log_dir_, kResultLog, data.substr(pos))) {
    Trace("[DeleteLogLine]:結果ログの一時ファイル書き込み失敗。\r\n");
    return kErrFile;
  }
  return 0;
}

}  // namespace evsrv
