#include "commands/tvsubmit/submit.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "libs/common/jobnet/engine_net.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/names.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace tvsubmit {

namespace {

constexpr std::size_t kQueueMax = 15;
constexpr std::size_t kServerMax = 15;
constexpr std::size_t kTitleMax = 32;
constexpr std::size_t kTextMax = 256;  // job name, parameters, folder, files
constexpr std::size_t kNumberTextMax = 10;
constexpr DWORD kLimitMax = 60059;
constexpr std::size_t kEnvOptionsMax = 1024;
constexpr DWORD kWaitRoundMs = 60000;
// The first round of a wait is short: a job that ends within it (most do)
// is never looked for among the queues' jobs, a request whose answer
// grows with every job queued on the server.
constexpr DWORD kFirstWaitRoundMs = 200;
constexpr DWORD kStillRunningPauseMs = 1000;
// After a lost connection the wait goes on in short rounds for a while:
// a service that started again may hold the job only once its restore is
// through, which is then said within a round rather than a whole one.
constexpr int kShortRoundsAfterFailure = 25;
constexpr DWORD kCommandNotFound = 0x20100001;
// A lost connection during the wait is tried again for as long as the
// service may take to come back after a restart (its restore of the queued
// jobs included), or the retry settings' own span when that is longer.
constexpr std::uint64_t kRideOverMs = 300000;
constexpr DWORD kLostConnection = 0x60000002;

const char* const kUsageLines[] = {
    // The program's name as it is typed here.
    "使用方法：tvsubmit [ｵﾌﾟｼｮﾝ] ｼﾞｮﾌﾞ名 [ﾊﾟﾗﾒｰﾀ ...]\r\n",
    "　ｵﾌﾟｼｮﾝ：以下のｵﾌﾟｼｮﾝが指定可能です。\r\n",
    "　　[/NOWAIT]　　　　　　　    非ｼﾞｮﾌﾞ終了待ち指定(既定値：終了待ちを行います)\r\n",
    "　　[/QUEUE:投入ｷｭｰ名]         ｼﾞｮﾌﾞを投入するｷｭｰ名(既定値：ﾃﾞﾌｫﾙﾄｷｭｰ)\r\n",
    "　　[/PRIORITY:優先順位]　　   ｼﾞｮﾌﾞの優先順位\r\n",
    "　　　　　　　　　　　　　　　   REAL　　　ﾘｱﾙﾀｲﾑに実行\r\n",
    "　　　　　　　　　　　　　　　   HIGH　　　優先実行\r\n",
    "　　　　　　　　　　　　　　　   NORMAL　　通常実行(既定値)\r\n",
    "　　　　　　　　　　　　　　　   IDLE　　　ｱｲﾄﾞﾙ時のみ実行\r\n",
    "　　[/WORK:実行時ﾃﾞｨﾚｸﾄﾘ名]    ｼﾞｮﾌﾞ実行時のﾃﾞｨﾚｸﾄﾘ\r\n",
    "　　                             (既定値：現在のｶﾚﾝﾄﾃﾞｨﾚｸﾄﾘ)\r\n",
    "　　[/TITLE:業務名]            ｼﾞｮﾌﾞの業務名(既定値：ﾊﾟｽ、拡張子なしのｼﾞｮﾌﾞ名)\r\n",
    "　　[/OUTPUT[:ﾌｧｲﾙ名]]         標準出力監視指定(上書ﾓｰﾄﾞ)\r\n",
    "　　[/APPEND[:ﾌｧｲﾙ名]]         標準出力監視指定(追加ﾓｰﾄﾞ)\r\n",
    "　　[/LIMIT:最大実行時間(分)]  最大実行時間指定(既定値：制限しません)\r\n",
    "　　[/CODE:ﾌｧｲﾙ名]             終了ｺｰﾄﾞﾌｧｲﾙ保存指定(既定値：保存しません)\r\n",
    "　　[/VERBOSE] 　　　　　　    詳細情報表示指定(既定値：表示しません)\r\n",
    "　　[/KIDOU:N[ONE]]            指定なし\r\n",
    "　　[/KIDOU:S[ERVICE]]         ｻｰﾋﾞｽｱｶｳﾝﾄで起動\r\n",
    "　　[/KIDOU:L[OGON]]           ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動\r\n",
    "　ｼﾞｮﾌﾞ名：運用監視を行うｼﾞｮﾌﾞ名を指定してください\r\n",
    "　ﾊﾟﾗﾒｰﾀ ：ｼﾞｮﾌﾞに与えるﾊﾟﾗﾒｰﾀを指定してください\r\n",
    "           半角ｽﾍﾟｰｽやﾀﾌﾞを含めるときはﾀﾞﾌﾞﾙｸｫｰﾄ(\")で囲んでください\r\n",
    "　　○ｵﾌﾟｼｮﾝ指定は最初の１文字のみでも可能です。\r\n",
    "　　○ｼﾞｮﾌﾞ名・ﾊﾟﾗﾒｰﾀ・実行時ﾃﾞｨﾚｸﾄﾘ内の以下の文字列は対応する値に\r\n",
    "　　　置換されます。\r\n",
    // Ended like every other line, so that the shell's prompt starts on a
    // line of its own.
    "　　　　$ｼｽﾃﾑ環境変数名$  実行先ﾏｼﾝのｼｽﾃﾑ環境変数の値\r\n",
};

template <std::size_t N>
void Put(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

bool Is(std::string_view name, const char* full, const char* letter) {
  return tvcmd::SameOption(name, full) || tvcmd::SameOption(name, letter);
}

// Unsigned decimal of 1 to 10 digits, fitting 32 bits.
bool Decimal(std::string_view v, DWORD* out) {
  if (v.empty() || v.size() > kNumberTextMax) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(n);
  return true;
}

std::string Fmt(const char* text, DWORD code) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s(エラーコード:%08lx)\r\n", text, static_cast<unsigned long>(code));
  return buf;
}

// A registry value of up to four bytes, whatever its type.
DWORD SmallValue(const platform::RegKey& key, const char* name, DWORD def) {
  unsigned char data[8] = {};
  DWORD size = sizeof data;
  if (key.QueryValue(name, nullptr, data, &size) != 0 || size > 4) return def;
  DWORD v = 0;
  std::memcpy(&v, data, size);
  return v;
}

}  // namespace

