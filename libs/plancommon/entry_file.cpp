/*
 * Stores numbered entries as streams of one transacted storage file and keeps their index in
 * memory. tvfstream turns values into little-endian bytes and back; tvfstorage loads the "map"
 * stream into index_ on Open and writes it back on Commit. index_ stays in ascending order and
 * where_ maps an entry number to its position there, so the two must change together. Changes
 * reach the disk with the storage's commit, and Revert drops them from the file but not from the
 * index.
 */
#include "libs/plancommon/entry_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/base/admin_file.h"

namespace tvss {
namespace {

using namespace platform;

// Shared by all streams of the process, hence atomic.
std::atomic<unsigned> g_retry_delay_ms{500};
constexpr int kBusyTries = 10;

void Check(DWORD rc) {
  if (rc != S_OK) throw tvexception{rc};
}

}  // namespace

void tvfstream::SetRetryDelayForTest(unsigned ms) { g_retry_delay_ms = ms; }

tvfstream::~tvfstream() {
  try {
    // Close commits and may throw, and an exception leaving a destructor would end the process. A
    // caller that must know whether the commit worked calls Close itself first.
    Close();
  } catch (const tvexception&) {
  }
}

void tvfstream::Open(tvfstorage& storage, const std::string& name, bool write) {
  if (!storage.storage_) throw tvexception{STG_E_INVALIDHANDLE};
  DWORD mode = (write ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE;
  for (int attempt = 1;; ++attempt) {
    DWORD rc = storage.storage_->OpenStream(name, mode, &stream_);
    // In a writable storage a missing stream is created even when write is false; a reader then
    // meets an empty stream and fails on its first read with kDamagedStream.
    if (rc == STG_E_FILENOTFOUND && !storage.read_only_) rc = storage.storage_->CreateStream(name, mode, &stream_);
    if (rc == S_OK) return;
    // STG_E_ACCESSDENIED is the one code worth another try, as it means that the stream is held
    // elsewhere. Ten tries have nine sleeps between them, so at 500 ms the caller can be blocked
    // for about 4.5 seconds.
    if (rc != STG_E_ACCESSDENIED || attempt >= kBusyTries) throw tvexception{rc};
    ::usleep(g_retry_delay_ms.load() * 1000u);
  }
}

void tvfstream::Commit() {
  if (stream_) Check(stream_->Commit());
}

void tvfstream::Revert() {
  if (stream_) Check(stream_->Revert());
}

void tvfstream::Close() {
  if (!stream_) return;
  DWORD rc = stream_->Commit();
  // Released before the result is checked, so the stream is closed even when its commit failed and
  // a second Close does nothing.
  stream_.reset();
  Check(rc);
}

std::uint64_t tvfstream::Remaining() const {
  if (!stream_) return 0;
  std::uint64_t pos = 0;
  (void)stream_->Seek(0, SeekOrigin::Current, &pos);
  std::uint64_t size = stream_->Size();
  // A position at or past the end gives 0; the plain subtraction would wrap to a huge number and
  // defeat the bounds checks built on it.
  return pos >= size ? 0 : size - pos;
}

void tvfstream::WriteRaw(const void* data, std::size_t n) {
  if (!stream_) throw tvexception{STG_E_CANTSAVE};
  std::size_t written = 0;
  Check(stream_->Write(data, n, &written));
  if (written != n) throw tvexception{STG_E_WRITEFAULT};
}

void tvfstream::WriteShort(std::uint16_t v) {
  std::uint8_t b[2] = {std::uint8_t(v), std::uint8_t(v >> 8)};
  WriteRaw(b, 2);
}

void tvfstream::WriteLong(std::uint32_t v) {
  std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  WriteRaw(b, 4);
}

void tvfstream::WriteString(const std::string& s) {
  // The length is stored in 16 bits, so bytes after the first 65535 are cut. No terminator is
  // written.
  std::size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  WriteShort(std::uint16_t(n));
  if (n > 0) WriteRaw(s.data(), n);
}

void tvfstream::WriteTime(const tvtime& t) {
  // Eight shorts, 16 bytes in all. ReadTime lists the fields in the same order, and the two must
  // stay in step.
  const std::int16_t f[] = {t.year_, t.month_, t.day_, t.week_, t.weekday_, t.hour_, t.minute_, t.second_};
  for (auto v : f) WriteShort(std::uint16_t(v));
}

void tvfstream::ReadRaw(void* data, std::size_t n) {
  if (!stream_) throw tvexception{1};
  std::size_t got = 0;
  Check(stream_->Read(data, n, &got));
  if (got != n) throw tvexception{kDamagedStream};
}

std::uint8_t tvfstream::ReadByte() {
  std::uint8_t b;
  ReadRaw(&b, 1);
  return b;
}

std::uint16_t tvfstream::ReadShort() {
  std::uint8_t b[2];
  ReadRaw(b, 2);
  return std::uint16_t(b[0] | (b[1] << 8));
}

std::uint32_t tvfstream::ReadLong() {
  std::uint8_t b[4];
  ReadRaw(b, 4);
  return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

void tvfstream::ReadString(std::string& s) {
  std::uint16_t n = ReadShort();
  if (n == 0) return;
  // Checked before the buffer is made. s is assigned after the read has succeeded, so a damaged
  // stream leaves it as it was.
  if (n > Remaining()) throw tvexception{kDamagedStream};
  std::string v(n, '\0');
  ReadRaw(v.data(), n);
  s = std::move(v);
}

void tvfstream::ReadTime(tvtime& t) {
  std::int16_t* f[] = {&t.year_, &t.month_, &t.day_, &t.week_, &t.weekday_, &t.hour_, &t.minute_, &t.second_};
  for (auto* p : f) *p = std::int16_t(ReadShort());
}

std::uint32_t tvfstream::ReadCount(std::size_t item_size, std::uint32_t max) {
  std::uint32_t n = ReadLong();
  // The product is formed in 64 bits so that it cannot wrap: 0x10000000 items of 16 bytes would
  // come to 0 in 32 bits and pass. An item_size of 0 leaves max as the one limit.
  if (n > max || (item_size > 0 && std::uint64_t(n) * item_size > Remaining())) throw tvexception{kDamagedStream};
  return n;
}

tvfstorage::~tvfstorage() {
  try {
    Close();
  } catch (const tvexception&) {
  }
}

std::string tvfstorage::StreamName(std::uint16_t number) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05u", unsigned(number));
  return buf;
}

void tvfstorage::Open(const std::string& path, std::uint32_t mode) {
  // Commits the file that was open before; if that fails, the exception leaves here and the new
  // path is not touched.
  Close();
  std::unique_ptr<Storage> st;
  DWORD rc = Storage::Open(path, mode, &st);
  if (rc == STG_E_FILENOTFOUND) rc = Storage::Create(path, mode, &st);
  Check(rc);
  std::lock_guard lock(section_);
  storage_ = std::move(st);
  path_ = path;
  read_only_ = (mode & (STGM_WRITE | STGM_READWRITE)) == 0;
  try {
    // A new file holds its empty index at once; an existing one is left
    // as it is on disk.
    if (ReadIndex()) Commit();
  } catch (...) {
    // A file whose index cannot be read is not kept half open: IsOpen is false again and the index
    // is empty.
    storage_.reset();
    ClearIndex();
    throw;
  }
  // The data files hold every user's commands and parameters: readable by
  // the service account and the administrators only (kept by every commit).
  int fd = platform::OpenAdminFile(path, O_RDONLY);
  if (fd >= 0) ::close(fd);
}

void tvfstorage::Close() {
  if (!storage_) return;
  if (!read_only_) Commit();  // a failure is thrown and leaves the file open
  std::lock_guard lock(section_);
  storage_.reset();
  ClearIndex();
}

void tvfstorage::Release() {
  std::lock_guard lock(section_);
  storage_.reset();
  ClearIndex();
}

bool tvfstorage::Commit() {
  if (!storage_) return false;
  // Callers such as CommitOrDiscard already hold section_, which works because the mutex is
  // recursive.
  std::lock_guard lock(section_);
  // The index goes into the same transaction as the entry streams, so the file on disk never gains
  // one without the other.
  WriteIndex();
  Check(storage_->Commit());
  return true;
}

void tvfstorage::CommitOrDiscard() {
  std::lock_guard lock(section_);
  try {
    if (!Commit()) throw tvexception{STG_E_CANTSAVE};
  } catch (const tvexception&) {
    try {
      DiscardChanges();
    } catch (const tvexception&) {
    }
    // Throws the commit's failure again, not one from DiscardChanges, which was swallowed just
    // above.
    throw;
  }
}

void tvfstorage::Revert() {
  if (!storage_) return;
  std::lock_guard lock(section_);
  Check(storage_->Revert());
}

void tvfstorage::DiscardChanges() {
  if (!storage_) return;
  std::lock_guard lock(section_);
  Check(storage_->Revert());
  ReadIndex();
}

void tvfstorage::ClearIndex() {
  index_.clear();
  // One slot for each 16-bit number, so where_[number] needs no range check once it is filled.
  where_.assign(65536, index_.end());
}

bool tvfstorage::ReadIndex() {
  ClearIndex();
  tvfstream s;
  std::unique_ptr<Stream> probe;
  DWORD rc = storage_->OpenStream("map", STGM_READ | STGM_SHARE_EXCLUSIVE, &probe);
  // The probe tells a missing "map" from other failures, which tvfstream::Open would hide by
  // creating the stream. It must be released before s opens the same stream for exclusive use.
  probe.reset();
  if (rc == STG_E_FILENOTFOUND) {
    if (read_only_) return false;  // an empty index
    s.Open(*this, "map", true);
    s.WriteShort(0);
    s.Close();
    return true;
  }
  Check(rc);
  s.Open(*this, "map", false);
  std::uint16_t n = s.ReadShort();
  if (std::uint64_t(n) * sizeof(tvfindex) > s.Remaining()) throw tvexception{kDamagedStream};
  std::uint16_t last = 0;
  for (std::uint16_t i = 0; i < n; ++i) {
    tvfindex rec;
    s.ReadRaw(&rec, sizeof rec);
    // The records are kept in ascending order; a list that is not, or that
    // names entry 0, is damaged.
    if (rec.entry_no == 0 || rec.entry_no <= last) throw tvexception{kDamagedStream};
    last = rec.entry_no;
    auto at = index_.Append(rec);
    if (at == index_.end()) throw tvexception{STG_E_INSUFFICIENTMEMORY};
    where_[rec.entry_no] = at;
  }
  s.Close();
  return false;
}

void tvfstorage::WriteIndex() {
  tvfstream s;
  s.Open(*this, "map", true);
  // Copied into one block because the list's records need not lie side by side, and the packed
  // records are written as raw bytes.
  std::vector<tvfindex> all(index_.begin(), index_.end());
  s.WriteShort(std::uint16_t(all.size()));
  if (!all.empty()) s.WriteRaw(all.data(), all.size() * sizeof(tvfindex));
  s.Close();
}

std::uint16_t tvfstorage::NewEntryNumber() const {
  if (index_.empty()) return 1;
  std::uint16_t last = index_.back().entry_no;
  // The highest number is last, so the next one is normally last + 1, and gaps below are left
  // alone. Deleting the highest entry frees its number again: 1, 2, 5 without 5 gives 3.
  if (last < 65535) return std::uint16_t(last + 1);
  // With 65535 in use the lowest gap is taken. For 1, 2, 4, 65535 want grows to 3, then 4 is above
  // it and 3 is returned. If 1 to 65534 are all taken, want reaches 65535 and the call throws.
  std::uint16_t want = 1;
  for (const auto& r : index_) {
    if (r.entry_no > want) return want;
    if (r.entry_no == want) ++want;
    if (want == 65535) break;
  }
  if (want < 65535) return want;
  throw tvexception{STG_E_CANTSAVE};
}

std::size_t tvfstorage::CountEntries() const {
  std::size_t n = 0;
  for (const auto& r : index_)
    if (r.deleted == 0) ++n;
  return n;
}

// where_ is empty until a file is first opened or a record inserted.
tvfstorage::Position tvfstorage::Find(std::uint16_t number) { return where_.empty() ? index_.end() : where_[number]; }

std::uint32_t tvfstorage::InsertIndex(const tvfindex& rec) {
  if (where_.empty()) where_.assign(65536, index_.end());
  auto it = index_.end();  // a new highest number, the usual case, goes last
  // Goes before the first record that is not lower: 3 enters 1, 2, 5 in front of 5. A number
  // already present is not looked for here; PutIndex does that first.
  if (!index_.empty() && index_.back().entry_no >= rec.entry_no) {
    it = index_.begin();
    while (it != index_.end() && it->entry_no < rec.entry_no) ++it;
  }
  auto at = index_.InsertBefore(it, rec);
  if (at == index_.end()) return STG_E_INSUFFICIENTMEMORY;
  where_[rec.entry_no] = at;
  return 0;
}

void tvfstorage::ReplaceIndex(const tvfindex& rec) {
  auto it = Find(rec.entry_no);
  if (it != End()) *it = rec;
}

void tvfstorage::RemoveIndex(std::uint16_t number) {
  auto it = Find(number);
  if (it == index_.end()) return;
  index_.Erase(it);
  where_[number] = index_.end();
}

bool tvfstorage::UpdateIndex(const tvfindex& rec) {
  auto it = Find(rec.entry_no);
  if (it == End()) return false;
  *it = rec;
  return true;
}

void tvfstorage::PutIndex(std::uint16_t number, const tvfindex& rec) {
  tvfindex r = rec;
  // The number given wins over the one in rec, so callers may pass a blank record.
  r.entry_no = number;
  auto it = Find(number);
  if (it != End()) {
    *it = r;
    return;
  }
  std::uint32_t rc = InsertIndex(r);
  if (rc != 0) {
    // Write has already stored the entry's stream, which would be left without an index record.
    // The revert drops the file's other uncommitted changes too.
    Revert();
    throw tvexception{rc};
  }
}

void tvfstorage::DeleteEntry(std::uint16_t number) {
  if (!storage_) throw tvexception{STG_E_CANTSAVE};
  auto it = Find(number);
  if (it == End()) throw tvexception{STG_E_FILENOTFOUND};
  DeleteAt(it);
}

tvfstorage::Position tvfstorage::DeleteAt(Position pos) {
  if (!storage_) throw tvexception{STG_E_CANTSAVE};
  if (pos == End()) throw tvexception{STG_E_FILENOTFOUND};
  std::lock_guard lock(section_);
  std::uint16_t number = pos->entry_no;
  DWORD rc = storage_->DestroyElement(StreamName(number));
  // A stream that is already gone is no failure, so its index record can still be removed. With
  // any other code the index stays untouched.
  if (rc != S_OK && rc != STG_E_FILENOTFOUND) throw tvexception{rc};
  where_[number] = index_.end();
  return index_.Erase(pos);
}

void OpenForReading(tvfstorage& f, const std::string& path) {
  struct stat st {};
  // This mode has neither write bit, so Open sets read_only_ and the later Close does not commit.
  if (::stat(path.c_str(), &st) == 0) f.Open(path, STGM_TRANSACTED | STGM_READ | STGM_SHARE_DENY_NONE);
  else f.Open(path, kEntryFileMode);
}

}  // namespace tvss
