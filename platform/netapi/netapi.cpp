/*
 * Answers questions about this machine's names, domain, users and groups from NSS, the network
 * interfaces, /etc/hosts and the environment. The Net calls share one order: a null result pointer
 * gives ERROR_INVALID_PARAMETER, then a server name that is not this machine's gives
 * ERROR_BAD_NETPATH, and only after that is the result touched. Account data is copied out of the
 * NSS buffers into PwCopy and GrCopy, and the public types are built from those copies. Walks over
 * all accounts or groups take turns on one mutex, while look-ups by exact name or id do not take
 * it.
 */
#include "platform/netapi/netapi.h"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/machine.h"
#include "platform/error/error.h"

namespace platform {

namespace {

// Changes only a to z, whatever the locale, so the bytes of a UTF-8 name outside ASCII stay as
// they are and compare exactly.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string s) {
  for (char& c : s) c = UpperAscii(c);
  return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// The first spelling added wins: after "Staff", a later "staff" is dropped. Empty names are
// skipped, so callers can pass the result of a failed GroupName directly.
void AddUnique(std::vector<std::string>* list, const std::string& name) {
  if (name.empty()) return;
  for (const auto& n : *list) {
    if (EqualNoCase(n, name)) return;
  }
  list->push_back(name);
}

DWORD CheckServer(const std::string& server) { return IsOwnMachineName(server) ? ERROR_SUCCESS : ERROR_BAD_NETPATH; }

std::string HostName() {
  // The zeroed last byte is never offered to gethostname, so the text ends in NUL even if the name
  // is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// NSS enumerations share one cursor per process: one walk at a time.
std::mutex g_nss_mu;

// The strings in a passwd point into the buffer given to the NSS call, so they are copied here to
// outlive that buffer and the next entry read into it.
struct PwCopy {
  std::string name, gecos, dir, shell;
  uid_t uid = 0;
  gid_t gid = 0;
};

PwCopy CopyOf(const passwd& pw) {
  return {pw.pw_name ? pw.pw_name : "",
          pw.pw_gecos ? pw.pw_gecos : "",
          pw.pw_dir ? pw.pw_dir : "",
          pw.pw_shell ? pw.pw_shell : "",
          pw.pw_uid,
          pw.pw_gid};
}

std::vector<PwCopy> AllUsers() {
  // The mutex is not recursive: code that holds it must not call AllUsers or AllGroups.
  std::lock_guard<std::mutex> lock(g_nss_mu);
  std::vector<PwCopy> out;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* got = nullptr;
  ::setpwent();
  for (;;) {
    int r = ::getpwent_r(&pw, buf.data(), buf.size(), &got);
    // The entry did not fit, so the buffer doubles, from 16384 to 32768 at first, and the loop
    // asks again instead of ending the list.
    if (r == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Any other error ends the walk just as the end of the list does, and the entries read so far
    // are returned.
    if (r != 0 || got == nullptr) break;
    // Several NSS sources may list the same account. The first entry wins, and names that differ
    // only in case count as one.
    bool seen = false;
    for (const auto& u : out) seen = seen || EqualNoCase(u.name, pw.pw_name);
    if (!seen) out.push_back(CopyOf(pw));
  }
  ::endpwent();
  return out;
}

struct GrCopy {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

GrCopy CopyOf(const group& gr) {
  GrCopy g{gr.gr_name ? gr.gr_name : "", gr.gr_gid, {}};
  // gr_mem is an array of pointers that ends with a null pointer.
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
  return g;
}

// Walks the groups as AllUsers walks the accounts, with the same mutex, buffer growth and
// first-entry rule.
std::vector<GrCopy> AllGroups() {
  std::lock_guard<std::mutex> lock(g_nss_mu);
  std::vector<GrCopy> out;
  std::vector<char> buf(65536);
  group gr{};
  group* got = nullptr;
  ::setgrent();
  for (;;) {
    int r = ::getgrent_r(&gr, buf.data(), buf.size(), &got);
    if (r == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || got == nullptr) break;
    bool seen = false;
    for (const auto& g : out) seen = seen || EqualNoCase(g.name, gr.gr_name);
    if (!seen) out.push_back(CopyOf(gr));
  }
  ::endgrent();
  return out;
}

bool FindUser(const std::string& name, PwCopy* out) {
  if (name.empty()) return false;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* got = nullptr;
  // The exact spelling is tried first, so "bob" finds bob even if Bob comes earlier in the list. A
  // miss, or an entry too large for this buffer, falls through to the full walk, which ignores
  // case and can grow its buffer.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &got) == 0 && got != nullptr) {
    *out = CopyOf(pw);
    return true;
  }
  for (auto& u : AllUsers()) {
    if (EqualNoCase(u.name, name)) {
      *out = std::move(u);
      return true;
    }
  }
  return false;
}

bool FindGroup(const std::string& name, GrCopy* out) {
  if (name.empty()) return false;
  std::vector<char> buf(65536);
  group gr{};
  group* got = nullptr;
  // The same two steps as in FindUser: the exact name first, then a walk without case. When both
  // miss, out is left untouched.
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &got) == 0 && got != nullptr) {
    *out = CopyOf(gr);
    return true;
  }
  for (auto& g : AllGroups()) {
    if (EqualNoCase(g.name, name)) {
      *out = std::move(g);
      return true;
    }
  }
  return false;
}

// A gid without a group entry gives an empty name, which AddUnique leaves out of the lists.
std::string GroupName(gid_t gid) {
  std::vector<char> buf(65536);
  group gr{};
  group* got = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &got) == 0 && got != nullptr) return gr.gr_name;
  return {};
}