void InitThrowInfo(ThrowInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->size = sizeof *info;
  info->priority = -1;
}

DWORD ParseOptions(std::string_view text, bool env_pass, Options* opt, ThrowInfo* info) {
  std::size_t pos = 0;
  std::string word;
  while (tvcmd::NextWord(text, &pos, &word)) {
    if (!tvcmd::IsOptionWord(word)) {
      if (env_pass) return kOptionError;
      if (word.empty() || word.size() > kTextMax) return kNoJobName;
      std::string_view params = text.substr(pos);
      if (params.size() > kTextMax) return kOptionError;
      Put(info->job, word);
      Put(info->parameters, params);
      return 0;
    }
    std::size_t colon = platform::FindChar(word, ':');
    bool has_value = colon != platform::npos;
    std::string_view name = std::string_view(word).substr(1, has_value ? colon - 1 : platform::npos);
    std::string_view value = has_value ? std::string_view(word).substr(colon + 1) : std::string_view();

    if (Is(name, "NOWAIT", "N")) {
      if (has_value) return kOptionError;
      opt->no_wait = true;
    } else if (Is(name, "SERVER", "S")) {
      if (value.empty() || value.size() > kServerMax) return kOptionError;
      if (opt->server.empty()) opt->server = value;
    } else if (Is(name, "QUEUE", "Q")) {
      if (value.empty() || value.size() > kQueueMax) return kOptionError;
      if (info->queue[0] == '\0') Put(info->queue, value);
    } else if (Is(name, "PRIORITY", "P")) {
      if (info->priority != -1) continue;  // later values are not looked at
      if (Is(value, "REAL", "R")) {
        info->priority = 0;
      } else if (Is(value, "HIGH", "H")) {
        info->priority = 1;
      } else if (Is(value, "NORMAL", "N")) {
        info->priority = 2;
      } else if (Is(value, "IDLE", "I")) {
        info->priority = 3;
      } else {
        return kOptionError;
      }
    } else if (Is(name, "WORK", "W")) {
      if (value.empty() || value.size() > kTextMax) return kOptionError;
      std::string folder(value);
      std::size_t last = platform::PrevChar(folder, folder.size());
      if (!(folder.size() - last == 1 && (folder.back() == '\\' || folder.back() == '/'))) {
        folder.push_back('\\');
      }
      if (folder.size() > kTextMax) return kOptionError;  // no room for the backslash
      if (info->work_folder[0] == '\0') Put(info->work_folder, folder);
    } else if (Is(name, "TITLE", "T")) {
      if (value.empty() || value.size() > kTitleMax) return kOptionError;
      if (info->business[0] == '\0') Put(info->business, value);
    } else if (Is(name, "OUTPUT", "O") || Is(name, "APPEND", "A")) {
      if (opt->output_set) continue;
      if (value.size() > kTextMax) return kOptionError;
      bool append = Is(name, "APPEND", "A");
      if (value.empty()) {
        info->stdout_mode = append ? 2 : 1;
      } else {
        info->stdout_mode = append ? 4 : 3;
        Put(info->stdout_file, value);
      }
      opt->output_set = true;
    } else if (Is(name, "LIMIT", "L")) {
      if (value.empty() || value.size() > kNumberTextMax) return kOptionError;
      if (info->time_limit == 0) {
        DWORD v = 0;
        if (!Decimal(value, &v) || v > kLimitMax) return kOptionError;
        info->time_limit = v;
      }
    } else if (Is(name, "MEMORY", "M")) {
      if (value.empty() || value.size() > kNumberTextMax) return kOptionError;
      if (info->memory == 0) {
        DWORD v = 0;
        if (!Decimal(value, &v)) return kOptionError;
        info->memory = v;
      }
    } else if (Is(name, "CODE", "C")) {
      std::vector<std::string_view> pieces;
      for (std::string_view p : platform::Split(value, ',')) {
        if (!p.empty()) pieces.push_back(p);
      }
      if (pieces.empty() || pieces[0].size() > kTextMax) return kOptionError;
      if (pieces.size() > 1 && pieces[1].size() > kTextMax) return kOptionError;
      opt->code = true;
      opt->code_file1 = pieces[0];
      if (pieces.size() > 1) opt->code_file2 = pieces[1];
    } else if (Is(name, "VERBOSE", "V")) {
      if (has_value) return kOptionError;
      opt->verbose = true;
    } else if (Is(name, "UNENV", "U")) {
      if (has_value) return kOptionError;
      opt->no_env = true;
    } else if (Is(name, "DETAIL", "D")) {
      if (has_value) return kOptionError;
      opt->detail = true;
    } else if (Is(name, "KIDOU", "K")) {
      if (value.empty() || Is(value, "NONE", "N")) {
        info->start_method = 0;
      } else if (Is(value, "SERVICE", "S")) {
        info->start_method = 1;
      } else if (Is(value, "LOGON", "L")) {
        info->start_method = 2;
      } else {
        return kOptionError;
      }
    } else {
      return kOptionError;
    }
  }
  return env_pass ? 0 : kNoJobName;
}

