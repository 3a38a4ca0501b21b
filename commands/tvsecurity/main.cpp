// tvsecurity: shows or sets the rights of one user or group on a job
// operation server. The rights are read and changed through the client
// library, which the server answers for the authenticated caller. A change
// grants the new rights first and then withdraws only the rights that are
// no longer wanted, so a failure never leaves the name with fewer rights
// than it had or was to get; and a caller who is not an administrator
// cannot hand out a right it does not hold itself.
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "libs/TAVO/tavo.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;

const char* const kUsage[] = {
    "TAVOセキュリティ情報を表示/設定します",
    "使い方：tvsecurity [オプション] ユーザ名|グループ名 [セキュリティ種別...] ",
    "　オプション",
    "　　[/s:TAVOサーバ]　　　情報を表示/変更したいTAVOサーバ名を指定します",
    "　　[/g]           　　　グループ単位の情報を参照、設定します",
    "　ユーザ名|グループ名　表示、設定したいユーザ名またはグループ名を指定します",
    "　                     接続元サーバ名を指定したい場合は以下のように",
    "　                     指定してください",
    "　                     　接続元サーバ名\\ユーザ名|グループ名",
    "　[セキュリティ種別]    設定したいセキュリティの種別を指定します(複数可)",
    "　　　　　　　　　      省略時は情報を表示します",
    "　　ctrl　     　　　　 セキュリティ設定権",
    "　　other      　　　　 他ユーザ監視/強制終了権",
    "　　menu       　　　　 メニュー作成/更新権",
    "　　sch        　　　　 スケジュール使用権",
    "　　throw      　　　　 TavoWatch業務投入権",
    "　　use        　　　　 TAVO利用権",
    "　　none       　　　　 全権利設定なし",
};

constexpr std::uint32_t kAllRights = 0x557;
constexpr std::uint32_t kNoneBit = 0x80000000u;

struct Word {
  const char* word;
  std::uint32_t option_bits;
};
constexpr Word kWords[] = {{"CTRL", 63}, {"OTHER", 17}, {"MENU", 9},       {"SCH", 5},
                           {"THROW", 3}, {"USE", 1},    {"NONE", kNoneBit}};

std::uint32_t RightsOf(std::uint32_t option_bits) {
  if (option_bits & kNoneBit) return 0;
  std::uint32_t r = 0;
  if (option_bits & 0x20) r |= 0x100;
  if (option_bits & 0x10) r |= 0x40;
  if (option_bits & 0x08) r |= 0x10;
  if (option_bits & 0x04) r |= 0x04;
  if (option_bits & 0x02) r |= 0x400;
  if (option_bits & 0x01) r |= 0x3;
  return r;
}

struct Options {
  std::string server;
  bool group = false;
  std::string reference;  // the connecting server part of NAME
  std::string name;
  bool change = false;
  std::uint32_t option_bits = 0;
};

bool ParseCommandLine(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  bool has_server = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (o->name.empty() && !a.empty() && a[0] == '/') {
      if (platform::StartsWithNoCase(a, "/s:")) {
        if (!ReadServerOption(a, 16, &has_server, &o->server)) return false;
      } else if (platform::EqualsNoCase(a, "/g")) {
        o->group = true;
      } else {
        return false;
      }
      continue;
    }
    if (o->name.empty()) {
      if (a.size() > 255) return false;
      std::size_t bs = a.find('\\');
      std::string name = bs == std::string::npos ? a : a.substr(bs + 1);
      if (bs != std::string::npos) {
        o->reference = platform::UpperAscii(a.substr(0, bs));
        if (!IsPlainName(o->reference, 16)) return false;
      }
      if (!IsPlainName(name, 41)) return false;
      o->name = name;
      continue;
    }
    const Word* w = nullptr;
    for (const Word& x : kWords)
      if (platform::EqualsNoCase(a, x.word)) w = &x;
    if (w == nullptr) return false;
    o->option_bits |= w->option_bits;
    o->change = true;
  }
  return !o->name.empty();
}

// The caller may hand out any right only as an administrator of this
// machine (root or group tavoadm).
bool CallerIsAdministrator(const std::string& user) {
  if (::getuid() == 0) return true;
  platform::NetUser info;
  return platform::NetUserGetInfo("", user, &info) == 0 && info.administrator;
}