std::vector<gid_t> GroupIds(const PwCopy& u) {
  int n = 32;
  std::vector<gid_t> ids(static_cast<size_t>(n));
  // When the array is too small, getgrouplist fails and sets n to the count it needs. For 40
  // groups the first call leaves n at 40, the array grows to 56, and the second call succeeds and
  // sets n back to 40. The extra 16 guarantee that the array grows on each retry.
  while (::getgrouplist(u.name.c_str(), u.gid, ids.data(), &n) < 0) {
    ids.resize(static_cast<size_t>(n) + 16);
    n = static_cast<int>(ids.size());
  }
  // Cuts off the unused tail, whose zeros would otherwise read as gid 0. The primary group is
  // among the ids.
  ids.resize(static_cast<size_t>(n));
  return ids;
}

bool IsLoginShell(const std::string& shell) {
  if (shell.empty()) return true;  // the system's default shell
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is kept.
  // "/usr/sbin/nologin" becomes "nologin".
  std::string base = shell.substr(shell.find_last_of('/') + 1);
  return base != "nologin" && base != "false" && base != "sync";
}

// The group whose members administer the suite, when it exists.
bool AdminGroupId(gid_t* gid) {
  // A failed look-up counts as no such group and leaves gid unset, so callers have to check the
  // result before using it.
  std::vector<char> buf(65536);
  group gr{};
  group* got = nullptr;
  if (::getgrnam_r("tavoadm", &gr, buf.data(), buf.size(), &got) != 0 || got == nullptr) return false;
  *gid = gr.gr_gid;
  return true;
}

NetUser ToNetUser(const PwCopy& u, bool have_adm, gid_t adm) {
  NetUser n;
  n.name = u.name;
  // Splits the GECOS text at its first comma: "Operator,Room 4,12,," gives the full name
  // "Operator" and the comment "Room 4,12". Without a comma the whole text is the full name and
  // the comment stays empty.
  auto comma = u.gecos.find(',');
  n.full_name = u.gecos.substr(0, comma);
  if (comma != std::string::npos) {
    std::string rest = u.gecos.substr(comma + 1);
    while (!rest.empty() && rest.back() == ',') rest.pop_back();  // empty trailing fields
    n.comment = rest;
  }
  n.home_dir = u.dir;
  n.uid = u.uid;
  n.gid = u.gid;
  n.administrator = u.uid == 0;
  // have_adm matters because adm is 0 when the group does not exist, and without the test every
  // member of group 0 would count as an administrator. The group list is fetched only when it can
  // change the answer.
  if (!n.administrator && have_adm) {
    for (gid_t g : GroupIds(u)) n.administrator = n.administrator || g == adm;
  }
  return n;
}

}  // namespace

