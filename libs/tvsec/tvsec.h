// The rights library: the rights store of users and groups on the server
// and on each job queue (registry, below <product key>\TavSecurity), the
// rights check with its audit events, the administration of the store,
// the old store's conversion and the job-daemon launch list.
//
// Texts are CP932 and zero-terminated. Arrays that the listings allocate
// are one malloc block; release them with free(). Exports return 1 for
// success and 0 for failure unless their comment says otherwise.
#pragma once

#include <cstdint>

extern "C" {

// Rights word bits.
inline constexpr std::uint32_t TAV_RIGHT_USE1 = 0x001;
inline constexpr std::uint32_t TAV_RIGHT_USE = 0x002;
inline constexpr std::uint32_t TAV_RIGHT_SCHEDULE = 0x004;
inline constexpr std::uint32_t TAV_RIGHT_MENU = 0x010;
inline constexpr std::uint32_t TAV_RIGHT_STOP = 0x040;
inline constexpr std::uint32_t TAV_RIGHT_CONTROL = 0x100;
inline constexpr std::uint32_t TAV_RIGHT_THROW = 0x400;
inline constexpr std::uint32_t TAV_RIGHT_ALL = 0x557;

// Element of TavSecurityUserEnum / TavSecurityGroupEnum (64 bytes).
struct tagTAV_SECURITYINFO {
  std::uint32_t rights;
  char domain[16];
  char name[44];
};
static_assert(sizeof(tagTAV_SECURITYINFO) == 64);

// Element of TavSecurityUserEnum1 (64 bytes).
struct tagTAV_SECURITYINFO1 {
  std::uint32_t rights;
  char name[60];
};
static_assert(sizeof(tagTAV_SECURITYINFO1) == 64);

// Element of the caller's buffer of TavSecurityEnum / TavDMUserEnum (48 bytes).
struct tagTAV_SECURITYVALUE {
  std::uint32_t value;
  char name[44];
};
static_assert(sizeof(tagTAV_SECURITYVALUE) == 48);

int TavUnlockSecurity();
int TavUnlockSecurity2(const char* product_key, const char* install_folder);

// Rights of name (a user, or a group when is_group) on the server object
// (queue null) or a queue. name must be the authenticated account of the
// requester; "SYSTEM" and the service account's own name get every right
// only for the service account (see check.cpp).
int TavSecurityCheck(void* reserved, const char* server, int cache_flag, int is_group, const char* name,
                     const char* queue, std::uint32_t* rights);
int TavSecurityCheck1(const char* server, const char* name, std::uint32_t* rights);
int TavGetSuccessAudit(const char* server, int* on);
int TavSetSuccessAudit(const char* server, int on);

// 1 done, 0 failed, 4 bad rights word, 5 bad operation (1 grant, 2 remove).
int TavControlSecurity(const char* server, const char* domain, int is_group, const char* name, const char* queue,
                       std::uint32_t rights, int operation);
// 1, 0, 2 caller lacks Control, 3 no such account, 4, 5.
int TavControlSecurity1(const char* server, const char* name, std::uint32_t rights, int operation);
int TavSecurityUserEnum(const char* server, const char* object, std::uint32_t filter, std::uint32_t* count,
                        tagTAV_SECURITYINFO** array);
int TavSecurityGroupEnum(const char* server, const char* object, std::uint32_t filter, std::uint32_t* count,
                         tagTAV_SECURITYINFO** array);
int TavSecurityUserEnum1(const char* server, std::uint32_t filter, std::uint32_t* count, tagTAV_SECURITYINFO1** array);
// With a buffer, *count is its capacity in elements on entry (the count
// a first call without a buffer answered): 6 when the values do not fit.
int TavSecurityEnum(const char* server, const char* domain, int is_queue, int is_group, const char* queue,
                    tagTAV_SECURITYVALUE* buffer, std::uint32_t* count);
// 1 done, else the progress code reached (10000 ... 20500).
int TavInitializeSecurity(const char* server, const char* account);
int TavInitializeSecurity_1(const char* server, const char* account);
int TavInitializeSecurity2(const char* server, const char* account);
int TavInitializeSecurity2_1(const char* server, const char* account);
// mode 0 convert and delete the old store, 1 convert, 2 delete.
int TavSecurityConv1to2(const char* server, int mode);

int TavDMUserEnum(int is_group, tagTAV_SECURITYVALUE* buffer, std::uint32_t* count);
int TavSetDMUser(int is_group, const char* name, int operation);
int TavCheckDMUser(const char* user, int* allowed);
int TavIsDMUser(int is_group, const char* name, int* listed);

// Exports of the older build.
int TavSetSecurity(const char* server, const char* name, void* reserved, std::uint32_t rights);
// name: at least 41 bytes; error_text: at least 256 bytes. 0 or -1.
int TavGetUserName(char* name, char* error_text);
int AddMachineToQueue(const char* queue, const char* machine);
int TavRegKeyNameChange(const char* source, const char* destination, const char* old_name, const char* new_name);
int TavCreateRegKey(const char* path);

}  // extern "C"
