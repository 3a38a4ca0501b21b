// The machine's registry: a tree of keys with typed values, kept in
// <machine root>/registry.db and shared by every process of the machine.
//
// - Roots: HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER (the key
//   HKEY_USERS\<user name> of the calling process's effective user) and
//   HKEY_PERFORMANCE_DATA, whose values come from a provider that another
//   component registers (SetPerformanceDataProvider).
// - Key and value names compare without ASCII case (CP932 trail bytes are
//   never folded) and keep the case they were created with; a key name may
//   hold any byte but '\', which separates the names of a path.
// - Values are stored byte for byte as given, with their type.
// - Subkeys and values enumerate by index in the order they were created;
//   changing a value keeps its place.
// - Rights: administrators (root, members of group tavoadm, the owner of the
//   machine root) may write; everybody may read, except keys created with
//   REG_OPTION_RESTRICTED and everything below them, which only
//   administrators may open. Refusals give ERROR_ACCESS_DENIED.
// - A damaged registry.db gives ERROR_REGISTRY_CORRUPT, with a message that
//   names the file on standard error and in syslog.
// Results are Win32 error numbers; the key handle closes itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace platform {

enum class RegRoot : DWORD {
  LocalMachine,     // HKEY_LOCAL_MACHINE
  Users,            // HKEY_USERS
  CurrentUser,      // HKEY_CURRENT_USER
  PerformanceData,  // HKEY_PERFORMANCE_DATA
};

// Value types (the numbers are part of stored data and of the wire).
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access wanted when a key is opened or created.
inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr DWORD KEY_NOTIFY = 0x0010;
inline constexpr DWORD KEY_READ = 0x20019;
inline constexpr DWORD KEY_WRITE = 0x20006;
inline constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

// Options of RegKey::Create. REG_OPTION_RESTRICTED makes the key and every
// key below it readable by administrators only (settings that hold
// passwords and the like); giving it for an existing key restricts it.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0000;
inline constexpr DWORD REG_OPTION_RESTRICTED = 0x00010000;

// Dispositions of RegKey::Create.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Largest names: key names 255 bytes, value names 16383 bytes.
inline constexpr DWORD kMaxKeyNameLength = 255;
inline constexpr DWORD kMaxValueNameLength = 16383;

// What RegKey::QueryInfo reports. Lengths are bytes without a terminator.
struct RegKeyInfo {
  DWORD subkeys = 0;
  DWORD max_subkey_length = 0;
  DWORD values = 0;
  DWORD max_value_name_length = 0;
  DWORD max_value_data_length = 0;
  std::int64_t last_write_time = 0;  // seconds since 1970-01-01 UTC
  bool restricted = false;
};

class RegistryBackend;

class RegKey {
 public:
  RegKey();
  ~RegKey();
  RegKey(RegKey&&) noexcept;
  RegKey& operator=(RegKey&&) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  bool valid() const { return backend_ != nullptr; }
  void Close();

  // Opens root\subkey (subkey "" opens the root itself). 2 when a key of
  // the path is missing; 5 for a restricted key, or write access, asked by
  // a non-administrator.
  [[nodiscard]] DWORD Open(RegRoot root, std::string_view subkey, DWORD access = KEY_READ);
  [[nodiscard]] DWORD Open(const RegKey& parent, std::string_view subkey, DWORD access = KEY_READ);

  // Opens root\subkey, creating the missing keys of the path. Creating
  // needs an administrator; an existing key opens for read access for
  // everybody. disposition may be null.
  [[nodiscard]] DWORD Create(RegRoot root, std::string_view subkey, DWORD options = REG_OPTION_NON_VOLATILE,
                             DWORD access = KEY_ALL_ACCESS, DWORD* disposition = nullptr);
  [[nodiscard]] DWORD Create(const RegKey& parent, std::string_view subkey, DWORD options = REG_OPTION_NON_VOLATILE,
                             DWORD access = KEY_ALL_ACCESS, DWORD* disposition = nullptr);

  // Reads a value as the system does: type may be null; with data null
  // *size receives the data length; with *size too small the result is
  // ERROR_MORE_DATA and *size the length needed. 2 when there is no value.
  [[nodiscard]] DWORD QueryValue(std::string_view name, DWORD* type, void* data, DWORD* size) const;
  // Reads a whole value.
  [[nodiscard]] DWORD QueryValue(std::string_view name, DWORD* type, std::string* data) const;