// ------------------------------------------------------------ own names

DWORD NetServerTransportEnum(const std::string& server, std::vector<ServerTransport>* transports) {
  if (transports == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  transports->clear();
  // Addresses are compared across all sources, so one that turns up twice keeps the transport
  // label of the source added first: host, then hosts, then inet.
  std::vector<std::string> seen;
  auto add = [&](const std::string& transport, const std::string& address) {
    for (const auto& s : seen) {
      if (EqualNoCase(s, address)) return;
    }
    if (address.empty()) return;
    seen.push_back(address);
    transports->push_back({transport, address});
  };
  std::string host = HostName();
  // For "node1.lan" this is "node1", and both are added. A name without a dot gives the same text
  // twice, and the second add drops it.
  std::string short_host = host.substr(0, host.find('.'));
  add("host", short_host);
  add("host", host);

  // Interface addresses, and /etc/hosts lines that name this host or one
  // of its addresses.
  std::vector<std::pair<std::string, std::string>> addrs;  // interface, address
  ifaddrs* list = nullptr;
  // Collected before /etc/hosts is read, because the addresses decide which of its lines are ours,
  // but added after those names to keep the order of the result.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, so that test has to come before the
      // family is read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      addrs.emplace_back(i->ifa_name, text);
    }
    ::freeifaddrs(list);
  }
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address)) continue;
    std::vector<std::string> names;
    while (words >> name) names.push_back(name);
    bool ours = false;
    for (const auto& a : addrs) ours = ours || a.second == address;
    for (const auto& n : names) ours = ours || EqualNoCase(n, host) || EqualNoCase(n, short_host);
    if (!ours) continue;
    for (const auto& n : names) add("hosts", n);
  }
  for (const auto& a : addrs) add("inet:" + a.first, a.second);
  return ERROR_SUCCESS;
}

std::vector<std::string> OwnMachineNames() {
  std::vector<std::string> names;
  names.push_back(ComputerName());
  std::vector<ServerTransport> transports;
  if (NetServerTransportEnum("", &transports) == ERROR_SUCCESS) {
    for (const auto& t : transports) {
      // The cut comes before the duplicate check, so names that differ only after byte 15 become
      // one entry: "build-server-eu-01" and "build-server-eu-02" both give "build-server-eu".
      std::string n = t.address.substr(0, 15);
      while (!n.empty() && n.back() == ' ') n.pop_back();
      AddUnique(&names, n);
    }
  }
  return names;
}

// ------------------------------------------------------------ domain

std::string DomainName() {
  const char* configured = std::getenv("TAVO_DOMAIN_NAME");
  // A variable that is set but empty counts as not set.
  if (configured != nullptr && configured[0] != '\0') return Upper(configured);
  return ComputerName();
}

DWORD NetWkstaGetInfo(const std::string& server, WorkstationInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  info->platform_id = 500;
  info->computer_name = ComputerName();
  info->domain = DomainName();
  utsname u{};
  if (::uname(&u) == 0) {
    char* end = nullptr;
    // strtoul stops at the first character that is not a digit and leaves end there: for
    // "6.8.0-generic" the major version is 6, end points at the dot, and the minor version is read
    // as 8. Without a dot the minor version is 0.
    info->version_major = static_cast<DWORD>(std::strtoul(u.release, &end, 10));
    info->version_minor = (end != nullptr && *end == '.') ? static_cast<DWORD>(std::strtoul(end + 1, nullptr, 10)) : 0;
  }
  return ERROR_SUCCESS;
}

