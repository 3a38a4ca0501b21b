/*
 * Supplies a service's parameters from the registry, its trace file and its event-log notices. The
 * parameter class opens its key anew for each call and answers with a code, leaving the caller's
 * value untouched on failure. For the trace, settings come from the product block, Open prepares
 * the file and starts a sync thread, and the writing methods format their text first and then
 * append it under one mutex. Close has to end that thread before the file goes away. Error notices
 * turn a code into a text and a message number through a fixed table before they are reported.
 */
#include "libs/plancommon/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/base/admin_file.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace tvss {
namespace {

struct ErrorRow {
  std::uint32_t code;
  const char* text;  // nullptr: the row without a text
  const char* msg;
};

// Searched from the top by ErrorText, where the first row with the code wins. The 0x8003xxxx codes
// are the storage error results of Windows. A text may hold one %s, which the caller's insertion
// replaces, and an empty message number is a valid answer.
const ErrorRow kErrorTable[] = {
    {0x80030001, "内部エラーのためファイルアクセス", "H800"},
    {0x80030002, "ファイルが見つからないためオープン", "H801"},
    {0x80030003, "ファイルが見つからないためオープン", "H801"},
    {0x80030004, "ファイルをオープンしすぎのためオープン", "H802"},
    {0x80030005, "スケジューリング処理中のためユーザ要求処理", ""},
    {0x80030006, "ファイルハンドルが壊れたためアクセス", "H803"},
    {0x80030008, "メモリ不足のためファイルアクセス", "H804"},
    {0x80030009, "内部エラーのためファイルアクセス", "H800"},
    {0x80030012, "エントリがないため読込", "H805"},
    {0x80030013, "書き込み禁止のため保存", "H806"},
    {0x80030019, "ファイルシーク", "H807"},
    {0x8003001D, "ディスクエラーのためファイルへの保存", "H808"},
    {0x8003001E, "ディスクエラーのためファイルからの読込", "H809"},
    {0x80030020, "共有違反のためファイルアクセス", "H810"},
    {0x80030021, "ファイルがロックされているためアクセス", "H811"},
    {0x80030050, "%sファイルの作成", "H812"},
    {0x80030057, "内部エラーのためファイルアクセス", "H800"},
    {0x80030070, "ディスクがいっぱいのためファイルへの保存", "H813"},
    {0x800300FA, "ＯＬＥのエラーのためファイルアクセス", "H814"},
    {0x800300FB, "ファイルが壊れているためアクセス", "H815"},
    {0x800300FC, "内部エラーのためファイルアクセス", "H800"},
    {0x800300FD, "ＯＬＥのエラーのためファイルアクセス", "H814"},
    {0x800300FE, "サポート外のファイルアクセス", "H816"},
    {0x800300FF, "内部エラーのためファイルアクセス", "H800"},
    {0x80030100, "他で使用中のためファイルアクセス", "H817"},
    {0x80030101, "他で編集されたためファイルへの保存", "H818"},
    {0x80030102, "ロールバックしたためファイルへの保存", "H819"},
    {0x80030103, "ファイルへの保存", "H820"},
    {0x80030104, "古いファイルフォーマットのためオープン", "H821"},
    {0x80030105, "ＯＬＥ関連のＤＬＬが古いためファイルオープン", "H822"},
    {0x80030106, "システムでファイル共有がサポートされていないためファイルオープン", "H823"},
    {0x80030107, "ファイルが不正のためオープン", "H824"},
    {0x80030108, "内部エラーのためファイルアクセス", "H800"},
    {0x00030200, nullptr, nullptr},
    {0x00000001, "ファイルからの読込", "H825"},
    {0xE0000001, "TavoWatchサービスが動作していない可能性があるためイベントの受信", "H901"},
    {0xE0010004, "PlugIn DLLのロード", "H902"},
    {0xE0010001, "スレッドの作成", "H903"},
    {0xE0010002, "レジストリアクセス", "H904"},
    {0xE0010003, "内部オブジェクトの作成", "H905"},
    {0xE0010005, "共有メモリアクセス", "H906"},
};

constexpr platform::DWORD kMoreData = 234;

// Uses lstat, so a symbolic link counts as itself and not as its target: links, folders and
// missing names all give false.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// For a log x.log, generation 1 is x.log.old and generation 3 is x.log.old.3. Generation 0 gives
// the same name as 1.
std::string EarlierLogName(const std::string& path, unsigned generation) {
  return generation <= 1 ? path + ".old" : path + ".old." + std::to_string(generation);
}

// With kept = 3, .old.3 is deleted, .old.2 becomes .old.3, .old becomes .old.2 and the log itself
// becomes .old. With kept = 0 nothing moves, and the caller's truncation then discards the earlier
// log.
void KeepEarlierLog(const std::string& path, unsigned kept) {
  if (kept == 0) return;
  // The oldest goes; each other moves one generation on, the newest first
  // in line. Only regular files move: a link put in a generation's place
  // is left where it is and then replaced, never followed.
  (void)::unlink(EarlierLogName(path, kept).c_str());
  // Runs from the highest generation down, since the opposite order would rename each file over
  // one that had not moved yet.
  for (unsigned g = kept; g > 1; --g) {
    std::string from = EarlierLogName(path, g - 1);
    if (IsRegularFile(from)) (void)::rename(from.c_str(), EarlierLogName(path, g).c_str());
  }
  (void)::rename(path.c_str(), EarlierLogName(path, 1).c_str());
}

TvssParams::TvssParams(std::string product_key) : key_(std::move(product_key) + "\\TavoPlan\\Parameters") {}

// Builds the number from the first four bytes of the data, lowest byte first, whatever the host's
// byte order. Shorter data is filled up with zero bytes, because the buffer starts cleared.
std::uint32_t TvssParams::ReadDword(const char* name, std::uint32_t* value) const {
  platform::RegKey k;
  if (k.Open(platform::RegRoot::LocalMachine, key_, platform::KEY_READ) != 0) return kErrRegistry;
  std::uint8_t buf[4] = {};
  platform::DWORD size = sizeof buf;
  platform::DWORD rc = k.QueryValue(name, nullptr, buf, &size);
  if (rc != 0 && rc != kMoreData) return kErrRegistry;
  // The value is longer than four bytes, so it is read again whole and its first four bytes are
  // used; the copy relies on that greater length.
  if (rc == kMoreData) {
    std::string all;
    if (k.QueryValue(name, nullptr, &all) != 0) return kErrRegistry;
    std::memcpy(buf, all.data(), 4);
  }
  *value = std::uint32_t(buf[0]) | (std::uint32_t(buf[1]) << 8) | (std::uint32_t(buf[2]) << 16) |
           (std::uint32_t(buf[3]) << 24);
  return 0;
}

// Keeps the low 16 bits without a range check: a stored 0x12345 is returned as 0x2345.
std::uint32_t TvssParams::ReadWord(const char* name, std::uint16_t* value) const {
  std::uint32_t v = 0;
  std::uint32_t rc = ReadDword(name, &v);
  if (rc == 0) *value = std::uint16_t(v & 0xFFFF);
  return rc;
}

std::uint32_t TvssParams::ReadText(const char* name, std::string* value, std::size_t max_bytes) const {
  platform::RegKey k;
  if (k.Open(platform::RegRoot::LocalMachine, key_, platform::KEY_READ) != 0) return kErrRegistry;
  std::string data;
  if (k.QueryValue(name, nullptr, &data) != 0) return kErrRegistry;
  // The cut to max_bytes comes before the search for the terminator, so max_bytes counts stored
  // bytes and a text without a terminator is still accepted.
  if (data.size() > max_bytes) data.resize(max_bytes);
  auto nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *value = data;
  return 0;
}

std::uint32_t TvssParams::WriteDword(const char* name, std::uint32_t value) const {
  platform::RegKey k;
  if (k.Create(platform::RegRoot::LocalMachine, key_) != 0) return kErrRegistry;
  return k.SetValue(name, platform::REG_DWORD, &value, 4) == 0 ? 0 : kErrRegistry;
}

std::uint32_t TvssParams::WriteText(const char* name, const std::string& value) const {
  platform::RegKey k;
  if (k.Create(platform::RegRoot::LocalMachine, key_) != 0) return kErrRegistry;
  // The size includes the terminating NUL, as a REG_SZ value expects; ReadText takes it off again.
  return k.SetValue(name, platform::REG_SZ, value.c_str(), platform::DWORD(value.size() + 1)) == 0 ? 0 : kErrRegistry;
}

namespace {

// The text of a trace line: the format's own line ends stay line ends,
// while every text argument (%s: a title, a user, a path, a peer's name)
// passes the terminal rule first, so that none of them adds a line to the
// trace or drives the terminal of whoever reads it.
std::string FormatShown(const char* format, va_list args) {
  std::string out;
  char piece[1200];
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    // One conversion: %[flags][width][.precision][length]type.
    std::string spec = "%";
    ++p;
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) spec += *p++;
    // Widths and precisions given as * arrive as int arguments ahead of the value. They are kept
    // here and passed on again by put, so %-*.*s uses both places.
    int stars[2] = {0, 0}, nstars = 0;
    auto number = [&] {
      if (*p == '*') {
        stars[nstars++] = va_arg(args, int);
        spec += *p++;
      }
      while (*p >= '0' && *p <= '9') spec += *p++;
    };
    number();
    if (*p == '.') {
      spec += *p++;
      number();
    }
    std::string length;
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) length += *p++;
    spec += length;
    const char type = *p;
    // The format ended inside a conversion: the unfinished piece is dropped and the text so far is
    // returned.
    if (type == '\0') break;
    spec += *p++;
    const char* f = spec.c_str();
    int n = 0;
    auto put = [&](auto value) {
      if (nstars == 0) n = std::snprintf(piece, sizeof piece, f, value);
      else if (nstars == 1) n = std::snprintf(piece, sizeof piece, f, stars[0], value);
      else n = std::snprintf(piece, sizeof piece, f, stars[0], stars[1], value);
    };
    switch (type) {
      case '%': out += '%'; continue;
      case 's': {
        // A text's own trailing line end (a line the caller made) stays.
        const std::string_view text = [&] {
          const char* t = va_arg(args, const char*);
          return std::string_view(t != nullptr ? t : "(null)");
        }();
        // Only the part before the trailing line ends goes through TerminalSafe. For "abc\r\n"
        // that is "abc", and the two line-end bytes are put back unchanged.
        std::size_t body = text.size();
        while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) --body;
        const std::string shown = platform::TerminalSafe(text.substr(0, body)) + std::string(text.substr(body));
        put(shown.c_str());
        break;
      }
      case 'c': put(va_arg(args, int)); break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        // Variable arguments carry no type, so the length prefix decides how much is fetched. The
        // types h and hh need no case, since such values are promoted to int, and an unsigned
        // value passes through with the same bits.
        if (length == "ll" || length == "q" || length == "j") put(va_arg(args, long long));
        else if (length == "l" || length == "z" || length == "t") put(va_arg(args, long));
        else put(va_arg(args, int));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") put(va_arg(args, long double));
        else put(va_arg(args, double));
        break;
      case 'p': put(va_arg(args, void*)); break;
      default: out += spec; continue;  // not a conversion: kept as it stands
    }
    // snprintf returns the length it wanted, not what it stored, so the count is capped at the
    // buffer's content.
    if (n > 0) out.append(piece, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof piece - 1));
  }
  return out;
}

}  // namespace