std::string SubmitFailureText(DWORD code) {
  switch (code) {
    case 0x60000001: return Fmt("ジョブ投入時にメモリ不足が発生しました。", code);
    case 0x60000002: return Fmt("ジョブ投入時にTAVOサーバと接続に失敗しました。", code);
    case 0x60000003: return Fmt("このマシンのTAVOサーバ名が取得できません。", code);
    case 0x60000004: return Fmt("現在のユーザにTAVO利用権がありません。", code);
    case 0x60000005: return Fmt("現在のユーザにジョブ投入の権利がありません。", code);
    case 0x60000007: return Fmt("投入先のジョブキューがありません。", code);
    case 0x60000008: return Fmt("ジョブキューの最大投入ジョブ数を越えました。", code);
    case 0x60000009: return Fmt("ジョブキューが閉じられています。", code);
    case 0x60000013: return Fmt("ジョブ投入時にセキュリティ情報の取得に失敗しました。", code);
    case 0x60000017: return Fmt("DR-OKA情報の取得に失敗しました。", code);
    case 0x60000019: return Fmt("親ジョブが強制終了中のため投入できませんでした。", code);
    case 0x60000020: return Fmt("電源切断処理中のため投入できませんでした。", code);
    // Written by the library on this computer before the request is sent;
    // the event log names the file.
    case 0x61000070:
      return Fmt(
          "ディスクに空きがないため、ジョブ投入用の環境ファイル(インストールフォルダのTEMP)を書き込めませんでした。",
          code);
    // The server could not write the job into its queue's folder: the
    // disk of the installation is full (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL).
    case 0x00000070:
    case 0x00000027:
      return Fmt("ディスクに空きがないため、TAVOサーバのジョブキューのフォルダにジョブを書き込めませんでした。", code);
    default: return Fmt("ジョブが投入できませんでした。", code);
  }
}

