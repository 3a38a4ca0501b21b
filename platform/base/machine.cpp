#include "platform/base/machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/base/passwd_names.h"

namespace platform {

std::string MachineRoot() {
  const char* root = std::getenv("TAVO_MACHINE_ROOT");
  if (root != nullptr && root[0] != '\0') {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }
  return "/var/lib/tavo";
}

std::string MachineRunDir() { return MachineRoot() + "/run"; }

std::string MachineNamespaceTag() {
  // FNV-1a of the root path, as 16 hex digits: stable across processes.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : MachineRoot()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* kHex = "0123456789abcdef";
  std::string tag(16, '0');
  for (int i = 15; i >= 0; --i) {
    tag[i] = kHex[h & 0xF];
    h >>= 4;
  }
  return tag;
}

bool IsServiceAccount(uid_t uid) {
  if (uid == 0) return true;
  const char* account = std::getenv("TAVO_HOSTD_USER");
  if (account == nullptr || account[0] == '\0') return false;
  // Asked at every local connection and pipe: the passwd file's answer is
  // kept while it stays the same file.
  uid_t found = 0;
  return UidOfName(account, &found) && found == uid;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), mode)) return false;
  }
  if (::mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeSocketFolder(const std::string& folder) {
  if (!MakeDirs(folder, 0755)) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  uid_t me = ::geteuid();
  if (me == 0) {
    // Only the service may make names here: a folder someone else owns or
    // may write to would let a plain user serve a name first. Root takes
    // it back (a plain user's socket left in it is replaced at bind).
    if (st.st_uid != 0 && ::lchown(folder.c_str(), 0, static_cast<gid_t>(-1)) != 0) return false;
    if ((st.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0) return false;
  } else if (st.st_uid == me && (st.st_mode & 0755) != 0755) {
    ::chmod(folder.c_str(), (st.st_mode & 07777) | 0755);
  }
  return true;
}

namespace {
std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The host name as this process first found it. The computer name is the
// one the machine had when the program started, as the system call this
// stands in for answers it (a rename takes effect at the next start), so it
// is asked of the kernel once, not at every job. A child made by fork asks
// again: it may have entered a namespace of its own.
struct HostNameCache {
  std::mutex mu;  // the first look
  // Set once `name` holds the look, which then stays (a fork's child
  // looks anew).
  std::atomic<bool> known{false};
  std::string name;
};

HostNameCache& Hosts() {
  static HostNameCache* cache = [] {
    auto* c = new HostNameCache();
    ::pthread_atfork([] { Hosts().mu.lock(); }, [] { Hosts().mu.unlock(); },
                     [] {
                       Hosts().known.store(false);
                       Hosts().mu.unlock();
                     });
    return c;
  }();
  return *cache;
}

std::string HostName() {
  HostNameCache& c = Hosts();
  if (c.known.load(std::memory_order_acquire)) return c.name;
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.known.load(std::memory_order_relaxed)) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};  // asked again next time
    c.name = buf;
    c.known.store(true, std::memory_order_release);
  }
  return c.name;
}
}  // namespace

std::string ComputerName() {
  const char* configured = std::getenv("TAVO_COMPUTER_NAME");
  if (configured != nullptr && configured[0] != '\0') return UpperAscii(configured);
  std::string host = HostName();
  auto dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  host = UpperAscii(host);
  if (host.size() > 15) host.resize(15);
  return host;
}

namespace {

// Whether an IPv4 address (network order) is one of this machine's
// interfaces; loopback interfaces count only when `loopback`.
bool IsInterfaceAddress(std::uint32_t address_be, bool loopback) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!loopback && (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    own = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address_be;
  }
  ::freeifaddrs(list);
  return own;
}

// The IPv4 addresses the machine's hosts table (<machine root>/hosts)
// gives a name, compared without ASCII case.
std::vector<std::uint32_t> HostsTableAddresses(const std::string& upper_name) {
  std::vector<std::uint32_t> out;
  std::ifstream in(MachineRoot() + "/hosts");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, alias;
    in_addr a{};
    if (!(words >> address) || ::inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    while (words >> alias)
      if (UpperAscii(alias) == upper_name) out.push_back(a.s_addr);
  }
  return out;
}

}  // namespace

bool IsOwnMachineName(const std::string& name) {
  std::string n = UpperAscii(name);
  while (n.size() > 2 && n.compare(0, 2, "\\\\") == 0) n.erase(0, 2);
  if (n.empty() || n == "." || n == "LOCALHOST") return true;
  if (n == ComputerName()) return true;
  std::string host = UpperAscii(HostName());
  if (n == host) return true;
  auto dot = host.find('.');
  if (dot != std::string::npos && n == host.substr(0, dot)) return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, name.c_str(), &addr) == 1) return IsOwnAddress(addr.s_addr);
  // A name the machine's hosts table gives an address of one of this
  // machine's own (non-loopback) interfaces is this machine's too: the
  // cluster's virtual server, whose address lives on the active node.
  for (std::uint32_t a : HostsTableAddresses(n))
    if (IsInterfaceAddress(a, false)) return true;
  return false;
}

bool IsLoopbackAddress(std::uint32_t address_be) { return (ntohl(address_be) >> 24) == 127; }

bool IsOwnAddress(std::uint32_t address_be) {
  if (IsLoopbackAddress(address_be)) return true;
  return IsInterfaceAddress(address_be, true);
}

}  // namespace platform
