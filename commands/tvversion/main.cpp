// tvversion: prints what the product key of this machine says about the
// installation, its job queues and running machines, and lists the
// installation folder. Reads the registry directly.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "libs/common/records/names.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;
using platform::DWORD;
using platform::RegKey;

const char* const kUsage[] = {
    "TAVOのバージョン情報を表示します",
    "使い方：tvversion [オプション]",
    "　オプション",
    "　　[/a]　表示可能な全情報を表示します(下記のオプションは無効)",
    "　　[/p]　TAVOバージョン情報を表示します(既定値)",
    "　　[/q]　キュー情報を表示します(TAVOサーバのみ有効)",
    "　　[/m]　稼動マシン情報を表示します(TAVOサーバのみ有効)",
    "　　[/f]　TAVOファイル情報を表示します",
};

// The command's string table.
const char* Text(int id) {
  // Ids up to 27 are headings and labels, those from 100 are values. 119 is a label of nine wide
  // blanks, as wide as label 20, so further machine names line up under the first. An unused id
  // such as 6 gives "".
  switch (id) {
    case 1: return "TAVO製品情報";
    case 2: return "　バージョン：";
    case 3: return "　インストール日付：";
    case 4: return "　製品種別：";
    case 5: return "　インストール先ディレクトリ：";
    case 8: return "　リリースタイプ：";
    case 9: return "　SI日付：";
    case 10: return "　ソフトウェアタイプ：";
    case 11: return "TAVOファイル情報";
    case 12: return "キュー情報";
    case 13: return "　キュー情報格納先ディレクトリ：";
    case 14: return "　現在登録済みキュー数：";
    case 15: return "　最大登録ジョブ数：";
    case 16: return "　最大キュー数：";
    case 17: return "　キュー名：";
    case 18: return "　　キュー状態：";
    case 19: return "　　関連マシン数：";
    case 20: return "　　関連マシン名：";
    case 21: return "　　多重度：";
    case 22: return "　　優先順位：";
    case 23: return "　　リトライカウント：";
    case 24: return "　　リトライ間隔：";
    case 25: return "稼動マシン情報";
    case 26: return "　稼動マシン名：";
    case 27: return "　　多重度：";
    case 100: return "TAVO/ジョブ運用管理";
    case 101: return "ORVEX/TAVO";
    case 102: return "ORVEX/TAVO Enterprise Edition";
    case 103: return "製品種別不明";
    case 104: return "（サーバ）";
    case 105: return "（クライアント）";
    case 106: return "（不明）";
    case 107: return "　　　　　（クライアントインストール）";
    case 108: return "標準";
    case 109: return "RPQ";
    case 110: return "不明";
    case 111: return "アプリケーション";
    case 112: return "サービス";
    case 113: return "ドライバ";
    case 114: return "不明";
    case 115: return "開";
    case 116: return "閉";
    case 117: return "不明";
    case 118: return "制限なし";
    case 119: return "　　　　　　　　　";
    default: return "";
  }
}

void Line(int label, const std::string& value) { Print(std::string(Text(label)) + value + "\r\n"); }
void Line(int label, DWORD value) { Line(label, std::to_string(value)); }
void Title(int id) { Print(std::string(Text(id)) + "\r\n\r\n"); }

// Reads a value as text whatever its type: a four-byte REG_DWORD of 1 becomes "1", so callers can
// compare with "1" in either case. Other data is cut at its first zero byte, which drops the
// stored terminator. When the value is missing, out keeps its old content.
bool String(const RegKey& k, const char* name, std::string* out) {
  DWORD type = 0;
  std::string data;
  if (k.QueryValue(name, &type, &data) != 0) return false;
  if (type == platform::REG_DWORD && data.size() == 4) {
    DWORD v;
    std::memcpy(&v, data.data(), 4);
    *out = std::to_string(v);
  } else {
    *out = std::string(data.c_str());
  }
  return true;
}