std::string WaitFailureText(DWORD code) {
  switch (code) {
    case 0x60000001: return Fmt("ジョブ終了待ち時にメモリ不足が発生しました。", code);
    case 0x60000002: return Fmt("ジョブ終了待ち時にTAVOサーバと接続に失敗しました。", code);
    case 0x60000003: return Fmt("このマシンのTAVOサーバ名が取得できません。", code);
    case 0x60000004: return Fmt("現在のユーザにTAVO利用権がありません。", code);
    case 0x60000005: return Fmt("現在のユーザにジョブ投入の権利がありません。", code);
    case 0x60000009: return Fmt("ジョブキューが閉じられています。", code);
    case 0x6000000A: return Fmt("投入したジョブがありません。", code);
    case 0x60000013: return Fmt("ジョブ終了待ち時にセキュリティ情報の取得に失敗しました。", code);
    case 0x60000017: return Fmt("DR-OKA情報の取得に失敗しました。", code);
    default: return Fmt("ジョブ終了待ちでエラーが発生しました。", code);
  }
}

std::string StartErrorText(DWORD code) {
  const char* why = nullptr;
  switch (code) {
    case 0x20100001: why = "コマンドが見つかりません。"; break;
    case 0x20100002: why = "この種類のプログラムは起動できません。"; break;
    case 0x20100003: why = "プロセスを起動できませんでした。"; break;
    case 0x20000002: why = "標準出力ファイルを作成できません。"; break;
    case 0x20000003: why = "メモリ不足が発生しました。"; break;
    case 0x20000008: why = "実行時ディレクトリに移動できません。"; break;
    case 0x2000000B: why = "ジョブ投入コマンド自身はジョブとして実行できません。"; break;
    case 0x20000011: why = "ジョブデーモンに接続できません。"; break;
    case 0x20000014: why = "ファイル名が長すぎます。"; break;
    case 0x20000015: why = "ディスクの空き容量が不足しています。"; break;
    case jobnet::kNetErrRead: why = "ジョブネットファイルを読み込めません。"; break;
    case jobnet::kNetErrVersion: why = "ジョブネットファイルの版(VERSION)が違います。"; break;
    case jobnet::kNetErrNotComplete:
      why =
          "ジョブネットが作成完になっていません(作成中のまま保存されています)。"
          "ジョブネットデザイナで作成完にして保存してください。";
      break;
    default: break;
  }
  // The reader's errors that name a box carry its number in the low half.
  std::string text;
  const DWORD box = code & 0xFFFFu;
  switch (code & 0xFFFF0000u) {
    case jobnet::kNetErrMissing:
      text = box == 0 ? "ジョブネットファイルに必要な定義(VERSION,BOX_NO)がありません。"
                      : "ジョブネットファイルのボックス" + std::to_string(box) + "の定義が正しくありません。";
      break;
    case jobnet::kNetErrBoxTwice:
      text = "ジョブネットファイルのボックス番号" + std::to_string(box) + "が重複しています。";
      break;
    case jobnet::kNetErrBoxCount: text = "ジョブネットファイルのボックス数(BOX_NO)がボックスの数と違います。"; break;
    case jobnet::kNetErrKeyTwice:
      text = box == 0 ? "ジョブネットファイルに同じ項目が重複しています。"
                      : "ジョブネットファイルのボックス" + std::to_string(box) + "に同じ項目が重複しています。";
      break;
    case jobnet::kNetErrNoSuchBox:
      text = "ジョブネットファイルが存在しないボックス" + std::to_string(box) + "を参照しています。";
      break;
    case jobnet::kNetErrRange:
      text = "ジョブネットファイルのボックス" + std::to_string(box) + "の値が範囲外か長すぎます。";
      break;
    default: break;
  }
  if (why == nullptr && !text.empty()) why = text.c_str();
  return Fmt((std::string("ジョブが起動できませんでした。") + (why != nullptr ? why : "")).c_str(), code);
}

