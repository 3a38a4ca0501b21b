/*
 * Turns a command line into a filled StartupState, or into one last message that ends the start.
 * RunStartup drives the rest in a fixed order: it finds the installation folder, takes the server
 * name from the command line or TAVO.INI, reads the modes, probes the server over its client pipe,
 * then picks the client folder that fits the reported version. The state is passed by pointer from
 * step to step, and later steps read what earlier ones stored, so the order matters. Afterwards
 * IconSet and LaunchFor derive the icons and command lines from the finished state alone. A
 * failing step yields a message tag, which is looked up in one table here.
 */
#include "gui/tvlauncher/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/client_pipe.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace launcher {

namespace {

// Limits a server name from the command line, from TAVO.INI and from a server's reply. The hello's
// name fields are 16 bytes wide, so 15 characters leave room for the terminator.
constexpr std::size_t kNameMax = 15;
// The one Open result that is worth waiting on; OpenWhileBusy returns any other result at once.
constexpr DWORD kPipeBusy = 231;
// This id has two meanings, told apart by the reply's status word: zero is a first-generation
// server, anything else a refusal.
constexpr DWORD kOldServerReply = common::kClientHelloRefused;    // 0xFFFF0100
constexpr DWORD kNormalReplyAlt = common::kClientVersionRefused;  // 0xFFFF0101

// FindMessage returns the first entry whose tag matches, so tags must stay unique. Where two texts
// share a number, the suffix after the slash is in the tag only: "E027/4" still shows <E027> to
// the user.
const Message kMessages[] = {
    {"E001", "アイコンの描画に失敗しました。\n終了します。<E001>", false, MessageKind::Error, true},
    {"E002", "アプリケーション: ORVEX/TAVO のアイコンを取得できませんでした。終了します。<E002>", false,
     MessageKind::Error, true},
    {"E003", "アプリケーション: TavoDesign のアイコンを取得できませんでした。\n終了します。<E003>", false,
     MessageKind::Error, true},
    {"E004", "アプリケーション: TavoWatch のアイコンを取得できませんでした。\n終了します。<E004>", false,
     MessageKind::Error, true},
    {"E005", "アプリケーション: TavoPanel のアイコンを取得できませんでした。\n終了します。<E005>", false,
     MessageKind::Error, true},
    {"E006", "アプリケーション: TavoPlan のアイコンを取得できませんでした。\n終了します。<E006>", false,
     MessageKind::Error, true},
    {"E007", "ウィンドウの描画に失敗しました。\n終了します。<E007>", false, MessageKind::Error, true},
    {"E008",
     "ｴﾗｰが発生しました。以下の可能性があります。\n  1.初期化ﾌｧｲﾙが TAVO ｲﾝｽﾄｰﾙﾃﾞｨﾚｸﾄﾘに存在しない\n  2.初期化ﾌｧｲﾙに "
     "TAVO ｻｰﾊﾞ名が記述されていない\n  3.初期化ﾌｧｲﾙを他のｱﾌﾟﾘｹｰｼｮﾝで使用している\n終了します。<E008>",
     false, MessageKind::Error, true},
    {"E009", "テキストのサイズの取得に失敗しました。\n終了します。<E009>", false, MessageKind::Error, true},
    {"E011", "デバイスコンテキストの開放に失敗しました。\n終了します。<E011>", false, MessageKind::Error, true},
    {"E012", "デバイスコンテキストの取得に失敗しました。\n終了します。<E012>", false, MessageKind::Error, true},
    {"E014", "ブラシハンドルの取得に失敗しました。\n終了します。<E014>", false, MessageKind::Error, true},
    {"E015", "ペンのハンドルの取得に失敗しました。\n終了します。<E015>", false, MessageKind::Error, true},
    {"E016", "リージョンの取得に失敗しました。\n終了します。<E016>", false, MessageKind::Error, true},
    {"E017", "GDI オブジェクトの開放に失敗しました。\n終了します。<E017>", false, MessageKind::Error, true},
    {"E018", "GDI オブジェクトの選択に失敗しました。\n終了します。<E018>", false, MessageKind::Error, true},
    {"E019", "TAVO インストールディレクトリが見つかりません。\n起動できません。終了します。<E019>", false,
     MessageKind::Error, true},
    {"E020", "アプリケーション: TvEnv のアイコンを取得できませんでした。\n終了します。<E020>", false,
     MessageKind::Error, true},
    {"E029", "アプリケーション: tvevconsole のアイコンを取得できませんでした。\n終了します。<E029>", false,
     MessageKind::Error, true},
    {"E101", "アプリケーション: TavoDesign を起動できません。<E101>", false, MessageKind::Warning, false},
    {"E102", "アプリケーション: TavoWatch を起動できません。<E102>", false, MessageKind::Warning, false},
    {"E103", "アプリケーション: TavoPanel を起動できません。<E103>", false, MessageKind::Warning, false},
    {"E104", "アプリケーション: TavoPlan を起動できません。<E104>", false, MessageKind::Warning, false},
    {"E108", "アプリケーション: TvEnv を起動できません。<E108>", false, MessageKind::Warning, false},
    {"E109", "アプリケーション: tvevconsole を起動できません。<E109>", false, MessageKind::Warning, false},
    {"E106", "デフォルトの TAVO サーバに接続します。<E106>", false, MessageKind::Information, false},
    {"E021",
     "接続できません。\nサーバとの接続と、サーバでTAVO/TavoWatchサービスが動作していることを確認してください。<E021>",
     true, MessageKind::Error, false},
    {"E022", "サポートしていないバージョンです。<E022>", true, MessageKind::Error, false},
    {"E024", "TAVOサーバに接続できません。サポートしていません。<E024>", true, MessageKind::Error, false},
    {"E025", "Ver1.xのクライアントモジュールがインストールされていません。<E025>", true, MessageKind::Error, false},
    {"E026", "Ver2.xのクライアントモジュールがインストールされていません。<E026>", true, MessageKind::Error, false},
    {"E027", "Ver3.xのクライアントモジュールがインストールされていません。<E027>", true, MessageKind::Error, false},
    {"E027/4", "Ver4.xのクライアントモジュールがインストールされていません。<E027>", true, MessageKind::Error, false},
    {"E028", "Ver5.xのクライアントモジュールがインストールされていません。<E028>", true, MessageKind::Error, false},
    {"E029/6", "Ver6.xのクライアントモジュールがインストールされていません。<E029>", true, MessageKind::Error, false},
    {"E030", "Ver7.0のクライアントモジュールがインストールされていません。<E030>", true, MessageKind::Error, false},
    {"E031", "Ver7.1のクライアントモジュールがインストールされていません。<E031>", true, MessageKind::Error, false},
};

// The position is the icon index used by IconSet, LaunchFor and StartMessageTag. Reordering the
// entries needs the same change in those three; index 1, for example, is TavoPlan here and E104 in
// StartMessageTag.
const IconInfo kIcons[6] = {
    {"TavoWatch", "tvmonitor", 107},   {"TavoPlan", "tvplanner", 108}, {"TavoPanel", "tvpanelgui", 113},
    {"TavoDesign", "tvdesigner", 122}, {"TvEnv", "tvenv", 128},        {"tvevconsole", "tvevconsole", 132},
};

// Monotonic time, so that setting the system clock neither stretches nor cuts short the wait for a
// busy pipe.
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The search for the terminator stays within the field, because a sender may fill the whole width
// without one. A 6-byte field holding "07.20" and a zero gives 5 characters; six non-zero bytes
// give all 6.
std::string FieldText(const unsigned char* p, std::size_t width) {
  const void* nul = std::memchr(p, 0, width);
  const std::size_t n = nul ? static_cast<const unsigned char*>(nul) - p : width;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Writes at most width - 1 bytes and no terminator, so the field must already be zeroed, as it is
// in HelloRecord. The width must be at least 1, or the subtraction wraps.
void PutField(unsigned char* p, std::size_t width, const std::string& text) {
  const std::string_view cut = platform::CutToBytes(text, width - 1);
  std::memcpy(p, cut.data(), cut.size());
}

// A name a server may report for itself: a computer name, which goes on
// the GUIs' command lines; blanks, control characters and a leading
// switch character are refused.
bool UsableServerName(const std::string& name) {
  if (name.empty() || name.size() > kNameMax || name[0] == '-' || name[0] == '/') return false;
  // The bytes are compared as unsigned, so that those above 0x7F do not turn negative and count as
  // control characters.
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7F || c == '\\' || c == '"') return false;
  return true;
}

// Looks up the effective user; the name is empty when there is no entry or the lookup fails. The
// entry's strings lie in buf, so the name is copied into the result before buf goes away.
std::string CallerName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

// Success and errors other than busy return at once. The deadline is tested after an open, so even
// a limit of 0 makes one try, and the last wait can pass the limit by about one retry interval.
DWORD OpenWhileBusy(clientpipe::ReplyChannel& ch, const std::string& name, const ProbeOptions& o) {
  const long long end = NowMs() + o.busy_limit_ms;
  for (;;) {
    const DWORD e = ch.Open(name);
    if (e != kPipeBusy || NowMs() >= end) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(o.busy_retry_ms));
  }
}