  [[nodiscard]] DWORD SetValue(std::string_view name, DWORD type, const void* data, DWORD size);
  DWORD DeleteValue(std::string_view name);

  // Deletes subkey (and its values); ERROR_ACCESS_DENIED while it has
  // subkeys, 2 when it is missing.
  DWORD DeleteKey(std::string_view subkey);
  // Deletes subkey with everything below it; subkey "" deletes this key's
  // subkeys and values but keeps the key. With missing_ok a missing key
  // counts as success.
  DWORD DeleteTree(std::string_view subkey, bool missing_ok = false);

  // Subkey and value names by index in creation order; ERROR_NO_MORE_ITEMS
  // past the end. Buffers as the system's enumeration: *name_size is the
  // buffer size in bytes with room for the terminator; on success it
  // becomes the name's length without it; with ERROR_MORE_DATA it becomes
  // the size needed with the terminator. data/data_size as QueryValue.
  [[nodiscard]] DWORD EnumKey(DWORD index, char* name, DWORD* name_size) const;
  [[nodiscard]] DWORD EnumValue(DWORD index, char* name, DWORD* name_size, DWORD* type, void* data,
                                DWORD* data_size) const;
  [[nodiscard]] DWORD EnumKey(DWORD index, std::string* name) const;
  [[nodiscard]] DWORD EnumValue(DWORD index, std::string* name, DWORD* type, std::string* data) const;

  [[nodiscard]] DWORD QueryInfo(RegKeyInfo* info) const;
  // Every change is on disk when its call returns; Flush only checks the key.
  [[nodiscard]] DWORD Flush();

  // Reads the value, lets change decide the new one and writes it, all in
  // one transaction that no other process can interleave with. change gets
  // exists, type and data (REG_NONE and "" when missing) and returns
  // ERROR_SUCCESS to store type/data, or an error to leave the value alone
  // (that error is the result). It may run more than once.
  [[nodiscard]] DWORD ModifyValue(std::string_view name,
                                  const std::function<DWORD(bool exists, DWORD& type, std::string& data)>& change);

  // Typed helpers. GetString accepts REG_SZ and REG_EXPAND_SZ (anything
  // else is ERROR_INVALID_DATA) and drops the terminator; GetDword accepts
  // a 4-byte REG_DWORD (or REG_BINARY of 4 bytes).
  [[nodiscard]] DWORD GetString(std::string_view name, std::string* out) const;
  [[nodiscard]] DWORD GetDword(std::string_view name, DWORD* out) const;
  [[nodiscard]] DWORD GetMultiString(std::string_view name, std::vector<std::string>* out) const;
  [[nodiscard]] DWORD SetString(std::string_view name, std::string_view text, DWORD type = REG_SZ);
  [[nodiscard]] DWORD SetDword(std::string_view name, DWORD value);
  [[nodiscard]] DWORD SetMultiString(std::string_view name, const std::vector<std::string>& items);

  // For the remote transport and hostd.
  RegKey(std::shared_ptr<RegistryBackend> backend, std::uint64_t id, DWORD access);
  const std::shared_ptr<RegistryBackend>& backend() const { return backend_; }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<RegistryBackend> backend_;
  std::uint64_t id_ = 0;
  DWORD access_ = 0;
};

// Opens a root of the registry of machine ("" or one of this machine's
// names: the local registry; "\\" before the name is allowed). Other
// machines go through the remote transport (remote.h); without one the
// result is ERROR_BAD_NETPATH.
[[nodiscard]] DWORD ConnectRegistry(std::string_view machine, RegRoot root, RegKey* out);

// Values of HKEY_PERFORMANCE_DATA: the provider fills data for a value name
// ("Global", "Counter 009", counter indexes...) and returns a Win32 error.
using PerformanceDataProvider = std::function<DWORD(std::string_view name, std::string* data)>;
void SetPerformanceDataProvider(PerformanceDataProvider provider);