namespace {
// The folder a command that was not found was looked for in: the working
// folder sent; without one, the caller's current folder for a job of the
// default queue (the library sends it), none for a queue the caller named.
std::string SearchedFolder(const ThrowInfo& info, const Api& api) {
  std::string folder(common::FieldText(info.work_folder));
  if (folder.empty() && info.queue[0] == '\0' && api.current_folder) folder = api.current_folder();
  if (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

}  // namespace

std::string NotFoundText(const std::string& command, const std::string& folder) {
  if (folder.empty()) {
    return "コマンド[" + platform::TerminalSafe(command) +
           "]は、作業フォルダの指定がないため、ジョブを実行するマシンのジョブ制御のフォルダとPATHから探しました。"
           "ジョブキューを指定するときは、/WORK:で作業フォルダを指定するか、コマンドを絶対パスで指定してください。\r\n";
  }
  return "コマンド[" + platform::TerminalSafe(command) + "]は、作業フォルダ[" + platform::TerminalSafe(folder) +
         "]から探しました。\r\n";
}

std::string ClosedQueueText(DWORD job_no, const std::string& queue) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "ジョブ(ジョブ番号:%lu)は閉状態のジョブキュー[%s]に投入されています。"
                "キューが開かれるまで実行されません。\r\n",
                static_cast<unsigned long>(job_no), platform::TerminalSafe(queue).c_str());
  return buf;
}

std::string HeldAtRestartText(DWORD job_no, const std::string& queue) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "ジョブ(ジョブ番号:%lu)はTAVOサーバの再起動時からジョブキュー[%s]で保留されています。"
                "ジョブモニタで保留を解除するまで実行されません。\r\n",
                static_cast<unsigned long>(job_no), platform::TerminalSafe(queue).c_str());
  return buf;
}

bool ParseMeminfo(std::string_view text, std::uint64_t* avail, std::uint64_t* total) {
  // One "Name:   value kB" line each.
  auto value = [text](std::string_view name, std::uint64_t* out) {
    std::size_t at = 0;
    for (;;) {
      if (text.compare(at, name.size(), name) == 0) break;
      at = text.find('\n', at);
      if (at == std::string_view::npos) return false;
      ++at;
    }
    std::size_t i = at + name.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::uint64_t kb = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 19; ++i, ++digits) {
      kb = kb * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (digits == 0 || text.compare(i, 3, " kB") != 0) return false;
    *out = kb * 1024;
    return true;
  };
  std::uint64_t a = 0, t = 0;
  if (!value("MemAvailable:", &a) || !value("MemTotal:", &t)) return false;
  *avail = a;
  *total = t;
  return true;
}

