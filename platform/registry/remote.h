// The registry behind a key handle, and the transport that reaches the
// registry of another machine. The local registry is one backend; hostd's
// client registers a transport whose backends carry every call to hostd
// on the target machine, which serves it from its own local backend with
// the rights of the authenticated remote user (OpenLocalRegistryAs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/registry/registry.h"

namespace platform {

// Keys are named by 64-bit ids that the backend hands out; Root gives the
// id of a root. Every operation checks the rights of the backend's user.
class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;

  virtual DWORD Root(RegRoot root, bool create, std::uint64_t* id) = 0;
  virtual DWORD OpenKey(std::uint64_t parent, std::string_view subkey, DWORD access, std::uint64_t* id) = 0;
  virtual DWORD CreateKey(std::uint64_t parent, std::string_view subkey, DWORD options, DWORD access, std::uint64_t* id,
                          DWORD* disposition) = 0;
  virtual DWORD GetValue(std::uint64_t key, std::string_view name, DWORD* type, std::string* data) = 0;
  virtual DWORD SetValue(std::uint64_t key, std::string_view name, DWORD type, std::string_view data) = 0;
  virtual DWORD ModifyValue(std::uint64_t key, std::string_view name,
                            const std::function<DWORD(bool exists, DWORD& type, std::string& data)>& change) = 0;
  virtual DWORD DeleteValue(std::uint64_t key, std::string_view name) = 0;
  virtual DWORD DeleteKey(std::uint64_t key, std::string_view subkey) = 0;
  virtual DWORD DeleteTree(std::uint64_t key, std::string_view subkey, bool missing_ok) = 0;
  virtual DWORD EnumKey(std::uint64_t key, DWORD index, std::string* name) = 0;
  virtual DWORD EnumValue(std::uint64_t key, DWORD index, std::string* name, DWORD* type, std::string* data) = 0;
  virtual DWORD QueryInfo(std::uint64_t key, RegKeyInfo* info) = 0;
  virtual DWORD Flush(std::uint64_t key) = 0;
  virtual DWORD KeyPath(std::uint64_t key, std::string* path) = 0;
  // Called when a handle on the key closes (remote backends release it).
  virtual void CloseKey(std::uint64_t key) { (void)key; }
};

// Connects to the registry of machine (a name that is not this machine's);
// returns ERROR_BAD_NETPATH when the machine cannot be reached and the
// backend otherwise.
using RemoteRegistryTransport = std::function<DWORD(const std::string& machine, std::shared_ptr<RegistryBackend>* out)>;

// Registers (or, with an empty function, removes) the transport.
void SetRemoteRegistryTransport(RemoteRegistryTransport transport);

// The local registry acting for another user, for servers that serve the
// registry to authenticated peers: rights follow uid and groups, not the
// serving process.
std::shared_ptr<RegistryBackend> OpenLocalRegistryAs(uid_t uid, const std::vector<gid_t>& groups);

}  // namespace platform
