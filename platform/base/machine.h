// Where this machine's state lives: the machine root holds the registry, the
// event log, the pipes and mailslots under run/ and names the shared-memory
// namespace. One root per machine; tests give each test its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

// TAVO_MACHINE_ROOT, else /var/lib/tavo. Read on every call so that tests
// may switch roots; callers that need speed keep the result.
std::string MachineRoot();

// <root>/run, created on demand by the facilities that put files there.
std::string MachineRunDir();

// A short tag unique to the machine root, used to name shared-memory
// objects so that two roots on one host never see each other's objects.
std::string MachineNamespaceTag();

// True for the service account's users: root, and the account named by
// TAVO_HOSTD_USER when it is set. Their processes trust only files and
// objects these users made.
bool IsServiceAccount(uid_t uid);

// Creates a folder and its parents (mode 0755 unless given); true when it
// exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// Makes `folder` (and its parents) for sockets that every local user must
// reach: a folder this process owns gets read and search rights for all,
// whatever the umask; writing stays with its owner so no user can put a
// socket in another's name. Root takes a folder someone else made back.
bool MakeSocketFolder(const std::string& folder);

// This machine's computer name: TAVO_COMPUTER_NAME when set (read at every
// call), else the host name without its domain, upper-cased and cut to 15
// characters. The host name is the one the process first found: a rename
// is seen by the programs started after it (and by a child made by fork).
std::string ComputerName();

// True for the names that mean this machine when a path or a request names
// a host: "", ".", "localhost", the computer name and the host name (ASCII
// case ignored), loopback addresses and the addresses of this machine's
// interfaces.
bool IsOwnMachineName(const std::string& name);

// True for an address of 127.0.0.0/8 (network order).
bool IsLoopbackAddress(std::uint32_t address_be);

// True for a loopback address and the addresses of this machine's
// interfaces (network order).
bool IsOwnAddress(std::uint32_t address_be);

}  // namespace platform