// Copies a file to a name that must not exist yet; a failure is not
// reported (the start goes on).
void CopyNew(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  // O_EXCL makes the creation itself fail if another launcher has made the file since the caller
  // looked, so an existing file is never overwritten.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out >= 0) {
    char buf[8192];
    ssize_t n;
    bool ok = true;
    while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = ::write(out, buf, n) == n;
    ::close(out);
    // After a failed or short write the file is removed. Left in place it would count as present
    // at the next start and would not be copied again.
    if (!ok) ::unlink(to.c_str());
  }
  ::close(in);
}

// kAskAgain means that current_server has changed and a new hello is due; the other three values
// end the probe.
enum class Attempt { kDecided, kAskAgain, kFailed, kUnsupported };

// One channel, one hello, one reply. The kFailed returns all come before the first write to the
// state, so a failed attempt leaves it as it was.
Attempt OneAttempt(StartupState* s, const ChannelFactory& channels, const ProbeOptions& o) {
  auto ch = channels();
  if (!ch) return Attempt::kFailed;
  // The pipe's address comes from given_server even after a rename. The name a server reports goes
  // into the next hello only, so the probe keeps talking to the machine the user named.
  const bool local = platform::EqualsNoCase(s->computer, s->given_server);
  const std::string prefix = local ? "\\\\.\\pipe\\" : "\\\\" + s->given_server + "\\pipe\\";
  // The second pipe name is tried only when the first cannot be opened. Each has its own busy
  // limit, so with the defaults two busy pipes can take about 120 seconds.
  if (OpenWhileBusy(*ch, prefix + "tavoCLN", o) != 0 && OpenWhileBusy(*ch, prefix + "tavlk", o) != 0)
    return Attempt::kFailed;
  std::vector<unsigned char> rec = HelloRecord(*s);
  std::size_t got = 0;
  DWORD e = ch->Write(rec.data(), rec.size(), static_cast<DWORD>(o.reply_timeout_ms));
  if (e == 0) {
    // The same buffer takes the reply, so the hello is wiped first and none of its bytes can pass
    // for an answer.
    std::fill(rec.begin(), rec.end(), 0);
    e = ch->Read(rec.data(), rec.size(), &got, static_cast<DWORD>(o.reply_timeout_ms));
  }
  ch->Close();
  // A reply of 12 bytes still passes here, since a first-generation server sends nothing beyond
  // the header.
  if (e != 0 || got < common::kClientHeaderSize) return Attempt::kFailed;
  DWORD id = 0, status = 0;
  std::memcpy(&id, rec.data(), 4);
  std::memcpy(&status, rec.data() + 4, 4);
  if (id == kOldServerReply) {
    // A server of the first generation answers with this id and nothing
    // else; this suite's servers use it to refuse a hello, with the reason
    // in the status word, and that is no server to start GUIs for.
    if (status != 0) return Attempt::kFailed;
    s->generation = 1;
    s->server_version.clear();
    s->product_form = 0;
    return Attempt::kDecided;
  }
  if (id != common::TVLK_RECID_RSP_NAME && id != kNormalReplyAlt) return Attempt::kFailed;
  // The reply must hold every field read below.
  using HelloReply = common::TAV_CLIENT_HELLO_REPLY;
  if (got < common::kClientHeaderSize + sizeof(HelloReply)) return Attempt::kFailed;
  const unsigned char* body = rec.data() + common::kClientHeaderSize;
  const std::string version = FieldText(body + offsetof(HelloReply, Version), sizeof HelloReply::Version);
  const std::string reported = FieldText(body + offsetof(HelloReply, ServerName), sizeof HelloReply::ServerName);
  // Versions are fixed-width digits, so text order is version order: "02.05" stays below the
  // limit, "07.20" is above it. An unusable name is ignored and the reply is evaluated under the
  // present name.
  if (!s->cluster_mode && strcasecmp(version.c_str(), "02.06") >= 0 && UsableServerName(reported) &&
      !platform::EqualsNoCase(reported, s->current_server)) {
    // Version, generation and product form are not taken from this reply; they come from the
    // answer to the next hello.
    s->current_server = platform::UpperAscii(reported);
    return Attempt::kAskAgain;
  }
  // Copied bytewise because the field's place in the byte buffer need not be aligned for a DWORD.
  std::memcpy(&s->product_form, body + offsetof(HelloReply, InstallKind), 4);
  s->server_version = version;
  // Accepts "02" to "07" as lead; "08.00" ends as unsupported. The version text is then already
  // stored while the generation keeps its former value.
  if (version.size() < 2 || version[0] != '0' || version[1] < '2' || version[1] > '7') return Attempt::kUnsupported;
  s->generation = version[1] - '0';
  return Attempt::kDecided;
}

}  // namespace

