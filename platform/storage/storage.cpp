// Compound files through libgsf. The whole tree of a file is read at open and
// kept in memory; a commit serialises it with libgsf straight into a
// temporary file in the same folder, flushes it and renames it over the
// file, under a lock of the folder so that two committers never interleave.
// Stream contents are shared between the live tree and the committed one
// until a stream is written, so keeping the committed tree costs no copy of
// the data. A temporary file of a committer that was killed is removed by
// the next commit in that folder.
#include "platform/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace platform {

void StartStorageLibrary() {
  gsf_init();  // does nothing the second time
  (void)gsf_input_memory_get_type();
  (void)gsf_infile_msole_get_type();
  (void)gsf_output_stdio_get_type();
  (void)gsf_outfile_msole_get_type();
}

namespace {

// ASCII letters only, without the locale lookup of std::tolower: every
// lookup of an element name compares through here.
constexpr unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Element names compare without ASCII case, as the format's directory does.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](unsigned char x, unsigned char y) { return AsciiLower(x) < AsciiLower(y); });
  }
};

using Bytes = std::vector<std::uint8_t>;
// A stream's content, shared by the trees that hold the same bytes.
using Data = std::shared_ptr<const Bytes>;

const Data& EmptyData() {
  static const Data empty = std::make_shared<const Bytes>();
  return empty;
}

struct Node {
  std::map<std::string, Data, NameLess> streams;
  std::map<std::string, Node, NameLess> storages;
};

// The content of a stream for writing: its own copy when another tree
// shares it.
Bytes& Writable(Data& d) {
  if (d.use_count() != 1) d = std::make_shared<const Bytes>(*d);
  return const_cast<Bytes&>(*d);
}

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The library registers each object type on its first use without a lock,
// so two threads using it first at once both register a type and one of
// them fails: the types are registered once, before any use here.
void InitGsf() {
  static std::once_flag once;
  std::call_once(once, StartStorageLibrary);
}

DWORD ErrnoToStg(int err, DWORD fallback) {
  switch (err) {
    case ENOENT: return STG_E_FILENOTFOUND;
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM: return STG_E_ACCESSDENIED;
    case EROFS: return STG_E_DISKISWRITEPROTECTED;
    case ENOSPC:
    case EDQUOT: return STG_E_MEDIUMFULL;
    case EMFILE:
    case ENFILE: return STG_E_TOOMANYOPENFILES;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    default: return fallback;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxElementName) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '!') return false;
  return true;
}

// Reads the children of one storage of the file into node.
bool LoadNode(GsfInfile* in, Node* node) {
  int n = gsf_infile_num_children(in);
  for (int i = 0; i < n; ++i) {
    GsfInput* child = gsf_infile_child_by_index(in, i);
    if (child == nullptr) return false;
    const char* name = gsf_input_name(child);
    bool ok = name != nullptr;
    if (ok && GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      ok = LoadNode(GSF_INFILE(child), &node->storages[name]);
    } else if (ok) {
      gsf_off_t size = gsf_input_size(child);
      auto data = std::make_shared<Bytes>(static_cast<std::size_t>(size < 0 ? 0 : size));
      if (size < 0 || (size > 0 && gsf_input_read(child, size, data->data()) == nullptr)) ok = false;
      else node->streams[name] = std::move(data);
    }
    g_object_unref(child);
    if (!ok) return false;
  }
  return true;
}

// The format's directory order: shorter names first, then by upper-case
// characters.
bool DirectoryLess(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    int x = std::toupper(static_cast<unsigned char>(a[i])), y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return false;
}

bool SaveNode(GsfOutfile* out, const Node& node) {
  // libgsf keeps a storage's children in a sorted list; adding them from the
  // last in directory order puts each at its head, so a file of many streams
  // is written in linear time.
  std::vector<const std::pair<const std::string, Data>*> order;
  order.reserve(node.streams.size());
  for (const auto& item : node.streams) order.push_back(&item);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return DirectoryLess(b->first, a->first); });
  for (const auto* item : order) {
    const auto& name = item->first;
    const Bytes& data = *item->second;
    GsfOutput* s = gsf_outfile_new_child(out, name.c_str(), FALSE);
    if (s == nullptr) return false;
    bool ok = data.empty() || gsf_output_write(s, data.size(), data.data());
    ok = gsf_output_close(s) && ok;
    g_object_unref(s);
    if (!ok) return false;
  }
  for (const auto& [name, child] : node.storages) {
    GsfOutput* s = gsf_outfile_new_child(out, name.c_str(), TRUE);
    if (s == nullptr) return false;
    bool ok = SaveNode(GSF_OUTFILE(s), child);
    ok = gsf_output_close(s) && ok;
    g_object_unref(s);
    if (!ok) return false;
  }
  return true;
}