// The counterpart of String: a number stored as text is accepted if all of it is decimal, so "12"
// gives 12 while "12a" and "" are refused. "-1" wraps to 0xFFFFFFFF, the value the sections print
// as unlimited. On failure out is left alone.
bool Dword(const RegKey& k, const char* name, DWORD* out) {
  DWORD type = 0;
  std::string data;
  if (k.QueryValue(name, &type, &data) != 0) return false;
  if (type == platform::REG_DWORD && data.size() == 4) {
    std::memcpy(out, data.data(), 4);
    return true;
  }
  std::string text(data.c_str());
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// A missing value only drops its own line, so this section cannot fail, unlike the other three.
void ProductSection(const RegKey& product) {
  Title(1);
  std::string s;
  DWORD d = 0;
  if (String(product, "CurrentVersion", &s)) Line(2, s);
  if (Dword(product, "InstallDate", &d)) {
    // The value is taken as seconds since 1970 and shown in local time.
    time_t t = static_cast<time_t>(d);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y/%m/%d(%a) %H:%M:%S", &tm);
    Line(3, buf);
  }
  // Three hex digits are read apart: the lowest picks the product, the next the role, the third
  // adds a note. 0x122 gives text 101 (102 if Platform is 1), then 105 for a client, then 107.
  if (Dword(product, "InstallType", &d)) {
    DWORD platform_value = 0;
    if (!Dword(product, "Platform", &platform_value)) platform_value = 0;
    int kind = (d & 0xF) == 1 ? 100 : (d & 0xF) == 2 ? (platform_value == 1 ? 102 : 101) : 103;
    int role = (d & 0xF0) == 0x10 ? 104 : (d & 0xF0) == 0x20 ? 105 : 106;
    std::string v = std::string(Text(kind)) + Text(role);
    if ((d & 0xF00) == 0x100) v += Text(107);
    Line(4, v);
  }
  if (String(product, "PathName", &s)) Line(5, s);
  if (String(product, "ReleaseType", &s)) Line(8, Text(s == "1" ? 108 : s == "2" ? 109 : 110));
  if (String(product, "SI", &s)) Line(9, s);
  if (String(product, "SoftwareType", &s)) Line(10, Text(s == "1" ? 111 : s == "2" ? 112 : s == "3" ? 113 : 114));
  Print("\r\n");
}

// Collects the names before any subkey is opened. Enumeration ends at the first nonzero result, so
// an error looks the same as the end of the list.
std::vector<std::string> Subkeys(const RegKey& k) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    std::string n;
    if (k.EnumKey(i, &n) != 0) break;
    names.push_back(n);
  }
  return names;
}

bool QueueSection(const RegKey& product) {
  RegKey jq;
  // Checked before the title, so a machine without this key prints nothing of the section and main
  // ends with an error.
  if (jq.Open(product, "JOBQUEUE") != 0) return false;
  Title(12);
  std::string s;
  DWORD d = 0;
  if (Dword(jq, "JobQueCount", &d)) Line(14, d);
  if (String(jq, "JobQueDir", &s)) Line(13, s);
  if (Dword(jq, "MaxEntryJob", &d)) Line(15, d);
  if (Dword(jq, "MaxJobQueCount", &d)) Line(16, d);
  for (const std::string& name : Subkeys(jq)) {
    RegKey q;
    // A queue that cannot be opened is left out; the others are still listed.
    if (q.Open(jq, name) != 0) continue;
    Line(17, name);
    if (Dword(q, "JobQueCondition", &d)) Line(18, Text(d == 0 ? 115 : d == 1 ? 116 : 117));
    // Stays 0 when MachineCount is missing, and then the names are not read at all.
    DWORD count = 0;
    if (Dword(q, "MachineCount", &count)) Line(19, count);
    DWORD type = 0;
    std::string slots;
    if (count != 0 && q.QueryValue("MachineName", &type, &slots) == 0) {
      // Names lie in slots of 17 bytes. The loop stops at the count or at the last whole slot,
      // whichever comes first: a count of 3 with 40 bytes of data gives two names, as the third
      // would need 51.
      for (DWORD i = 0; i < count && (i + 1) * 17 <= slots.size(); ++i) {
        const char* slot = slots.data() + i * 17;
        // strnlen keeps the read inside the slot even when the name fills it without a zero byte.
        // Only the first name gets the label.
        Line(i == 0 ? 20 : 119, std::string(slot, strnlen(slot, 17)));
      }
    }
    if (Dword(q, "MaxRunningJob", &d)) {
      if (d == 0xFFFFFFFFu) Line(21, Text(118));
      else Line(21, d);
    }
    if (Dword(q, "Priority", &d)) Line(22, d);
    if (Dword(q, "ExecErrorRetryCount", &d)) Line(23, d);
    if (Dword(q, "ExecErrorRetryInterval", &d)) Line(24, d);
  }
  Print("\r\n");
  return true;
}

// Fails only when the key itself is missing. A machine whose subkey cannot be opened, or has no
// limit stored, is still listed by name.
bool MachineSection(const RegKey& product) {
  RegKey mk;
  if (mk.Open(product, "MACHINE") != 0) return false;
  Title(25);
  for (const std::string& name : Subkeys(mk)) {
    Line(26, name);
    RegKey m;
    DWORD d = 0;
    if (m.Open(mk, name) == 0 && Dword(m, "MaxRunningJob", &d)) {
      if (d == 0xFFFFFFFFu) Line(27, Text(118));
      else Line(27, d);
    }
  }
  Print("\r\n");
  return true;
}