TraceSettings TraceSettings::From(const TvssProductInfo& info) {
  TraceSettings s;
  s.trace = info.trace != 0;
  s.comm_dump = info.comm_dump != 0;
  s.type = info.trace_type;
  s.size_mb = info.trace_size;
  s.level = info.trace_level;
  // The block's folder is CP932; the log is opened under the system's name.
  s.folder = platform::SystemPath(std::string(info.trace_path, strnlen(info.trace_path, sizeof info.trace_path)));
  return s;
}

// The settings are stored even if a log is already open, so a second call can change the level or
// size limit while the file stays the same. Type 1 continues the existing file; the other types
// start an empty one.
void TvssTraceLog::Open(const TraceSettings& settings, const std::string& file_name) {
  std::lock_guard lock(mu_);
  settings_ = settings;
  if (!settings.trace && !settings.comm_dump) return;
  if (file_ != nullptr) return;
  std::string path = JoinPath(settings.folder, file_name);
  // A new log at each start keeps the logs of the starts before it beside
  // it: after a crash and a restart or two the crashed start's last lines
  // still say what the service was doing. A link in the log's place is
  // neither moved nor followed.
  struct stat st {};
  if (settings.type != 1 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    KeepEarlierLog(path, settings.kept);
  // The trace's own mode whatever the umask, never through a link (a
  // link would have the truncation land on another file).
  int flags = O_RDWR | O_CREAT | (settings.type == 1 ? 0 : O_TRUNC);
  int fd = platform::OpenOwnFile(path, flags, 0640);
  if (fd < 0) return;  // the module goes on without a log
  // Mode r+ rather than an append mode, because VTrace has to seek back to the start when the log
  // is full, and append mode would force every write to the end.
  file_ = ::fdopen(fd, "r+");
  if (file_ == nullptr) {
    ::close(fd);
    return;
  }
  std::fseek(file_, 0, SEEK_END);
  unsynced_ = false;
  syncer_ = std::jthread([this](std::stop_token stop) { SyncLoop(stop); });
}

void TvssTraceLog::Close() {
  // The thread is joined before the mutex is taken: SyncLoop needs the mutex to leave its wait, so
  // holding it here would deadlock. The join may last as long as one sync and its delay.
  if (syncer_.joinable()) {
    syncer_.request_stop();
    written_.notify_all();
    syncer_.join();
  }
  std::lock_guard lock(mu_);
  if (file_ != nullptr) {
    ::fdatasync(::fileno(file_));
    std::fclose(file_);
  }
  file_ = nullptr;
}

// The caller holds the mutex and has checked that the file is open. The flush hands the bytes to
// the system, so they outlive a crash of the process; the slower sync to disk is left to SyncLoop.
void TvssTraceLog::WriteRaw(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), file_);
  std::fflush(file_);
  unsynced_ = true;
  written_.notify_one();
}

