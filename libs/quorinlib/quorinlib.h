// The cluster product's API library (libquorinlib.so, loaded by name by
// the cluster library): fifteen entry points over the Pacemaker/Corosync
// cluster manager of this node. Failover groups are Pacemaker resource
// groups; their resources of the types below and every state come from
// the cluster information base (CIB); the event watch follows its change
// notifications.
//
// Results: nonzero on success; on failure the thread's last error
// (platform/error) holds one of the codes below or a system error code.
// Records are in-process records of this header's layouts; names are
// NUL-terminated and at most 15 characters (longer names are cut).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorin {

using DWORD = std::uint32_t;
using BOOL = int;

// Resource types (the mask of QuorinEnumResource selects among them).
inline constexpr DWORD kResourceDisk = 8;           // ocf:heartbeat:Filesystem (its mount point)
inline constexpr DWORD kResourceIpAddress = 16;     // ocf:heartbeat:IPaddr2 / IPaddr
inline constexpr DWORD kResourceComputerName = 32;  // ocf:tavo:vserver (its "name")

// Group status codes.
inline constexpr DWORD kGroupOffline = 1;
inline constexpr DWORD kGroupOnline = 2;
inline constexpr DWORD kGroupRecovery = 4;
inline constexpr DWORD kGroupOnlineFail = 18;
inline constexpr DWORD kGroupOfflineFail = 34;
// Resource status codes.
inline constexpr DWORD kResourceOffline = 1;
inline constexpr DWORD kResourceOnline = 2;
inline constexpr DWORD kResourceFailed = 3;
// Server status codes.
inline constexpr DWORD kServerDown = 0;
inline constexpr DWORD kServerUp = 1;

// Event codes of the cluster event record.
inline constexpr DWORD kEventLeaveCluster = 2;  // this node lost the cluster (first: this node)
inline constexpr DWORD kEventReturnToCluster = 3;
inline constexpr DWORD kEventFailoverStart = 4;
inline constexpr DWORD kEventFailoverEnd = 5;
inline constexpr DWORD kEventGroupStart = 17;
inline constexpr DWORD kEventGroupStop = 18;
inline constexpr DWORD kEventGroupFailoverStart = 19;
inline constexpr DWORD kEventGroupFailoverEnd = 20;
inline constexpr DWORD kEventGroupFailoverFailure = 21;
inline constexpr DWORD kEventGroupMoveStart = 22;
inline constexpr DWORD kEventGroupMoveEnd = 23;
inline constexpr DWORD kEventGroupMoveFailure = 24;

// Failure codes of this library.
inline constexpr DWORD kErrClusterDown = 0x20000001;  // no connection to the cluster manager
inline constexpr DWORD kErrNoSuchGroup = 0x20000002;
inline constexpr DWORD kErrNoSuchResource = 0x20000003;
inline constexpr DWORD kErrNotInitialized = 0x20000004;
inline constexpr DWORD kErrNoSuchServer = 0x20000005;
inline constexpr DWORD kErrBufferTooSmall = 0x20000011;

inline constexpr DWORD kNameSize = 16;

// Group information: the servers that may hold the group, the primary
// first. The names live in the caller's buffer after the record.
struct GroupInfo {
  DWORD count;
  const char* const* servers;
};

struct GroupStatus {  // 20 bytes
  DWORD status;
  char current_server[kNameSize];
};
static_assert(sizeof(GroupStatus) == 20);

struct ResourceInfo {
  DWORD type;
  DWORD reserved[4];
  union {
    char text[260];  // disk: the mount point; computer name: the name
    DWORD address;   // IP address: the address in network byte order
  };
};
static_assert(offsetof(ResourceInfo, text) == 20);

struct ResourceStatus {
  DWORD status;
  char current_server[kNameSize];
};

struct ServerInfo {
  DWORD node_id;
  char name[kNameSize];
};

struct EventRecord {  // 56 bytes
  DWORD code;
  DWORD reserved;
  char name1[kNameSize];
  char name2[kNameSize];
  char name3[kNameSize];
};
static_assert(sizeof(EventRecord) == 56);
static_assert(offsetof(EventRecord, name1) == 8 && offsetof(EventRecord, name2) == 24 &&
              offsetof(EventRecord, name3) == 40);

// Enumeration callbacks; they return nonzero to go on.
using EnumProc = BOOL (*)(const char* name, DWORD value, void* context);
using ResourceEnumProc = BOOL (*)(const char* name, DWORD type, DWORD value, void* context);

}  // namespace quorin

// The event object of the watch is a platform::Event (manual reset) of the
// caller, passed as its address.
extern "C" {
quorin::BOOL QuorinInitializeApi(quorin::DWORD* api, quorin::DWORD max_groups, quorin::DWORD timeout_ms);
quorin::BOOL QuorinTerminateApi(quorin::DWORD api);
quorin::BOOL QuorinGetClusterName(char* name, quorin::DWORD* size);
quorin::BOOL QuorinEnumServer(quorin::DWORD flags, quorin::EnumProc proc, void* context);
quorin::BOOL QuorinEnumGroup(quorin::DWORD flags, quorin::EnumProc proc, void* context);
quorin::BOOL QuorinEnumResource(const char* group, quorin::DWORD type_mask, quorin::ResourceEnumProc proc,
                                void* context);
quorin::BOOL QuorinGetServerInfo(const char* server, quorin::ServerInfo* info);
quorin::BOOL QuorinGetGroupInfo(const char* group, void* buffer, quorin::DWORD* size);
quorin::BOOL QuorinGetResourceInfo(const char* resource, quorin::ResourceInfo* info);
quorin::BOOL QuorinGetServerStatus(const char* server, quorin::DWORD* status);
quorin::BOOL QuorinGetGroupStatus(const char* group, quorin::GroupStatus* status);
quorin::BOOL QuorinGetResourceStatus(const char* resource, quorin::ResourceStatus* status);
quorin::BOOL QuorinStartEventWatch(quorin::DWORD flags, void* event);
quorin::BOOL QuorinCancelEventWatch(void* event);
// Beside the fifteen: the calling thread's error of this library's last
// failed call (each shared object keeps its own copy of the thread error).
quorin::DWORD QuorinGetLastError();
quorin::BOOL QuorinGetEventInfo(void* event, quorin::EventRecord* record, quorin::DWORD* size, quorin::DWORD* more);
}
