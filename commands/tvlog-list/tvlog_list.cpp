// tvlog-list: prints the records of a job log, oldest first, one line per
// job; it only reads. Its texts, like every command's, are Japanese and
// printed in the terminal's charset (the job log's fields are CP932); the
// columns are laid out in CP932, whose bytes are the columns a terminal
// shows.
//   tvlog-list [FILE]
// Without FILE the log is the operation service's: TAVOWATCH.LOG in the
// folder of LogFilePath (TVOPSVC\INITINFO under the product key), else in
// the installation folder, on the machine of $TAVO_MACHINE_ROOT. Root and
// the members of group tavoadm may read the operation service's log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "libs/tvlog/log_file.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;
using platform::LONG;

const char* const kUsage =
    "ジョブログの記録を古い順に一覧表示します。\r\n"
    "使い方：tvlog-list [ジョブログファイル名]\r\n"
    "　ジョブログファイル名　表示したいジョブログファイルを指定します\r\n"
    "　　　　　　　　　　　　省略時は運用サービスのジョブログを表示します\r\n";

const char* const kWhoMayRead =
    "ジョブログを読めるのは root とグループ tavoadm のメンバーです。"
    "読むユーザをグループ tavoadm に加えてください(usermod -aG tavoadm ユーザ名)。\r\n";

// Prints CP932 text in the terminal's charset.
void Out(std::FILE* f, std::string_view cp932) {
  platform::ConsoleWrite(f, cp932);
  std::fflush(f);
}

// A path as the file system has it, between texts of the command.
void OutPath(std::FILE* f, const std::string& path) { std::fwrite(path.data(), 1, path.size(), f); }

// A field as stored; what a submitter chose (names, the command and its
// parameters) is printed under the terminal rule, one line each.
std::string Field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }
std::string Shown(const char* text, std::size_t size) { return platform::TerminalSafe(Field(text, size)); }

// The job states as the job monitor names them.
const char* StatusText(DWORD s) {
  switch (s) {
    case common::kJobStatusRunning: return "実行中";
    case common::kJobStatusFinished: return "終了";
    case common::kJobStatusTerminated: return "強制終了";
    case common::kJobStatusStartError: return "起動ｴﾗｰ";
    case common::kJobStatusEventWait: return "ｲﾍﾞﾝﾄ待ち";
    case common::kJobStatusSuspended: return "一時停止";
    case common::kJobStatusEventReceived: return "ｲﾍﾞﾝﾄ受信";
    case common::kJobStatusStartRequested: return "起動中";
    case common::kJobStatusExclusiveWait: return "排他待ち";
    case common::kJobStatusRetryWait: return "ﾘﾄﾗｲ";
    case common::kJobStatusStopped: return "停止";
    case common::kJobStatusStopping: return "停止中";
    default: return "*********";
  }
}

std::string TimeText(DWORD t) {
  if (t == 0) return "-";
  // A listing's times lie close together: the local time of a minute is
  // made once and its seconds set, as long as that minute starts at a
  // whole local minute (every zone's offset since long before 1970).
  static std::time_t minute = -1;
  static char text[32];
  const std::time_t tt = static_cast<std::time_t>(t);
  const std::time_t start = tt - tt % 60;
  if (start != minute) {
    std::tm tm{};
    ::localtime_r(&start, &tm);
    if (tm.tm_sec != 0) {
      minute = -1;
      ::localtime_r(&tt, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
      return buf;
    }
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
    minute = start;
  }
  const int sec = static_cast<int>(tt - start);
  std::string out(text);
  out[out.size() - 2] = static_cast<char>('0' + sec / 10);
  out[out.size() - 1] = static_cast<char>('0' + sec % 10);
  return out;
}

// The job log of the settings, as the system names it: the folder is CP932
// like every setting. "" when no folder is known; *refused holds a folder
// without a faithful form in the system's set, never opened as another.
std::string DefaultLogPath(std::string* refused) {
  std::string folder;
  platform::RegKey key;
  std::string sub = platform::ProductKeyPath() + "\\" + common::kRegInitInfo;
  if (key.Open(platform::RegRoot::LocalMachine, sub) == 0) (void)key.GetString("LogFilePath", &folder);
  if (folder.empty()) folder = platform::InstallFolder();
  if (folder.empty()) return "";
  std::string local;
  if (platform::ToSystemPath(folder, &local) != 0 || local.empty()) {
    *refused = folder;
    return "";
  }
  if (local.back() != '/') local += '/';
  return local + common::kFileJobLog;
}

// An exit code as a number a person reads: decimal for a program's own
// code, hexadecimal (as the suite's messages write them) for the error code
// of a start error and for codes too wide for decimal (0xC0000005).
std::string ExitText(const tagTAV_LOGINFO& r) {
  const int code = static_cast<int>(r.ExitCode);
  char buf[16];
  if (r.Status == common::kJobStatusStartError || code < -99999 || code > 999999)
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(r.ExitCode));
  else std::snprintf(buf, sizeof buf, "%d", code);
  return buf;
}