// Runs fn with every change this thread makes to the local registry in one
// transaction: they are committed together when fn returns ERROR_SUCCESS
// and none of them stays when it returns an error (which is the result).
// Each call inside still gives its own result (a refused call changes
// nothing and fn may go on). Other threads and processes wait for the
// registry meanwhile, so fn does registry work only; it may run more than
// once (a store busy at the commit is retried whole). A transaction inside
// another is part of it; keys of other machines are not.
[[nodiscard]] DWORD RegistryTransaction(const std::function<DWORD()>& fn);

// Runs fn with every read this thread makes of the local registry in one
// read transaction: what fn reads is one state of the registry, and the
// files are locked and checked for an unfinished write once instead of at
// every read. Writers wait meanwhile, so fn only reads, and quickly; it may
// run more than once (a store busy meanwhile is read again whole). Gives
// fn's result, or the store's failure when the reads could not be made.
// Inside a transaction it is part of that one.
[[nodiscard]] DWORD RegistryRead(const std::function<DWORD()>& fn);

// A stamp of the local registry's state as this caller reads it: it is
// another whenever a write was committed since (or the machine root is
// another). A reader that keeps values takes the stamp before it reads
// them and reads them again once the stamp differs. Empty when it cannot
// be told (no store, inside a transaction or read scope): nothing kept may
// then be taken as current.
std::string RegistryStamp();

// RegistryStamp that can also be told inside a read scope (RegistryRead):
// there, the stamp of the state the scope reads, equal to what
// RegistryStamp gives outside for that state. A reader keeps a value read
// in the scope under the stamp taken before the read, as outside. Empty
// inside a transaction or where RegistryStamp is.
std::string RegistryStateStamp();

// RegistryStamp of the keys alone: which keys exist, which are restricted,
// and the values of keys that are not restricted (all of them kept in
// registry.db). A reader that keeps only such things (whether a switch key
// exists, say) keeps them under this stamp, which looks at one file where
// RegistryStamp looks at both once the restricted file is open. Never
// equal to a RegistryStamp. Empty where RegistryStamp is.
std::string RegistryKeysStamp();

// Within a scope of this class, this thread's RegistryStamp and
// RegistryKeysStamp (and RegistryStateStamp outside a read scope) look at
// the files once: the first call takes the stamp, later calls give it
// again, so that the kept settings of one request or one job start cost one
// look instead of one each. The look is taken at the first call, not when
// the scope begins (a scope may begin before a wait for a request). What
// it took is forgotten when the outermost scope ends, when this thread
// writes the registry (the next call looks again and sees the write), and
// a second after it was taken (a long request still sees a change within
// about that). A scope covers the work of one request or one start, spans
// no change of the thread's user, and holds no lock.
class RegistryStampScope {
 public:
  RegistryStampScope();
  ~RegistryStampScope();
  RegistryStampScope(const RegistryStampScope&) = delete;
  RegistryStampScope& operator=(const RegistryStampScope&) = delete;
};

// Called once at the start of a program that reads the registry and
// writes it rarely if ever (a command that submits a job and waits):
// an administrator's process then reads registry.db itself read-only, with
// no journal, copy or page-check upkeep at the open (the writers and the
// services check the files at theirs; a damaged page that a read meets is
// reported as ever). The first write, or an open that meets anything out
// of the ordinary (a missing file, a journal to roll back), goes the
// writer's way. A program with threads calls it before any of them uses
// the registry.
void RegistryReadMostly();

// Closes the connections this process keeps open to the registry files
// (the next call opens them again). A library that is loaded and unloaded
// again calls it as it goes, so that its own copy of this code leaves no
// connection or descriptor behind.
void ReleaseRegistryConnections();

// The text of the last failure of this thread's registry calls when it says
// more than the number (names the file for a damaged or unreadable store);
// "" otherwise.
std::string RegistryLastMessage();

// The path of a key as "HKEY_LOCAL_MACHINE\SOFTWARE\..." (for tools and
// messages); "" for an invalid key.
std::string RegKeyPath(const RegKey& key);

// Root names as the tools write them: "HKEY_LOCAL_MACHINE" or "HKLM",
// "HKEY_USERS"/"HKU", "HKEY_CURRENT_USER"/"HKCU",
// "HKEY_PERFORMANCE_DATA"; ASCII case ignored. Splits "ROOT\rest".
bool ParseRegPath(std::string_view path, RegRoot* root, std::string* subkey);

}  // namespace platform