// The pointer leads into the static table and stays valid for the whole run.
const Message* FindMessage(const std::string& tag) {
  for (const Message& m : kMessages)
    if (tag == m.tag) return &m;
  return nullptr;
}

const char* CaptionOf(const Message& m) { return m.caption_b ? "TAVO メッセージ" : "ORVEX/TAVO メッセージ"; }

// Listed by icon index, not by message number. An index out of range gives the message of icon 0,
// matching the fallback of IconAt.
const char* StartMessageTag(int icon) {
  static const char* const kTags[6] = {"E102", "E104", "E103", "E101", "E108", "E109"};
  return icon >= 0 && icon < 6 ? kTags[icon] : "E102";
}

std::string ParseServerArgument(const std::string& line) {
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos) return {};
  const std::size_t end = line.find(' ', i);
  const std::string token = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (!platform::EqualsNoCase(token, "-SERVER") || end == std::string::npos) return {};
  std::size_t r = line.find_first_not_of(' ', end);
  if (r == std::string::npos) return {};
  while (r < line.size() && line[r] == '\\') ++r;
  // Takes everything up to the end of the line, so a blank after the name refuses it too: "-SERVER
  // srv01 " gives an empty result. The length is tested after the backslashes are dropped, so
  // "\\srv01" counts as 5 characters.
  const std::string name = line.substr(r);
  if (name.empty() || name.find(' ') != std::string::npos || name.size() > kNameMax) return {};
  return platform::UpperAscii(name);
}