// Writes the tree as a compound file into the open file f.
DWORD Serialise(const Node& root, FILE* f, const std::string& name) {
  InitGsf();
  GsfOutput* sink = gsf_output_stdio_new_FILE(name.c_str(), f, TRUE);
  if (sink == nullptr) return STG_E_WRITEFAULT;
  GsfOutfile* out = gsf_outfile_msole_new(sink);
  bool ok = out != nullptr && SaveNode(out, root);
  if (out != nullptr) {
    ok = gsf_output_close(GSF_OUTPUT(out)) && ok;
    g_object_unref(out);
  }
  if (!gsf_output_is_closed(sink)) ok = gsf_output_close(sink) && ok;  // the outfile closes it
  g_object_unref(sink);
  return ok ? S_OK : STG_E_WRITEFAULT;
}

// A temporary file of a commit to path ("<path>.XXXXXX" of mkostemp).
bool IsCommitTemp(const std::string& file, const std::string& base) {
  if (file.size() != base.size() + 7 || file.compare(0, base.size(), base) != 0 || file[base.size()] != '.')
    return false;
  for (std::size_t i = base.size() + 1; i < file.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(file[i]))) return false;
  return true;
}

// Removes what committers of path that were killed left behind. The caller
// holds the folder's lock, which every committer holds while its temporary
// file exists, so each one found is a dead committer's.
void RemoveStaleTemps(int dfd, const std::string& path) {
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int fd = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d))
    if (IsCommitTemp(e->d_name, base)) stale.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& f : stale) (void)::unlinkat(dfd, f.c_str(), 0);
}

DWORD Parse(const std::vector<std::uint8_t>& bytes, Node* root) {
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return STG_E_FILEALREADYEXISTS;  // not a compound file, as the system answers
  InitGsf();
  GsfInput* in = gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE);
  GError* err = nullptr;
  GsfInfile* file = gsf_infile_msole_new(in, &err);
  DWORD rc = S_OK;
  if (file == nullptr) {
    rc = STG_E_INVALIDHEADER;
  } else {
    if (!LoadNode(file, root)) rc = STG_E_INVALIDHEADER;
    g_object_unref(file);
  }
  if (err != nullptr) g_error_free(err);
  g_object_unref(in);
  return rc;
}

DWORD ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToStg(errno, STG_E_READFAULT);
  DWORD rc = S_OK;
  if (::fstat(fd, st) != 0) rc = STG_E_READFAULT;
  else if (!S_ISREG(st->st_mode)) rc = STG_E_FILEALREADYEXISTS;
  bytes->clear();
  char buf[65536];
  while (rc == S_OK) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = STG_E_READFAULT;
    } else if (n == 0) {
      break;
    } else {
      bytes->insert(bytes->end(), buf, buf + n);
    }
  }
  ::close(fd);
  return rc;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

struct Storage::State {
  std::string path;
  DWORD mode = 0;
  Node live;
  Node committed;
  std::set<std::string, NameLess> open_streams;
  bool have_base = false;  // dev/ino of the file as this opener last saw it
  dev_t dev = 0;
  ino_t ino = 0;
  mutable std::mutex mu;

  bool writable() const { return (mode & (STGM_WRITE | STGM_READWRITE)) != 0; }
  bool transacted() const { return (mode & STGM_TRANSACTED) != 0; }

