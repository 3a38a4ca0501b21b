// The event-log source, the move of the product's registry tree, and the
// installer's questions about the machine and the accounts.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/common/records/service_account.h"
#include "libs/tvevmsg/tvevmsg.h"
#include "libs/tvsetup/steps.h"
#include "libs/tvsetup/tvsetup.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

using namespace tvsetup;
using platform::DWORD;
using platform::RegKey;
using platform::RegRoot;

namespace {

// Sets up the event-log source, copies or moves a registry tree, and answers questions about the
// computer, the accounts and the service-account file. The exported functions return 0 for success
// and an error code or -1 otherwise, and those with a text parameter also pass a message to
// PutText. A move runs TreeCopy, which recurses through the subkeys and copies each key's values
// with ValueCopy; TreeDelete runs only after the whole copy succeeded. The helpers leave their
// error text in detail, which the exported function puts into its own message.
constexpr DWORD kMaxCopiedString = 261;

std::string ApplicationLogKey() { return std::string(platform::kEventLogKey) + "\\Application"; }

// Uses the effective user id, so under a set-user-id program it names the account whose powers
// apply. Empty means that no passwd entry was found.
std::string EffectiveUser() {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

// ValueCopy passes over values of other types, such as REG_BINARY, without an error.
bool Copied(DWORD type) {
  return type == platform::REG_SZ || type == platform::REG_EXPAND_SZ || type == platform::REG_MULTI_SZ ||
         type == platform::REG_DWORD || type == platform::REG_DWORD_BIG_ENDIAN;
}

// Stops at the first error and leaves the values copied so far in place. The error text names the
// enumeration whichever of the three calls failed.
DWORD ValueCopy(RegKey& to, const RegKey& from, std::string* detail) {
  for (DWORD i = 0;; ++i) {
    char name[513];
    // Both sizes are set anew on each pass because the calls overwrite them with the actual
    // lengths.
    DWORD name_size = sizeof name, type = 0;
    char data[kMaxCopiedString];
    DWORD data_size = sizeof data;
    DWORD e = from.EnumValue(i, name, &name_size, &type, nullptr, nullptr);
    if (e == platform::ERROR_NO_MORE_ITEMS) {
      *detail = "SUCCESS";
      return 0;
    }
    if (e == 0 && Copied(type)) {
      if (type == platform::REG_DWORD || type == platform::REG_DWORD_BIG_ENDIAN) data_size = 4;
      e = from.QueryValue(std::string_view(name, name_size), &type, data, &data_size);
      if (e == 0) e = to.SetValue(std::string_view(name, name_size), type, data, data_size);
    }
    if (e != 0) {
      *detail = Format("ERROR->RegEnumValue(): %lu", static_cast<unsigned long>(e));
      return e;
    }
  }
}

// Copies the subkeys first and the key's own values last. On an error each level replaces detail
// with its own path on the way up, so the final text names the topmost key while the code is that
// of the deepest failure.
DWORD TreeCopy(RegRoot to_root, const std::string& to_path, RegRoot from_root, const std::string& from_path,
               std::string* detail) {
  RegKey from, to;
  if (DWORD e = from.Open(from_root, from_path, platform::KEY_READ)) {
    *detail = Format("ERROR->RegOpenKeyEx(%s): %lu", from_path.c_str(), static_cast<unsigned long>(e));
    return e;
  }
  if (DWORD e = to.Create(to_root, to_path, platform::REG_OPTION_NON_VOLATILE,
                          platform::KEY_SET_VALUE | platform::KEY_CREATE_SUB_KEY)) {
    *detail = Format("ERROR->RegCreateKeyEx(%s): %lu", to_path.c_str(), static_cast<unsigned long>(e));
    return e;
  }
  // Walking by index relies on the source not changing meanwhile, so the target must not lie below
  // it. TVIST_MoveTavoReg checks this before the call.
  for (DWORD i = 0;; ++i) {
    std::string sub;
    DWORD e = from.EnumKey(i, &sub);
    if (e == platform::ERROR_NO_MORE_ITEMS) break;
    if (e == 0) e = TreeCopy(to_root, to_path + "\\" + sub, from_root, from_path + "\\" + sub, detail);
    if (e != 0) {
      *detail = Format("ERROR->RegEnumKey(%s): %lu", to_path.c_str(), static_cast<unsigned long>(e));
      return e;
    }
  }
  return ValueCopy(to, from, detail);
}

// Empties the key first, closes it, and then deletes it by name through its parent.
DWORD TreeDelete(RegRoot root, const std::string& path, std::string* detail) {
  RegKey key;
  if (DWORD e = key.Open(root, path, platform::KEY_ALL_ACCESS)) {
    *detail = "SUCCESS";
    return e;
  }
  DWORD e = key.DeleteTree("", false);
  key.Close();
  if (e == 0) {
    // "A\B\C" splits into parent "A\B" and leaf "C". A path without a backslash has the root
    // itself as its parent.
    std::size_t slash = path.rfind('\\');
    RegKey parent;
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    e = parent.Open(root, slash == std::string::npos ? "" : path.substr(0, slash), platform::KEY_ALL_ACCESS);
    if (e == 0) e = parent.DeleteKey(leaf);
  }
  if (e != 0) {
    *detail = Format("ERROR->RegEnumKeyEx(): %lu", static_cast<unsigned long>(e));
    return e;
  }
  *detail = "SUCCESS";
  return 0;
}

}  // namespace

extern "C" {

int32_t TVIST_SetTavoEventLog(const char* folder, int32_t form, char* text) {
  const std::string log = ApplicationLogKey();
  {
    RegKey app;
    if (app.Open(RegRoot::LocalMachine, log, platform::KEY_ALL_ACCESS) == 0) {
      // Removes the sources under their former names. The results are ignored, since on most
      // machines some or all of them may not exist.
      for (const char* old : {"tvopsvc", "tvplansvc", "TavoSecurity"}) app.DeleteTree(old, true);
    }
  }
  const std::string source = form == 2 ? "ORVEX/TAVO" : "TAVO";
  RegKey key;
  std::string detail;
  DWORD e = key.Create(RegRoot::LocalMachine, log + "\\" + source);
  if (e != 0) {
    detail = Format("ERROR->RegCreateKeyEx(): %lu", static_cast<unsigned long>(e));
  } else {
    std::string file = TrimFolder(folder) + "\\TVEVMSG.DLL";
    DWORD types = 7;
    // The size includes the terminating zero, as registry strings are stored with it.
    if ((e = key.SetValue("EventMessageFile", platform::REG_EXPAND_SZ, file.c_str(),
                          static_cast<DWORD>(file.size() + 1))) != 0) {
      detail = Format("ERROR->RegSetValueEx(EventMessageFile): %lu", static_cast<unsigned long>(e));
    } else if ((e = key.SetValue("TypesSupported", platform::REG_DWORD, &types, 4)) != 0) {
      detail = Format("ERROR->RegSetValueEx(TypesSupported): %lu", static_cast<unsigned long>(e));
    }
  }
  // The texts are registered only once the key and both values are in place; an earlier error goes
  // straight to the failure message.
  if (e == 0) {
    // The texts themselves: here they live in the machine's message
    // catalogue rather than in the library the value names.
    if ((e = tvevmsg::Register()) != 0) {
      detail = Format("ERROR->RegSetValueEx(EventMessageFile): %lu", static_cast<unsigned long>(e));
    }
  }
  if (e != 0) {
    PutText(text, Format("イベントログの設定に失敗しました。\n%s", detail.c_str()));
    return static_cast<int32_t>(e);
  }
  PutText(text, "イベントログにTAVOを設定しました。");
  return 0;
}

int32_t TVIST_MoveTavoReg(const char* new_key, const char* old_key, int32_t delete_old, char* text) {
  std::string to = new_key != nullptr ? new_key : "", from = old_key != nullptr ? old_key : "";
  std::string detail;
  // The old key named as the new one (in any case) is where the tree is to
  // go: nothing to copy, and deleting the old key would delete the tree.
  if (platform::EqualsNoCase(to, from)) {
    PutText(text, "TAVOレジストリをコピーしました。");
    return 0;
  }
  // A new key below the old one would be copied into itself without end.
  DWORD e = 0;
  // With "A\B" as the old key, "A\B\C" is refused but "A\BC" is accepted, because the character
  // after the common part must be a backslash. The length test comes first and keeps the index
  // within the string.
  if (to.size() > from.size() && to[from.size()] == '\\' && platform::StartsWithNoCase(to, from)) {
    e = platform::ERROR_INVALID_PARAMETER;
    detail = Format("ERROR->RegCreateKeyEx(%s): %lu", to.c_str(), static_cast<unsigned long>(e));
  } else {
    e = TreeCopy(RegRoot::LocalMachine, to, RegRoot::LocalMachine, from, &detail);
  }
  // After a failed copy the old tree is untouched, and whatever was already copied stays under the
  // new key.
  if (e != 0) {
    PutText(text, Format("TAVOレジストリの移動に失敗しました。\n%s", detail.c_str()));
    return static_cast<int32_t>(e);
  }
  // Only the value 1 deletes. If the deletion fails its error is returned although the copy is
  // complete.
  if (delete_old == 1) {
    if (DWORD e = TreeDelete(RegRoot::LocalMachine, from, &detail)) {
      PutText(text, Format("旧TAVOレジストリの削除に失敗しました。\n%s", detail.c_str()));
      return static_cast<int32_t>(e);
    }
  }
  PutText(text, "TAVOレジストリをコピーしました。");
  return 0;
}

// name must have room for 16 bytes. A longer computer name is cut there, but the message shows it
// in full.
int32_t TVIST_GetMachineName(char* name, char* text) {
  std::string computer = platform::ComputerName();
  if (computer.empty()) {
    PutText(text, Format("マシン名の取得に失敗しました。 \n%lu",
                         static_cast<unsigned long>(platform::ERROR_INVALID_FUNCTION)));
    return static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION);
  }
  if (name != nullptr) platform::CopyCut(name, 16, computer);
  PutText(text, Format("SUCCES: マシン名を取得しました。<%s> %d", computer.c_str(), 0));
  return 0;
}

// Each buffer needs 200 bytes and may be null if that part is not wanted.
int32_t TVIST_GetUserDomain(char* domain, char* account, char* text) {
  std::string user = EffectiveUser();
  if (user.empty()) {
    std::string detail =
        Format("ERROR->LookupAccountSid(): %lu", static_cast<unsigned long>(platform::ERROR_NONE_MAPPED));
    PutText(text, Format("ドメイン名の取得に失敗しました。 \n%s", detail.c_str()));
    return static_cast<int32_t>(platform::ERROR_NONE_MAPPED);
  }
  // A local account's domain is the computer.
  std::string dom = platform::ComputerName();
  if (domain != nullptr) platform::CopyCut(domain, 200, dom);
  if (account != nullptr) platform::CopyCut(account, 200, user);
  PutText(text, Format("ドメイン名,アカウント名を取得しました。<%s\\%s>", dom.c_str(), user.c_str()));
  return 0;
}

// Returns 0 if the user belongs to the group and -1 in every other case, including a failed
// lookup. A domain selects the groups known to the domain controller; without one the machine's
// local groups are asked.
int32_t TVIST_NetUserGetGroups(const char* domain, const char* user, const char* group, char* text) {
  std::string given = user != nullptr ? user : "";
  std::string name = given;
  std::size_t slash = platform::FindChar(name, '\\');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name = std::string(platform::CutToBytes(name, 256));
  std::string want = group != nullptr ? group : "";
  std::vector<std::string> groups;
  DWORD e = 0;
  if (domain != nullptr && *domain != '\0') {
    std::string dc;
    if (platform::NetGetDCName("", "", &dc) != 0) dc.clear();
    e = platform::NetUserGetGroups(dc, name, &groups);
    // A second try with the suffix ".local", for controllers whose short name gave no groups.
    if (groups.empty() && !dc.empty()) e = platform::NetUserGetGroups(dc + ".local", name, &groups);
  } else {
    e = platform::NetUserGetLocalGroups("", name, &groups);
  }
  // The 1 at the end of this message tells a failed or empty lookup from a list that merely lacks
  // the group.
  if (e != 0 || groups.empty()) {
    PutText(text, Format("%sは%sに所属していません。1", given.c_str(), want.c_str()));
    return -1;
  }
  for (const std::string& g : groups) {
    if (platform::EqualsNoCase(g, want)) {
      PutText(text, Format("%sは%sに所属しています。", given.c_str(), want.c_str()));
      return 0;
    }
  }
  PutText(text, Format("%sは%sに所属していません。", given.c_str(), want.c_str()));
  return -1;
}

// name must have room for 257 bytes. Leading backslashes are removed, so "\\DC1" is returned as
// "DC1".
int32_t TVIST_NetGetDCName(char* name, char* text) {
  std::string dc;
  DWORD e = platform::NetGetDCName("", "", &dc);
  if (e != 0) {
    PutText(text, Format("ドメインを取得できません。%ld", static_cast<long>(e)));
    return -1;
  }
  while (!dc.empty() && dc.front() == '\\') dc.erase(0, 1);
  if (name != nullptr) platform::CopyCut(name, 257, dc);
  PutText(text, Format("DCは%sです。", dc.c_str()));
  return 0;
}

// name must have room for 40 bytes; a longer name is cut to fit, but the message shows it whole.
int32_t TVIST_GetUserName(char* name, char* text) {
  std::string user = EffectiveUser();
  if (user.empty()) {
    PutText(text, "ユーザ名はGetUserNameエラーです。");
    return -1;
  }
  if (name != nullptr) platform::CopyCut(name, 40, user);
  PutText(text, Format("ユーザ名は%sです。", user.c_str()));
  return 0;
}

int32_t TVIST_GetServiceAccount_PWD(const char* path, char* account, char* password) {
  if (path == nullptr) return -1;
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. The checks below use the open
  // descriptor, so they apply to the very file that is read.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The file holds a password: only one that root wrote and nobody else
  // may change is believed.
  struct stat st;
  char buf[common::kServiceAccountFileSize] = {};
  // All conditions must hold: a regular file, owned by root, not writable by group or others, and
  // long enough to fill the buffer. A shorter file is refused, not padded with zeros.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
            ::pread(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
  ::close(fd);
  if (!ok) return -1;
  if (account != nullptr) {
    std::memcpy(account, buf, common::kServiceAccountFieldSize);
    // A field filled to its last byte has no terminator of its own, so one is forced here.
    account[common::kServiceAccountFieldSize - 1] = '\0';
  }
  if (password != nullptr) {
    // The password field follows the account field directly and is stored encoded. Each output
    // buffer must hold kServiceAccountFieldSize bytes, and either may be null.
    std::string pw = common::DecodeServiceAccountPassword(buf + common::kServiceAccountFieldSize);
    platform::CopyCut(password, common::kServiceAccountFieldSize, pw);
  }
  return 0;
}

}  // extern "C"