// False only when the machine that holds the accounts (the connecting
// server of NAME) answers that it has no such user or group; special
// names ("*Everyone") and accounts of a machine that cannot be asked
// here pass.
bool AccountExists(const Options& o) {
  if (!o.name.empty() && o.name[0] == '*') return true;
  const std::vector<std::string> own = platform::OwnMachineNames();
  bool local = platform::EqualsNoCase(o.reference, platform::ComputerName());
  for (const std::string& n : own) local = local || platform::EqualsNoCase(o.reference, n);
  if (!local) return true;
  platform::DWORD e;
  if (o.group) {
    platform::NetGroup g;
    e = platform::NetGroupGetInfo("", o.name, &g);
    return e != platform::NERR_GroupNotFound;
  }
  platform::NetUser u;
  e = platform::NetUserGetInfo("", o.name, &u);
  return e != platform::NERR_UserNotFound;
}

void ShowRights(std::uint32_t r) {
  std::string out;
  if (r & 0x100) out += "CTRL(セキュリティ設定権)\r\n";
  if (r & 0x40) out += "OTHER(他ユーザ監視/強制終了権)\r\n";
  if (r & 0x10) out += "MENU(メニュー作成/更新権)\r\n";
  if (r & 0x4) out += "SCH(スケジュール使用権)\r\n";
  if (r & 0x400) out += "THROW(TavoWatch業務投入権)\r\n";
  if (r & 0x3) out += "USE(TAVO利用権)\r\n";
  if (out.empty()) out = "NONE(利用権なし)\r\n";
  Print(out);
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc == 2 && std::strcmp(argv[1], "/?") == 0) {
    PrintLines(kUsage);
    return 0;
  }
  Options o;
  if (!ParseCommandLine(argc, argv, &o)) return Finish(kExitParameter);
  std::string default_server;
  if (!DefaultServer(&default_server)) return Finish(kExitNoInstall);
  if (o.server.empty()) o.server = default_server;
  if (o.reference.empty()) o.reference = default_server;

  std::uint32_t held = 0;
  if (std::uint32_t rc = CheckCallerRights(o.server, o.change ? kMaskChange : kMaskShow)) return Finish(rc);
  const std::string server = platform::EqualsNoCase(o.server, platform::ComputerName()) ? "." : o.server;
  const TAVO_DWORD group = o.group ? 1 : 0;

  if (o.change) {
    const std::uint32_t wanted = RightsOf(o.option_bits);
    std::string user;
    if (!CallingUser(&user)) return Finish(kExitNoRights);
    if (!CallerIsAdministrator(user)) {
      // What the caller itself holds on the server.
      if (CheckCallerRights(o.server, kAllRights, kExitNoRights, &held) != 0) return Finish(kExitNoRights);
      if ((wanted & ~held) != 0) return Finish(kExitDenied);
    }
    TAVO_LONG current = 0;
    TAVO_DWORD rc =
        TavoGetUserData(server.c_str(), o.reference.c_str(), o.name.c_str(), group, &current, nullptr, nullptr);
    if (rc != 0) return Finish(kExitNoAnswer, rc);
    const std::uint32_t old_rights = static_cast<std::uint32_t>(current) & kAllRights;
    const std::uint32_t grant = wanted & ~old_rights;
    const std::uint32_t revoke = old_rights & ~wanted;
    // Rights go only to an account that exists: kept for a name nobody
    // has, they would pass to whoever is given that name later. Removing
    // rights stays possible for an account that is gone.
    if (grant != 0 && !AccountExists(o)) {
      Print(std::string(o.group ? "グループ(" : "ユーザ(") + o.name + ")が見つかりません。\r\n");
      return Finish(kExitParameter);
    }
    if (grant != 0) {
      TAVO_LONG bits = static_cast<TAVO_LONG>(grant);
      rc = TavoSetUserData(server.c_str(), o.reference.c_str(), o.name.c_str(), group, &bits, nullptr, nullptr);
      if (rc != 0) return Finish(kExitNoAnswer, rc);
    }
    if (revoke != 0) {
      rc = TavoDelUserData(server.c_str(), o.reference.c_str(), o.name.c_str(), group, revoke, 0, 0);
      if (rc != 0) return Finish(kExitNoAnswer, rc);
    }
  }
  TAVO_LONG rights = 0;
  TAVO_DWORD rc =
      TavoGetUserData(server.c_str(), o.reference.c_str(), o.name.c_str(), group, &rights, nullptr, nullptr);
  if (rc != 0) return Finish(kExitNoAnswer, rc);
  ShowRights(static_cast<std::uint32_t>(rights));
  return 0;
}