DWORD NetGetDCName(const std::string& server, const std::string& domain, std::string* controller) {
  if (controller == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  // An empty domain means this machine's own. For any other domain the caller's string stays as it
  // was.
  if (!domain.empty() && !EqualNoCase(domain, DomainName())) return NERR_DCNotFound;
  *controller = "\\\\" + ComputerName();
  return ERROR_SUCCESS;
}

DWORD NetGetAnyDCName(const std::string& server, const std::string& domain, std::string* controller) {
  return NetGetDCName(server, domain, controller);
}

// ------------------------------------------------------------ users, groups

DWORD NetUserEnum(const std::string& server, DWORD filter, std::vector<NetUser>* users) {
  if (users == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  users->clear();
  gid_t adm = 0;
  // Looked up once before the loop, so the walk does not repeat the search for each account.
  bool have_adm = AdminGroupId(&adm);
  for (const auto& u : AllUsers()) {
    // Only FILTER_NORMAL_ACCOUNT leaves accounts out; with any other value the whole list is
    // returned.
    if (filter == FILTER_NORMAL_ACCOUNT && !IsLoginShell(u.shell)) continue;
    users->push_back(ToNetUser(u, have_adm, adm));
  }
  return ERROR_SUCCESS;
}

DWORD NetUserGetInfo(const std::string& server, const std::string& user, NetUser* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  PwCopy u;
  if (!FindUser(user, &u)) return NERR_UserNotFound;
  gid_t adm = 0;
  bool have_adm = AdminGroupId(&adm);
  *info = ToNetUser(u, have_adm, adm);
  return ERROR_SUCCESS;
}

DWORD NetGroupEnum(const std::string& server, std::vector<NetGroup>* groups) {
  if (groups == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  groups->clear();
  for (const auto& g : AllGroups()) groups->push_back({g.name, g.gid});
  return ERROR_SUCCESS;
}

DWORD NetLocalGroupEnum(const std::string& server, std::vector<NetGroup>* groups) {
  return NetGroupEnum(server, groups);
}

DWORD NetGroupGetInfo(const std::string& server, const std::string& group, NetGroup* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  GrCopy g;
  if (!FindGroup(group, &g)) return NERR_GroupNotFound;
  *info = {g.name, g.gid};
  return ERROR_SUCCESS;
}

DWORD NetUserGetGroups(const std::string& server, const std::string& user, std::vector<std::string>* groups) {
  if (groups == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  PwCopy u;
  if (!FindUser(user, &u)) return NERR_UserNotFound;
  // Cleared only once the user is found, so NERR_UserNotFound leaves the caller's list as it was.
  groups->clear();
  std::vector<gid_t> ids = GroupIds(u);
  // The primary group first, then the others in the order NSS gives them.
  AddUnique(groups, GroupName(u.gid));
  // The ids contain the primary group again, and AddUnique drops that second copy.
  for (gid_t g : ids) AddUnique(groups, GroupName(g));
  return ERROR_SUCCESS;
}

DWORD NetUserGetLocalGroups(const std::string& server, const std::string& user, std::vector<std::string>* groups) {
  return NetUserGetGroups(server, user, groups);
}

DWORD NetGroupGetUsers(const std::string& server, const std::string& group, std::vector<std::string>* users) {
  if (users == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD err = CheckServer(server);
  if (err != ERROR_SUCCESS) return err;
  GrCopy g;
  if (!FindGroup(group, &g)) return NERR_GroupNotFound;
  users->clear();
  for (const auto& m : g.members) AddUnique(users, m);
  // A group entry need not list the accounts that have it as their primary group, so these are
  // found by gid. An account that is also listed by name appears once.
  for (const auto& u : AllUsers()) {
    if (u.gid == g.gid) AddUnique(users, u.name);
  }
  return ERROR_SUCCESS;
}

DWORD NetLocalGroupGetMembers(const std::string& server, const std::string& group, std::vector<std::string>* members) {
  return NetGroupGetUsers(server, group, members);
}

bool IsUserInGroup(const std::string& user, const std::string& group) {
  PwCopy u;
  GrCopy g;
  if (!FindUser(user, &u) || !FindGroup(group, &g)) return false;
  // Compares gids rather than names, and the ids include the primary group, so a user whose only
  // tie is the primary gid is a member too. An unknown user or group gives false.
  for (gid_t id : GroupIds(u)) {
    if (id == g.gid) return true;
  }
  return false;
}

}  // namespace platform