// Syncs the file after writes, at most once per kSyncDelayMs; the file is
// closed only after this thread has ended.
void TvssTraceLog::SyncLoop(std::stop_token stop) {
  const int fd = ::fileno(file_);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    written_.wait(lock, stop, [this] { return unsynced_; });
    // The wait also returns on a stop request with nothing to sync; the loop condition then ends
    // the thread.
    if (!unsynced_) continue;
    // Cleared before the sync, so that a write arriving during it sets the flag again and gets a
    // round of its own. Clearing it afterwards would lose that write.
    unsynced_ = false;
    // Released during the sync and the pause, so that writers never wait for the disk. Writes made
    // in the pause are gathered into the next sync.
    lock.unlock();
    ::fdatasync(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSyncDelayMs));
    lock.lock();
  }
}

void TvssTraceLog::Trace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTrace(level, format, args);
  va_end(args);
}

// Writes a line if its level is not above the configured one. No line end is added, so the format
// has to bring its own.
void TvssTraceLog::VTrace(int level, const char* format, va_list args) {
  if (!settings_.trace || file_ == nullptr || level > settings_.level) return;
  // Formatted and cut to 1024 bytes before locking, which keeps the mutex held only for the write.
  // The stamp and thread banner come on top of that limit.
  const std::string text(platform::CutToBytes(FormatShown(format, args), 1024));
  std::lock_guard lock(mu_);
  // Tested again because Close may have run while the text was being formatted.
  if (file_ == nullptr) return;
  long pos = std::ftell(file_);
  // At the limit, writing restarts at the top of the file: with size_mb = 2 that is from position
  // 2097152 on. Nothing is truncated, so older lines remain below the newest ones until
  // overwritten, and the time stamps tell where the log ends. A limit of 0 lets it grow.
  if (settings_.size_mb != 0 && pos > 0 && pos >= long(settings_.size_mb) * 1048576L) std::fseek(file_, 0, SEEK_SET);
  std::string line;
  // Marks each change of the writing thread, so that mixed lines can be told apart.
  if (std::this_thread::get_id() != last_thread_) line += "\r\n ----- CHANGE THREAD ----- \r\n\r\n";
  last_thread_ = std::this_thread::get_id();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d-%02d:%02d:%02d  ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += stamp;
  line += text;
  WriteRaw(line);
}