// One record a line; the widths are those of the headings' columns.
constexpr const char* kLineFormat = "%10s  %-10s  %-15s  %10s  %-19s  %-19s  %-15s  %s\n";

DWORD PrintRecord(CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* data) {
  if (r->RecordSize == 0) return 0;
  ++*static_cast<int*>(data);
  const std::string job = std::to_string(r->JobNo);
  std::string rest = Shown(r->BusinessName, sizeof r->BusinessName) + "  " + Shown(r->Command, sizeof r->Command);
  const std::string params = Shown(r->Parameters, sizeof r->Parameters);
  if (!params.empty()) rest += " " + params;
  char line[4096];  // the fields shown, each control character as two
  std::snprintf(line, sizeof line, kLineFormat, job.c_str(), StatusText(r->Status),
                Shown(r->QueueName, sizeof r->QueueName).c_str(), ExitText(*r).c_str(), TimeText(r->StartTime).c_str(),
                TimeText(r->EndTime).c_str(), Shown(r->UserName, sizeof r->UserName).c_str(), rest.c_str());
  // Flushed once at the end, not per line: a listing of a large log is
  // otherwise one write per record.
  platform::ConsoleWrite(stdout, line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    Out(stdout, kUsage);
    return 0;
  }
  // A second argument or an option is a command-line error (50), as in
  // every command.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    Out(stderr, kUsage);
    return 50;
  }
  std::string refused;
  std::string path = argc == 2 ? argv[1] : DefaultLogPath(&refused);
  if (!refused.empty()) {
    Out(stderr, "tvlog-list: ジョブログのフォルダを開けません: " + platform::TerminalSafe(refused) + "\r\n");
    return 1;
  }
  if (path.empty()) {
    Out(stderr, "tvlog-list: インストール先が見つかりません(TAVO_MACHINE_ROOTを確認してください)\r\n");
    return 1;
  }
  // The ring size and version the file was made with, for the open's check.
  tagTAV_LOGHEDREC header{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    const int err = errno;
    Out(stderr, "tvlog-list: ジョブログを読めません: ");
    OutPath(stderr, path);
    std::fprintf(stderr, " (%s)\n", std::strerror(err));
    // The log names every user's jobs: it is the administrators' to read.
    if (err == EACCES) Out(stderr, kWhoMayRead);
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  // Read only: listing the log never changes it, and a reader of group
  // tavoadm may not write it.
  CTvmLogFile log;
  DWORD r = log.OpenForReading(path.c_str());
  if (r != 0) {
    Out(stderr, "tvlog-list: ジョブログを開けません: ");
    OutPath(stderr, path);
    std::fprintf(stderr, " (%08x)\n", r);
    return 1;
  }
  Out(stdout, "ジョブログ ");
  OutPath(stdout, path);
  char count_text[64];
  std::snprintf(count_text, sizeof count_text, "：%u件\n", header.RecordCount);
  Out(stdout, count_text);
  char heading[256];
  std::snprintf(heading, sizeof heading, kLineFormat, "ジョブ番号", "状態", "キュー", "終了コード", "開始日時",
                "終了日時", "ユーザ", "業務名  コマンド パラメータ");
  Out(stdout, heading);
  int count = 0;
  r = log.SortedForeachRecord(PrintRecord, &count, -1);
  std::fflush(stdout);
  log.Close();
  if (r != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "tvlog-list: ジョブログの読み込みに失敗しました(%08x)\n", r);
    Out(stderr, text);
    return 1;
  }
  return 0;
}