std::string ReadDefaultServer(const std::string& ini_path) {
  platform::IniFile ini;
  (void)ini.Load(ini_path);
  // A file that cannot be loaded ends in the same "NOTHING" as a missing key, and RunStartup
  // treats both as no server. The size passed includes the terminator, hence 16 for 15 characters.
  return ini.GetString("Control", "SERVER_NAME", "NOTHING", kNameMax + 1);
}

void ReadModes(const std::string& ini_path, bool* super_mode, bool* cluster_mode) {
  platform::IniFile ini;
  (void)ini.Load(ini_path);
  // Fetched without a default, so that a missing key can be told from a present one when deciding
  // below whether to write.
  const auto mode = ini.Value("CONTROL", "MODE");
  const auto quorin = ini.Value("CONTROL", "Quorin");
  const std::string m = mode ? std::string(platform::CutToBytes(*mode, 7)) : "NORMAL";
  const std::string q = quorin ? std::string(platform::CutToBytes(*quorin, 7)) : "0";
  *super_mode = platform::EqualsNoCase(m, "SUPER");
  *cluster_mode = q == "1";
  // The defaults are written back where the keys are missing (a plain
  // user who may not write the file keeps it as it is).
  if (!mode || mode->empty()) platform::WritePrivateProfileString("CONTROL", "MODE", "NORMAL", ini_path.c_str());
  // A key that is present but empty is filled as well. Each key is handled on its own, so a file
  // with only MODE gains just Quorin.
  if (!quorin || quorin->empty()) platform::WritePrivateProfileString("CONTROL", "Quorin", "0", ini_path.c_str());
}