// Gives rows of 16 bytes in hex, followed by the same bytes as characters.
std::string TvssTraceLog::HexDump(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out = "      ";
  std::string chars;
  char hex[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x ", p[i]);
    out += hex;
    // A peer's bytes: only printable ASCII is shown as itself, as in the
    // other dumps of the suite (a C1 control or half of a character never
    // reaches the terminal of whoever reads the dump).
    chars += (p[i] < 0x20 || p[i] > 0x7E) ? '.' : char(p[i]);
    if (chars.size() == 16) {
      out += "  " + chars + "\n      ";
      chars.clear();
    }
  }
  // Pads the last row so its characters line up: 20 bytes leave 4 for it, so 36 spaces stand in
  // for the 12 absent ones. A length that is a multiple of 16 ends with a row of spaces alone.
  out += std::string(3 * (16 - chars.size()), ' ') + "  " + chars + "\n\n";
  return out;
}

void TvssTraceLog::Comm(const void* data, std::size_t length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VComm(data, length, format, args);
  va_end(args);
}

// Depends on the comm_dump setting alone, not on the trace level, and writes no time stamp. With
// null or empty data only the text is written.
void TvssTraceLog::VComm(const void* data, std::size_t length, const char* format, va_list args) {
  if (!settings_.comm_dump || file_ == nullptr) return;
  const std::string text(platform::CutToBytes(FormatShown(format, args), 1024));
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  std::string out = text;
  if (data != nullptr && length != 0) out += HexDump(data, length);
  WriteRaw(out);
}