  // Writes the tree as the new file. With check, a file that another opener
  // replaced after this one read it is not overwritten.
  DWORD WriteFile(const Node& tree, bool check) {
    std::string folder = FolderOf(path);
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return ErrnoToStg(errno, STG_E_WRITEFAULT);
    while (::flock(dfd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat old {};
    bool exists = ::stat(path.c_str(), &old) == 0;
    if (check && have_base && (!exists || old.st_dev != dev || old.st_ino != ino)) {
      ::close(dfd);
      return STG_E_NOTCURRENT;
    }
    RemoveStaleTemps(dfd, path);
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      DWORD rc = ErrnoToStg(errno, STG_E_WRITEFAULT);
      ::close(dfd);
      return rc;
    }
    if (exists) {
      (void)::fchmod(fd, old.st_mode & 07777);
      (void)::fchown(fd, old.st_uid, old.st_gid);
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      (void)::fchmod(fd, 0666 & ~mask);
    }
    FILE* f = ::fdopen(fd, "wb");
    errno = 0;
    bool ok = f != nullptr && Serialise(tree, f, name.data()) == S_OK;
    int err = errno;  // what a failed write said (ENOSPC, EIO, ...)
    if (ok && (std::fflush(f) != 0 || std::ferror(f) != 0)) ok = false, err = errno;
    if (ok && ::fsync(fd) != 0) ok = false, err = errno;
    struct stat now {};
    ok = ok && ::fstat(fd, &now) == 0;
    if (f != nullptr) std::fclose(f);
    else ::close(fd);
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ::unlink(name.data());
      ::close(dfd);
      return ErrnoToStg(err, STG_E_WRITEFAULT);
    }
    (void)::fsync(dfd);
    ::close(dfd);
    have_base = true;
    dev = now.st_dev;
    ino = now.st_ino;
    return S_OK;
  }
};

Storage::Storage(std::shared_ptr<State> state) : state_(std::move(state)) {}

Storage::~Storage() {
  if (state_ && !state_->transacted() && state_->writable()) {
    std::lock_guard lock(state_->mu);
    (void)state_->WriteFile(state_->live, false);
  }
}

DWORD Storage::Open(const std::string& path, DWORD mode, std::unique_ptr<Storage>* out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  out->reset();
  auto state = std::make_shared<State>();
  state->path = path;
  state->mode = mode;
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  DWORD rc = ReadWholeFile(path, &bytes, &st);
  if (rc != S_OK) return rc;
  if (state->writable() && ::access(path.c_str(), W_OK) != 0) return STG_E_ACCESSDENIED;
  rc = Parse(bytes, &state->committed);
  if (rc != S_OK) return rc;
  state->live = state->committed;
  state->have_base = true;
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  out->reset(new Storage(std::move(state)));
  return S_OK;
}

DWORD Storage::Create(const std::string& path, DWORD mode, std::unique_ptr<Storage>* out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  out->reset();
  struct stat st {};
  if ((mode & STGM_CREATE) == 0 && ::stat(path.c_str(), &st) == 0) return STG_E_FILEALREADYEXISTS;
  auto state = std::make_shared<State>();
  state->path = path;
  state->mode = mode | STGM_READWRITE;
  DWORD rc = state->WriteFile(state->live, false);
  if (rc != S_OK) return rc;
  out->reset(new Storage(std::move(state)));
  return S_OK;
}

DWORD Storage::OpenStream(std::string_view name, DWORD mode, std::unique_ptr<Stream>* out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  out->reset();
  if (!ValidName(name)) return STG_E_INVALIDNAME;
  std::lock_guard lock(state_->mu);
  std::string key(name);
  bool write = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
  if (write && !state_->writable()) return STG_E_ACCESSDENIED;
  auto it = state_->live.streams.find(key);
  if (it == state_->live.streams.end()) return STG_E_FILENOTFOUND;
  if (state_->open_streams.count(key) != 0) return STG_E_ACCESSDENIED;
  state_->open_streams.insert(it->first);
  out->reset(new Stream(state_, it->first, write));
  return S_OK;
}

DWORD Storage::CreateStream(std::string_view name, DWORD mode, std::unique_ptr<Stream>* out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  out->reset();
  if (!ValidName(name)) return STG_E_INVALIDNAME;
  std::lock_guard lock(state_->mu);
  if (!state_->writable()) return STG_E_ACCESSDENIED;
  std::string key(name);
  if (state_->open_streams.count(key) != 0) return STG_E_ACCESSDENIED;
  auto it = state_->live.streams.find(key);
  if (it != state_->live.streams.end()) {
    if ((mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
    it->second = EmptyData();
  } else {
    it = state_->live.streams.emplace(key, EmptyData()).first;
  }
  state_->open_streams.insert(it->first);
  out->reset(new Stream(state_, it->first, true));
  return S_OK;
}

DWORD Storage::DestroyElement(std::string_view name) {
  std::lock_guard lock(state_->mu);
  if (!state_->writable()) return STG_E_ACCESSDENIED;
  std::string key(name);
  if (state_->open_streams.count(key) != 0) return STG_E_ACCESSDENIED;
  if (state_->live.streams.erase(key) == 0 && state_->live.storages.erase(key) == 0) return STG_E_FILENOTFOUND;
  return S_OK;
}

std::vector<std::string> Storage::StreamNames() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& [name, data] : state_->live.streams) names.push_back(name);
  return names;
}