// Every refused text yields 70. With three digits at most, the sum cannot pass 999: "120" builds
// up as 1, 12, 120.
unsigned ParseIconSpacing(const std::string& text, bool fits) {
  if (!fits || text.empty() || text.size() > 3) return 70;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 70;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool ReadIconSpacing(unsigned* pitch) {
  platform::RegKey key;
  if (key.Open(platform::RegRoot::CurrentUser, "Control Panel\\Desktop") != 0) return false;
  // Three digits and a terminator fit. A longer value such as "-1125" is reported as too long,
  // which counts as read and gives 70.
  char buffer[4] = {};
  DWORD type = 0, size = sizeof buffer;
  const DWORD e = key.QueryValue("IconSpacing", &type, buffer, &size);
  if (e == platform::ERROR_MORE_DATA) {
    *pitch = 70;  // longer than the buffer: no number
    return true;
  }
  // The caller's pitch is untouched here, which lets a desktop change that cannot be read keep the
  // old spacing.
  if (e != 0) return false;
  *pitch = ParseIconSpacing(std::string(buffer, strnlen(buffer, std::min<std::size_t>(size, 4))), true);
  return true;
}

unsigned ReadIconPitch() {
  unsigned pitch = 70;
  return ReadIconSpacing(&pitch) ? pitch : 70;
}

std::vector<unsigned char> HelloRecord(const StartupState& s) {
  // Sized like the largest reply, because OneAttempt reads the answer into this same vector. Bytes
  // that are not set below go out as zero.
  std::vector<unsigned char> rec(common::kClientReplySize, 0);
  const DWORD id = common::TVLK_RECID_COM_NAME;
  std::memcpy(rec.data(), &id, 4);
  common::TAV_CLIENT_HELLO hello{};
  // Pins the wire layout: 12 bytes up to the version, then fields of 6, 16, 41 and 16 bytes put
  // the program tag at 91. A changed record definition stops the build instead of sending shifted
  // fields.
  static_assert(common::kClientHeaderSize + offsetof(common::TAV_CLIENT_HELLO, ProgramTag) == 91);
  auto* h = reinterpret_cast<unsigned char*>(&hello);
  PutField(h + offsetof(common::TAV_CLIENT_HELLO, Version), 6, common::kClientVersion);
  PutField(h + offsetof(common::TAV_CLIENT_HELLO, ServerName), 16, s.current_server);
  PutField(h + offsetof(common::TAV_CLIENT_HELLO, UserName), 41, s.user);
  PutField(h + offsetof(common::TAV_CLIENT_HELLO, ComputerName), 16, s.computer);
  // The client identifier fills its field; it has no terminator.
  std::memcpy(h + offsetof(common::TAV_CLIENT_HELLO, ProgramTag), "TRunch", 6);
  std::memcpy(rec.data() + common::kClientHeaderSize, &hello, sizeof hello);
  return rec;
}

// When the last permitted attempt still brings a new name, the loop runs out and E021 is returned,
// with that last name left in current_server.
ProbeResult ProbeServer(StartupState* state, const ChannelFactory& channels, const ProbeOptions& options) {
  // A server that keeps reporting other names is asked a bounded number of
  // times; then it counts as not answering.
  for (int i = 0; i < options.max_attempts; ++i) {
    switch (OneAttempt(state, channels, options)) {
      case Attempt::kDecided: return {};
      case Attempt::kAskAgain: continue;
      case Attempt::kFailed: return {"E021"};
      case Attempt::kUnsupported: return {"E022"};
    }
  }
  return {"E021"};
}

// An empty folder has two meanings: with an empty tag it is the installation folder itself, with
// E022 the version is unknown. Only "07.00" and "07.10" have folders of their own in the seventh
// generation, so they are tested before the general "07"; "07.11" and "07.20" use the installation
// folder.
VersionFolder ChooseVersionFolder(int generation, const std::string& version) {
  if (generation == 1) return {"V1/", "E025"};
  const std::string lead = version.substr(0, 2);
  if (lead == "02") return {"V2/", "E026"};
  if (lead == "03") return {"V3/", "E027"};
  if (lead == "04") return {"V4/", "E027/4"};
  if (lead == "05") return {"V5/", "E028"};
  if (lead == "06") return {"V6/", "E029/6"};
  if (version == "07.00") return {"V7/", "E030"};
  if (version == "07.10") return {"V71/", "E031"};
  if (lead == "07") return {"", ""};
  return {"", "E022"};
}

std::string SetClientFolder(StartupState* s) {
  const VersionFolder v = ChooseVersionFolder(s->generation, s->server_version);
  if (v.folder.empty() && !v.missing.empty()) return v.missing;
  s->client_folder = s->install_folder;
  if (!v.folder.empty()) {
    const std::string dir = s->install_folder + v.folder;
    struct stat st;
    // Only a folder that does not exist ends the start with the version's message; any other stat
    // error lets it go on.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return v.missing;
    if (s->generation >= 2) {
      // The version's own TAVO.INI, copied once from the installation's.
      const std::string ini = dir + "TAVO.INI";
      if (::access(ini.c_str(), F_OK) != 0) CopyNew(s->install_folder + "TAVO.INI", ini);
    }
    s->client_folder += v.folder;
  }
  // Tested last, so a missing V1 folder is reported as E025 before this condition is looked at.
  if (s->generation == 1 && !s->nt) return "E024";
  return {};
}

// An index outside 0 to 5 gives icon 0, so the reference is valid for any argument.
const IconInfo& IconAt(int index) { return kIcons[index < 0 || index > 5 ? 0 : index]; }

// The values are indices into kIcons. Generation 1 gets four icons, later ones five, and
// generation 7 a sixth when the console program was found.
std::vector<int> IconSet(const StartupState& s) {
  std::vector<int> set = {0, 1, 2, 3};
  if (s.generation >= 2) set.push_back(4);
  if (s.generation == 7 && s.console_present) set.push_back(5);
  return set;
}

// The switches depend on the icon and the generation. Icon 3 gets no server name for generation 1,
// where the other icons still do.
Launch LaunchFor(int icon, const StartupState& s) {
  Launch l;
  const bool later = s.generation >= 2;
  const std::string& folder = icon == 5 ? s.console_folder : s.client_folder;
  l.program = folder + IconAt(icon).program;
  auto server = [&](const std::string& name) {
    l.args.push_back("-SERVER");
    l.args.push_back(name);
  };
  switch (icon) {
    case 3:
      if (later) server(s.current_server);
      break;
    case 5:
      // The console receives the name the user gave, not the one the server reported: with HOSTA
      // given and NODE reported it is started with "-SERVER HOSTA".
      if (!s.current_server.empty()) server(s.given_server);
      break;
    default:
      if (!s.current_server.empty()) server(s.current_server);
      if (icon == 4 && later && s.product_form == 2) l.args.push_back("-ORV");
      break;
  }
  if (s.super_mode && later) l.args.push_back("-SUPER");
  return l;
}

bool RunStartup(const std::string& command_line, const StartupHooks& hooks, StartupState* s) {
  // Returns false in every case, so a failing step can show its message and leave in one
  // statement. Without a show hook the start ends silently.
  auto end_with = [&](const char* tag) {
    if (const Message* m = FindMessage(tag); m && hooks.show) hooks.show(*m);
    return false;
  };
  // Needed before the probe, which compares it with the given server to choose between the local
  // and the remote pipe path.
  s->computer = platform::ComputerName();
  struct utsname u;
  s->nt = ::uname(&u) == 0;
  s->user = CallerName();

  char folder[261] = {};
  if (TavoGetPPRegInfoEx(0, nullptr, nullptr, nullptr, nullptr, nullptr, folder, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == 0 &&
      folder[0] != '\0') {
    s->install_folder = folder;
  } else {
    s->install_folder = platform::ProgramFolder();
    if (s->install_folder.empty()) return end_with("E019");
  }
  // Paths below are built by plain joining, so the slash must be there. The folder cannot be empty
  // at this point, which the call to back() relies on.
  if (s->install_folder.back() != '/') s->install_folder += '/';
  const std::string ini = s->install_folder + "TAVO.INI";

  s->given_server = ParseServerArgument(command_line);
  if (s->given_server.empty()) {
    // Shown before TAVO.INI is consulted, so a start without a usable default shows two messages,
    // E106 and then E008.
    if (const Message* m = FindMessage("E106"); m && hooks.show) hooks.show(*m);
    const std::string def = ReadDefaultServer(ini);
    if (def.empty() || def == "NOTHING") return end_with("E008");
    s->given_server = def;
  }
  // Must run before the probe: cluster mode decides whether a reported name may replace the given
  // one.
  ReadModes(ini, &s->super_mode, &s->cluster_mode);
  // A name from the command line is upper case already; this is for the one from TAVO.INI.
  s->given_server = platform::UpperAscii(s->given_server);
  s->current_server = s->given_server;
  s->icon_pitch = ReadIconPitch();

  char console[261] = {};
  // A missing console does not end the start. It leaves console_present false, and IconSet then
  // leaves out icon 5.
  if (TavoGetPPRegInfoEx(4, nullptr, nullptr, nullptr, nullptr, nullptr, console, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == 0 &&
      console[0] != '\0') {
    s->console_folder = console;
    if (s->console_folder.back() != '/') s->console_folder += '/';
    s->console_present = ::access((s->console_folder + "tvevconsole").c_str(), F_OK) == 0;
  }
  if (const ProbeResult r = ProbeServer(s, hooks.channels, hooks.probe); !r.message.empty())
    return end_with(r.message.c_str());
  if (const std::string m = SetClientFolder(s); !m.empty()) return end_with(m.c_str());
  return true;
}

}  // namespace launcher