// Needs trace level 7 or more. The arrows mark where the text begins and ends, and at most its
// first 10240 bytes are shown.
void TvssTraceLog::Dump(const std::string& text) {
  if (!settings_.trace || file_ == nullptr || settings_.level < 7) return;
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  std::string out = "→\n" + text.substr(0, 10240) + "←\n";
  WriteRaw(out);
}

// The title is always the first insertion string, so the caller's texts start at the second. If
// the source cannot be registered, the notice is dropped silently.
void TvssEventReporter::Report(std::uint16_t type, std::uint32_t id, const void* data, std::size_t data_len,
                               const std::vector<std::string>& texts) const {
  platform::EventSource src;
  if (src.Register("", source_) != 0) return;
  std::vector<std::string> strings;
  strings.push_back(title_);
  strings.insert(strings.end(), texts.begin(), texts.end());
  (void)src.Report(type, 0, id, strings, data, platform::DWORD(data_len));
  src.Deregister();
}

// Always fills both results. Unknown codes, and the row without a text, get the general text and
// H900.
void TvssEventReporter::ErrorText(std::uint32_t code, const std::string& insertion, std::string* text,
                                  std::string* msg) {
  for (const auto& row : kErrorTable) {
    if (row.code != code) continue;
    // Leaves the loop before the row's null message could be assigned to a string.
    if (row.text == nullptr) break;
    std::string t = row.text;
    auto at = t.find("%s");
    if (at != std::string::npos) t.replace(at, 2, insertion);
    if (t.size() > 1024) t.resize(1024);
    *text = t;
    *msg = row.msg;
    return;
  }
  *text = "内部処理";
  *msg = "H900";
}

void TvssEventReporter::ErrorReport(std::uint32_t code, const std::string& insertion) const {
  std::string text, msg;
  ErrorText(code, insertion, &text, &msg);
  // The code is attached lowest byte first: 0x80030002 becomes 02 00 03 80.
  std::uint8_t data[4] = {std::uint8_t(code), std::uint8_t(code >> 8), std::uint8_t(code >> 16),
                          std::uint8_t(code >> 24)};
  Report(1, kEventError, data, 4, {text, msg});
}

}  // namespace tvss
