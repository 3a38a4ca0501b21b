// Network management of this machine: its own names and transports, the
// domain it belongs to, users and groups (through NSS), and the share
// table with the conversion between local paths and \\HOST\share paths.
//
// A server argument names the machine asked: "" or any of this machine's
// own names (IsOwnMachineName, with or without leading "\\") is answered
// here; any other name gives ERROR_BAD_NETPATH.
//
// Account names compare without ASCII case: a look-up finds the account
// whatever the case of the name given, and answers its stored name.
// This machine is its own domain: the domain name is TAVO_DOMAIN_NAME when
// set, else the computer name, and this machine is its controller.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace platform {

// ------------------------------------------------------------ own names

struct ServerTransport {
  std::string transport;  // where the name comes from: "host", "hosts", "inet:<interface>"
  std::string address;    // the name or IPv4 address the machine answers to
};

// The host name (without domain, then in full when it has one), the
// names that /etc/hosts gives this host, and the IPv4 addresses of the
// interfaces that are up, loopback excepted. No duplicates (ASCII case
// ignored).
DWORD NetServerTransportEnum(const std::string& server, std::vector<ServerTransport>* transports);

// The computer name first, then every transport address cut to 15 bytes
// with trailing blanks removed, without duplicates (ASCII case ignored).
std::vector<std::string> OwnMachineNames();

// ------------------------------------------------------------ domain

std::string DomainName();

struct WorkstationInfo {
  DWORD platform_id = 500;
  std::string computer_name;
  std::string domain;  // LAN group
  DWORD version_major = 0;
  DWORD version_minor = 0;
};
DWORD NetWkstaGetInfo(const std::string& server, WorkstationInfo* info);

// The controller of domain ("" = the server's own domain) as "\\NAME";
// NERR_DCNotFound for any other domain.
DWORD NetGetDCName(const std::string& server, const std::string& domain, std::string* controller);
DWORD NetGetAnyDCName(const std::string& server, const std::string& domain, std::string* controller);

// ------------------------------------------------------------ users, groups

struct NetUser {
  std::string name;
  std::string full_name;  // first field of the account's comment field (GECOS)
  std::string comment;    // the rest of it
  std::string home_dir;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool administrator = false;  // root or a member of group tavoadm
};

struct NetGroup {
  std::string name;
  std::uint32_t gid = 0;
};

// Enumeration filters.
inline constexpr DWORD FILTER_ALL_ACCOUNTS = 0;
// Accounts that can log on: every account but those whose shell is
// nologin, false or sync. root is one.
inline constexpr DWORD FILTER_NORMAL_ACCOUNT = 2;

DWORD NetUserEnum(const std::string& server, DWORD filter, std::vector<NetUser>* users);
DWORD NetUserGetInfo(const std::string& server, const std::string& user, NetUser* info);
// Groups (global and local are the same groups here).
DWORD NetGroupEnum(const std::string& server, std::vector<NetGroup>* groups);
DWORD NetLocalGroupEnum(const std::string& server, std::vector<NetGroup>* groups);
DWORD NetGroupGetInfo(const std::string& server, const std::string& group, NetGroup* info);
// The groups of a user, its primary group first. NERR_UserNotFound.
DWORD NetUserGetGroups(const std::string& server, const std::string& user, std::vector<std::string>* groups);
DWORD NetUserGetLocalGroups(const std::string& server, const std::string& user, std::vector<std::string>* groups);
// The members of a group: listed members and accounts whose primary group
// it is. NERR_GroupNotFound.
DWORD NetGroupGetUsers(const std::string& server, const std::string& group, std::vector<std::string>* users);
DWORD NetLocalGroupGetMembers(const std::string& server, const std::string& group, std::vector<std::string>* members);
// True when user is a member of group (both names without ASCII case).
bool IsUserInGroup(const std::string& user, const std::string& group);

// ------------------------------------------------------------ shares

// The registry key of the share table under HKEY_LOCAL_MACHINE.
inline constexpr const char* kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";