// The listing of the installation folder, read natively (no command
// interpreter): folders first, then files, each by name.
bool FileSection() {
  char folder[260] = {};
  std::uint32_t detail = 0;
  if (CmdGetInstallFolder(folder, &detail) == 0) return false;
  // The setting is CP932: the folder is listed under the system's name
  // (one with no faithful form there is refused), and the names read back
  // are shown in CP932 under the terminal rule.
  std::string local;
  if (platform::ToSystemPath(folder, &local) != 0) return false;
  Title(11);
  namespace fs = std::filesystem;
  // With the error code given, a folder that cannot be opened makes the constructor set ec instead
  // of throwing, and the section reports failure.
  std::error_code ec;
  fs::directory_iterator it(local, ec);
  if (ec) return false;
  struct Entry {
    bool dir;
    std::string name;
    struct stat st;
  };
  std::vector<Entry> entries;
  for (const fs::directory_entry& e : it) {
    Entry x{};
    // Converted once here, so sorting and printing work on the same text.
    x.name = platform::TerminalSafe(platform::Cp932FromSystem(e.path().filename().string()));
    // lstat describes a link itself, not its target, so a link to a folder is listed and counted
    // as a file. An entry that cannot be read is skipped.
    if (::lstat(e.path().c_str(), &x.st) != 0) continue;
    x.dir = S_ISDIR(x.st.st_mode);
    entries.push_back(std::move(x));
  }
  // Names are compared in upper case, so "a" and "B" sort as a reader expects. Two equal names
  // give false both ways, which std::sort requires.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return platform::UpperAscii(a.name) < platform::UpperAscii(b.name);
  });
  Print(std::string(" ") + platform::TerminalSafe(folder) + " のディレクトリ\r\n\r\n");
  unsigned long files = 0, dirs = 0;
  unsigned long long bytes = 0;
  for (const Entry& e : entries) {
    struct tm tm {};
    localtime_r(&e.st.st_mtime, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d  %H:%M", &tm);
    char line[600];
    // Both forms put the name 19 columns after the time: 4 + 5 + 10 for a folder, 4 + 14 + 1 for a
    // file. Folders add nothing to the byte total.
    if (e.dir) {
      ++dirs;
      std::snprintf(line, sizeof line, "%s    <DIR>          %s\r\n", when, e.name.c_str());
    } else {
      ++files;
      bytes += static_cast<unsigned long long>(e.st.st_size);
      std::snprintf(line, sizeof line, "%s    %14lld %s\r\n", when, static_cast<long long>(e.st.st_size),
                    e.name.c_str());
    }
    Print(line);
  }
  char tail[160];
  std::snprintf(tail, sizeof tail, "%15lu 個のファイル %18llu バイト\r\n%15lu 個のディレクトリ\r\n", files, bytes,
                dirs);
  Print(tail);
  Print("\r\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  // Help is shown only when "/?" stands alone; next to other options the loop below treats it as
  // unknown.
  if (argc == 2 && std::strcmp(argv[1], "/?") == 0) {
    PrintLines(kUsage);
    return 0;
  }
  bool p = false, f = false, q = false, m = false;
  std::uint32_t flags = 0, detail = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Because reading stops here, "/a /x" is accepted while "/x /a" is refused.
    if (platform::EqualsNoCase(a, "/a")) {
      p = f = q = m = true;
      break;  // options after /a are not read
    }
    if (platform::EqualsNoCase(a, "/p")) p = true;
    else if (platform::EqualsNoCase(a, "/f")) f = true;
    else if (platform::EqualsNoCase(a, "/q")) q = true;
    else if (platform::EqualsNoCase(a, "/m")) m = true;
    else return Finish(kExitParameter);
  }
  // The same failure has two exit codes: with options given it counts as a parameter error,
  // without any it falls to the check below and means no installation.
  if (argc > 1 && CmdGetInstallFlags(&flags, &detail) == 0) return Finish(kExitParameter, detail);
  // The default is set before a client loses /q and /m, so "/q" alone on a client prints no
  // section and ends with 0.
  if (!p && !f && !q && !m) p = true;
  if (CmdGetInstallFlags(&flags, &detail) == 0) return Finish(kExitNoInstall, detail);
  if (flags & TVC_INSTALL_CLIENT) q = m = false;
  // The brand key wins when both flags are set; with neither there is no key to read.
  const char* key = (flags & TVC_INSTALL_BRAND_KEY)  ? common::kRegBrandKey
                    : (flags & TVC_INSTALL_TAVO_KEY) ? common::kRegProductKey
                                                     : nullptr;
  if (key == nullptr) return Finish(kExitNoInstall);
  RegKey product;
  if (DWORD rc = product.Open(platform::RegRoot::LocalMachine, key); rc != 0) return Finish(kExitNoInstall, rc);
  // Sections come in this fixed order whatever the order of the options. The first that fails ends
  // the command, and what was printed before it stays.
  if (p) ProductSection(product);
  if (q && !QueueSection(product)) return Finish(kExitNoInstall);
  if (m && !MachineSection(product)) return Finish(kExitNoInstall);
  if (f && !FileSection()) return Finish(kExitNoInstall);
  return 0;
}
