// Inside the rights library: process-wide state, the store's primitives and
// the audit events.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"
#include "platform/registry/registry.h"

namespace tvsec {

using platform::DWORD;
using platform::RegKey;

inline constexpr char kServerObject[] = "\"SYSTEM";
inline constexpr char kSuccessAudit[] = "\"SuccessAudit";
inline constexpr char kFailureAudit[] = "\"FailureAudit";
inline constexpr char kEveryone[] = "*Everyone";
inline constexpr char kV1Root[] = "SYSTEM\\CurrentControlSet\\Services\\tvopsvc\\TavSecurity";
inline constexpr char kDMUsers[] = "SOFTWARE\\Halvik\\ORTV\\DM\\DMLaunch\\Users";
inline constexpr char kDMGroups[] = "SOFTWARE\\Halvik\\ORTV\\DM\\DMLaunch\\Groups";

std::string RootPath();  // set by the unlock; the default root before it
DWORD Mode();

// "\\name" unless it has the two backslashes already; "" stays "".
std::string Slashed(const std::string& s);
std::string Unslashed(const std::string& s);
// Domain key names as writers store them: single-byte letters upper-cased.
std::string UpperDomain(const std::string& s);
// Names used as key names may not hold '\' (it would lead to other keys).
bool GoodKeyName(const std::string& s);

// The rights word of one entry; 0 for anything missing, unreadable or not a
// 4-byte REG_DWORD.
std::uint32_t ReadRightsEntry(const RegKey& hklm, bool queue, bool group, const std::string& queue_name,
                              const std::string& domain, const std::string& name);
// The old store's rights of an account; false when its listing failed.
bool ReadRights1(const RegKey& hklm, const std::string& name, std::uint32_t* rights);
bool EnsureRightsRoot(const RegKey& hklm, const std::string& root);
bool FindDomainController(const std::string& server, std::string* controller);
bool UserExists(const std::string& server, const std::string& name);

// The local HKEY_LOCAL_MACHINE, or that of server.
DWORD LocalMachine(RegKey* out);
DWORD ConnectServer(const std::string& server, RegKey* out);

// Changes of one entry as one atomic read-modify-write; events as the
// grant and removal rules say. domain_text: the second string of the events.
bool GrantRights(const RegKey& hklm, bool queue, bool group, const std::string& queue_name, const std::string& domain,
                 const std::string& name, std::uint32_t rights, const std::string& domain_text);
bool RevokeRights(const RegKey& hklm, bool queue, bool group, const std::string& queue_name, const std::string& domain,
                  const std::string& name, std::uint32_t rights, const std::string& domain_text);

// Audit.
inline constexpr platform::WORD kAuditSuccess = 8;
inline constexpr platform::WORD kAuditFailure = 16;
// Whether the audit switch of the type is on in this machine's registry.
bool LocalAuditSwitchOn(platform::WORD type);
void ReportRightsAudit(const RegKey* hklm, const std::string& server_text, bool group, const std::string& name,
                       const char* queue, platform::WORD type, DWORD base, std::uint32_t rights, int operation);
void WriteAuditEvent(const RegKey* hklm, platform::WORD type, DWORD id, const std::string& server_text, bool group,
                     const std::string& name, const char* queue, bool always = false);

// The account that runs this process (its real user), "" when unknown.
std::string CallingAccount();
// True for root and the account configured as the suite's service account
// (REG_SZ "ServiceAccount" of <root>\Parameters).
bool IsServiceAccountName(const std::string& name);

}  // namespace tvsec