inline constexpr DWORD STYPE_DISKTREE = 0;

struct ShareInfo {
  std::string name;
  std::string path;  // local folder
  std::string remark;
  DWORD type = STYPE_DISKTREE;
  DWORD max_uses = 0xFFFFFFFFu;
  DWORD permissions = 0;
};

// One share value as the table stores it: the share name and its
// MULTI_SZ data ("key=value" texts each ending in NUL, one more NUL at
// the end), with "Path=" never the first text.
std::string EncodeShareValue(const ShareInfo& share);
// false when the data holds no "Path=" entry.
bool DecodeShareValue(const std::string& name, const std::string& data, ShareInfo* share);

// Where the share values live. The registry is the machine's store
// (RegistryShareStore); tests may give another.
class ShareStore {
 public:
  virtual ~ShareStore() = default;
  // Values in the store's order; ERROR_SUCCESS also when there are none
  // or the key is missing.
  virtual DWORD List(std::vector<std::pair<std::string, std::string>>* values) = 0;
  // 2 when missing.
  virtual DWORD Get(const std::string& name, std::string* data) = 0;
  virtual DWORD Put(const std::string& name, const std::string& data) = 0;
  virtual DWORD Remove(const std::string& name) = 0;
};

// A store that keeps values in memory, in insertion order, names without
// ASCII case.
std::unique_ptr<ShareStore> MemoryShareStore();

// The machine's share table: the values of kSharesKey in the registry of
// HKEY_LOCAL_MACHINE. Reading needs no right; changing it needs an
// administrator (the registry's rule), else ERROR_ACCESS_DENIED.
std::unique_ptr<ShareStore> RegistryShareStore();

// The hidden share of a drive ("C$", any case): C is the root folder of
// this machine, other letters lead where the drive table says. false for
// any other name. Only administrators reach these shares.
bool AdminShareFolder(std::string_view share, std::string* folder);

// Makes platform/path resolve \\HOST\share paths of this machine through
// the registry's share table, and the hidden drive shares for a process
// of an administrator (ERROR_BAD_NETPATH for another host,
// ERROR_BAD_NET_NAME for an unknown share).
void InstallShareResolver();

// NERR_DuplicateShare, NERR_UnknownDevDir (no such folder),
// ERROR_INVALID_PARAMETER (empty name or one with '\', '/' or a control
// character; a relative path).
DWORD NetShareAdd(ShareStore& store, const std::string& server, const ShareInfo& share);
DWORD NetShareDel(ShareStore& store, const std::string& server, const std::string& name);
DWORD NetShareEnum(ShareStore& store, const std::string& server, std::vector<ShareInfo>* shares);
DWORD NetShareGetInfo(ShareStore& store, const std::string& server, const std::string& name, ShareInfo* share);

// \\HOST\share[\rest] to a local path when HOST is this machine: the
// share's folder followed by the rest, '\' turned into '/'. Separators may
// be '\' or '/'. false when the host is not this machine, no share of that
// name exists (ASCII case ignored), or the rest would climb out of the
// share's folder with "..".
bool ShareToLocalPath(ShareStore& store, const std::string& unc, std::string* local);

// A local path to \\COMPUTER\share\rest through the share whose folder
// covers the path's folder (the longest; the first of equal length). A
// path ending in '/' is a folder and its result ends in '\'. false when no
// share covers it.
bool LocalPathToShare(ShareStore& store, const std::string& local, std::string* unc);

// The same on the machine's share table.
DWORD NetShareAdd(const std::string& server, const ShareInfo& share);
DWORD NetShareDel(const std::string& server, const std::string& name);
DWORD NetShareEnum(const std::string& server, std::vector<ShareInfo>* shares);
DWORD NetShareGetInfo(const std::string& server, const std::string& name, ShareInfo* share);
bool ShareToLocalPath(const std::string& unc, std::string* local);
bool LocalPathToShare(const std::string& local, std::string* unc);

}  // namespace platform