DWORD Run(int argc, char** argv, const Api& api) {
  if (argc < 1) return kUsage;
  if (argc == 1 && platform::EqualsNoCase(argv[0], "/?")) {
    // One write for the whole text: a line at a time was a write and a
    // conversion for each of its 27 lines.
    std::string usage;
    for (const char* line : kUsageLines) usage += line;
    api.print(usage);
    return kUsage;
  }

  Options opt;
  ThrowInfo info;
  InitThrowInfo(&info);
  auto say = [&api](std::string_view text) { (api.print_error ? api.print_error : api.print)(text); };

  // Settings of the operation service that the command honours: the
  // product key and the three values in one look-up of the registry (the
  // library keeps what it read of the product key for its own calls).
  DWORD min_bytes = 0, min_percent = 0, enable_stdout = 1;
  (void)platform::RegistryRead([&]() -> DWORD {
    min_bytes = 0;
    min_percent = 0;
    enable_stdout = 1;
    std::string key_path;
    if (api.get_product_key(&key_path) != 0 || key_path.empty()) key_path = common::kRegProductKey;
    platform::RegKey key;
    if (key.Open(platform::RegRoot::LocalMachine, key_path + "\\" + common::kRegInitInfo) == 0) {
      min_bytes = SmallValue(key, "MinimamFreeMemoryOfJobExec", 0);
      min_percent = SmallValue(key, "MinimamFreeMemoryPerOfJobExec", 0);
      enable_stdout = SmallValue(key, "EnableStdoutOption", 1);
    }
    return 0;
  });
  // The job is refused only when the free memory is below both minimums:
  // with either left at 0 (the default) nothing can refuse it, and the
  // kernel's memory text is not asked for.
  std::uint64_t avail = 0, total = 0;
  if (min_bytes != 0 && min_percent != 0 && api.memory(&avail, &total)) {
    std::uint64_t percent = total == 0 ? 0 : avail * 100 / total;
    if (!(avail >= min_bytes || percent >= min_percent)) {
      api.print(Fmt("メモリ不足が発生しました。", kNoMemory));
      return kNoMemory;
    }
  }
  if (enable_stdout == 0) {
    // Inside a job whose own output is watched, the watch of this one
    // starts cleared; the options still decide.
    std::int32_t current = 0;
    JobInfo status{};
    status.size = sizeof status;
    if (api.current_job(&current) == 0 && current > 0 && api.job_status(current, &status) == 0 &&
        status.root_job_no != 0) {
      info.stdout_mode = 0;
    }
  }

  std::string line = tvcmd::JoinCommandLine(argc, argv, 0);
  DWORD result = ParseOptions(line, false, &opt, &info);
  if (result == kOptionError) {
    api.print(Fmt("オプションの指定が違います。", kOptionError));
  } else if (result == kNoJobName) {
    api.print(Fmt("ジョブが指定されていません。", kNoJobName));
  }
  if (result == 0 && !opt.no_env) {
    std::string env = api.getenv("TVSUBMIT_OPT");
    if (!platform::TrimBlanks(env).empty()) {
      result = env.size() > kEnvOptionsMax ? kOptionError : ParseOptions(env, true, &opt, &info);
      if (result != 0) api.print(Fmt("オプションの指定が違います。", kOptionError));
    }
  }

  DWORD job_no = 0;
  if (result == 0) {
    if (info.priority == -1) info.priority = 2;
    if (opt.no_wait && info.stdout_mode == 0) {
      std::string watch = api.getenv(common::kEnvStdoutWatch);
      if (!watch.empty() && watch.size() <= 16 && (std::strtoul(watch.c_str(), nullptr, 16) & 0x10) != 0) {
        info.stdout_mode = 1;
      }
    }
    // A command that does not wait gives the job none of its descriptors:
    // a job holding them would keep a pipe that reads the command's output
    // open until the job's end, and write into it, whenever the job
    // started before the command ended.
    if (opt.no_wait) {
      for (DWORD& h : info.std_handles) h = kNoHandle;
    }
    const char* server = opt.server.empty() ? nullptr : opt.server.c_str();
    result = api.throw_job(server, &info, &job_no);
    DWORD lost_no = 0;
    if (result == 0x60000002 && api.throw_delivered && api.throw_delivered(&lost_no)) {
      // The server had the request when the connection failed: the job may
      // be queued and run, so a blind resubmission could run it twice.
      std::string text =
          "ジョブ投入要求の送信後にTAVOサーバからの応答が失われました。ジョブは投入されている可能性があります";
      if (lost_no != 0) text += "(ジョブ番号:" + std::to_string(lost_no) + ")";
      api.print(Fmt((text + "。").c_str(), result));
      job_no = 0;
    } else if (result != 0) {
      api.print(SubmitFailureText(result));
      job_no = 0;
    } else {
      if (opt.verbose) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%ld\r\n", static_cast<long>(job_no));
        api.print(buf);
      }
      if (!opt.no_wait) {
        DWORD retry_count = 5, retry_interval = 1000;
        if (api.suite_setting("TVSUBMIT", "TvsubmitRetryCount", 5, &retry_count) &&
            api.suite_setting("TVSUBMIT", "TvsubmitRetryInterval", 1000, &retry_interval)) {
          if (retry_count > 65535) retry_count = 5;
          if (retry_interval == 0 || retry_interval > 65535) retry_interval = 1000;
        } else {
          retry_count = 5;
          retry_interval = 1000;
        }
        // A job on a closed queue waits until the queue is opened: said
        // once when it is found queued there after the first round of the
        // wait, and again when the queue is closed after having been open.
        bool said_closed = false;
        auto say_if_closed = [&] {
          if (!api.queue_closed) return;
          std::string queue;
          bool closed = api.queue_closed(server, static_cast<std::int32_t>(job_no), &queue);
          if (closed && !said_closed) say(ClosedQueueText(job_no, queue));
          said_closed = closed;
        };
        // A job the service held when it started again: said once, and the
        // wait goes on until an operator releases it.
        bool said_held = false;
        auto say_if_held = [&] {
          if (said_held || !api.held_at_restart) return;
          std::string queue;
          if (!api.held_at_restart(server, static_cast<std::int32_t>(job_no), &queue)) return;
          say(HeldAtRestartText(job_no, queue));
          said_held = true;
        };
        DWORD errors = 0;
        std::uint64_t failing_since = 0;
        auto now = [&api]() -> std::uint64_t {
          if (api.now_ms) return api.now_ms();
          timespec t{};
          ::clock_gettime(CLOCK_MONOTONIC, &t);
          return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec / 1000000);
        };
        int short_rounds = 1;
        for (;;) {
          JobInfo done{};
          done.size = sizeof done;
          DWORD rc = api.wait_job(server, static_cast<std::int32_t>(job_no), &done,
                                  short_rounds > 0 ? kFirstWaitRoundMs : kWaitRoundMs);
          if (rc == 0) {
            result = static_cast<DWORD>(done.exit_code);
            // The job ended without running: its exit code is the error's.
            if (done.status == kJobEndedStartError) {
              say(StartErrorText(result));
              if (result == kCommandNotFound)
                say(NotFoundText(std::string(common::FieldText(info.job)), SearchedFolder(info, api)));
            }
            break;
          }
          if (rc == kWaitTimeout) {
            errors = 0;
            say_if_closed();
            say_if_held();
            // After a short round the wait goes on at once.
            if (short_rounds > 0) {
              --short_rounds;
            } else {
              api.sleep(kStillRunningPauseMs);
            }
            if (said_held) short_rounds = 0;
            continue;
          }
          short_rounds = kShortRoundsAfterFailure;
          if (++errors == 1) failing_since = now();
          const std::uint64_t span =
              std::max<std::uint64_t>(kRideOverMs, std::uint64_t(retry_count) * std::uint64_t(retry_interval));
          const bool ride_over = rc == kLostConnection && retry_count > 0 && now() - failing_since < span;
          if (errors <= retry_count || ride_over) {
            api.sleep(retry_interval);
            continue;
          }
          result = rc;
          api.print(WaitFailureText(rc));
          break;
        }
      }
    }
  }

  if (opt.code) {
    for (const std::string* file : {&opt.code_file1, &opt.code_file2}) {
      if (file->empty()) continue;
      if (!tvcmd::WriteExitCodeFile(*file, result)) {
        result = kCodeFileError;
        char buf[1024];
        std::snprintf(buf, sizeof buf, "終了コード保存ファイル[%s]が作成できませんでした。(エラーコード:%08lx)\r\n",
                      file->c_str(), static_cast<unsigned long>(kCodeFileError));
        api.print(buf);
      }
    }
  }
  if (opt.detail && result == 0) result = job_no;
  return result;
}

}  // namespace tvsubmit