DWORD Storage::Commit() {
  std::lock_guard lock(state_->mu);
  if (!state_->writable()) return STG_E_ACCESSDENIED;
  DWORD rc = state_->WriteFile(state_->live, true);
  if (rc == S_OK) state_->committed = state_->live;
  return rc;
}

DWORD Storage::Revert() {
  std::lock_guard lock(state_->mu);
  if (!state_->open_streams.empty()) {
    // Open streams keep pointing at their names; their content reverts too.
  }
  state_->live = state_->committed;
  return S_OK;
}

const std::string& Storage::path() const { return state_->path; }

Stream::Stream(std::shared_ptr<Storage::State> state, std::string name, bool writable)
    : state_(std::move(state)), name_(std::move(name)), writable_(writable) {}

Stream::~Stream() {
  std::lock_guard lock(state_->mu);
  state_->open_streams.erase(name_);
}

DWORD Stream::Read(void* data, std::size_t n, std::size_t* read) {
  std::lock_guard lock(state_->mu);
  if (read != nullptr) *read = 0;
  auto it = state_->live.streams.find(name_);
  if (it == state_->live.streams.end()) return STG_E_REVERTED;
  const Bytes& bytes = *it->second;
  if (pos_ >= bytes.size()) return S_OK;
  std::size_t count = std::min<std::size_t>(n, bytes.size() - pos_);
  std::memcpy(data, bytes.data() + pos_, count);
  pos_ += count;
  if (read != nullptr) *read = count;
  return S_OK;
}

DWORD Stream::Write(const void* data, std::size_t n, std::size_t* written) {
  std::lock_guard lock(state_->mu);
  if (written != nullptr) *written = 0;
  if (!writable_) return STG_E_ACCESSDENIED;
  auto it = state_->live.streams.find(name_);
  if (it == state_->live.streams.end()) {
    // A revert dropped a stream created since the last commit; the system
    // answers every later call on it with STG_E_REVERTED.
    return STG_E_REVERTED;
  }
  Bytes* target = nullptr;
  try {
    target = &Writable(it->second);
    if (pos_ + n > target->size()) target->resize(pos_ + n);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  Bytes& bytes = *target;
  if (n > 0) std::memcpy(bytes.data() + pos_, data, n);
  pos_ += n;
  if (written != nullptr) *written = n;
  return S_OK;
}

DWORD Stream::Seek(std::int64_t offset, SeekOrigin origin, std::uint64_t* position) {
  std::lock_guard lock(state_->mu);
  auto it = state_->live.streams.find(name_);
  if (it == state_->live.streams.end()) return STG_E_REVERTED;
  std::int64_t base = origin == SeekOrigin::Set       ? 0
                      : origin == SeekOrigin::Current ? static_cast<std::int64_t>(pos_)
                                                      : static_cast<std::int64_t>(it->second->size());
  if (base + offset < 0) return STG_E_INVALIDFUNCTION;
  pos_ = static_cast<std::uint64_t>(base + offset);
  if (position != nullptr) *position = pos_;
  return S_OK;
}

DWORD Stream::SetSize(std::uint64_t size) {
  std::lock_guard lock(state_->mu);
  if (!writable_) return STG_E_ACCESSDENIED;
  auto it = state_->live.streams.find(name_);
  if (it == state_->live.streams.end()) return STG_E_REVERTED;
  try {
    Writable(it->second).resize(size);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

std::uint64_t Stream::Size() const {
  std::lock_guard lock(state_->mu);
  auto it = state_->live.streams.find(name_);
  return it == state_->live.streams.end() ? 0 : it->second->size();
}

}  // namespace platform
