// The service control manager as its callers see it: open the manager of
// this machine or of another one, create, delete and reconfigure services,
// lock the database, start with arguments, send controls, query status and
// configuration, list services and dependents.
//
// The manager runs inside hostd. This machine's is reached over the local
// socket <machine root>/run/hostd.scm, where it knows the caller by the
// socket's peer credentials; another machine's (`\\HOST`) over hostd's
// authenticated TCP port, where it knows the caller by the credential. Only
// administrators (root, members of group tavoadm) may create, delete,
// change, start, stop, pause and send user controls; everybody may connect,
// list and query. An open asking for more than the caller may have fails
// with ERROR_ACCESS_DENIED, as does a call the handle was not opened for.
//
// Results are Win32 numbers (platform/error/error.h); every call also leaves
// its result in the thread's last error. Handles close themselves; a
// service handle stays usable after the manager handle it came from closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace platform {

// Access to the manager.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access to a service.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Standard and generic rights, as both kinds of handle take them.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

// Service types. Only own-process services (with or without the
// interactive flag) can be created here.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
inline constexpr DWORD SERVICE_DRIVER = 0x0B;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_WIN32 = 0x30;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr DWORD SERVICE_TYPE_ALL = 0x13F;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// State filters of the enumerations.
inline constexpr DWORD SERVICE_ACTIVE = 1;
inline constexpr DWORD SERVICE_INACTIVE = 2;
inline constexpr DWORD SERVICE_STATE_ALL = 3;

// Controls. 128 to 255 are the service's own.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_USER_FIRST = 128;
inline constexpr DWORD SERVICE_CONTROL_USER_LAST = 255;

// Controls a service accepts (its status says which).
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;

// Dependencies on a group rather than a service start with this character.
inline constexpr char SC_GROUP_IDENTIFIER = '+';

// Longest service name, in bytes.
inline constexpr std::size_t kMaxServiceNameLength = 256;

// The service database under HKEY_LOCAL_MACHINE; one key per service.
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct SERVICE_STATUS_PROCESS : SERVICE_STATUS {
  DWORD dwProcessId = 0;
  DWORD dwServiceFlags = 0;
};

// One entry of EnumServicesStatus and EnumDependentServices.
struct ENUM_SERVICE_STATUS {
  std::string service_name;
  std::string display_name;
  SERVICE_STATUS_PROCESS status;
};

// A service's configuration as CreateService takes it and
// QueryServiceConfig gives it back.
struct ServiceConfig {
  std::string service_name;  // QueryServiceConfig fills it too
  std::string display_name;  // CreateService: empty means the service name
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  // The program and its arguments as one command line (quoted where it
  // holds blanks); %NAME% parts are taken from hostd's environment.
  std::string binary_path;
  std::string load_order_group;
  DWORD tag_id = 0;
  // Service names, and group names with SC_GROUP_IDENTIFIER before them.
  std::vector<std::string> dependencies;
  // The account: empty, "LocalSystem" or ".\LocalSystem" for hostd's own
  // account; otherwise a user of this machine, written "user", ".\user",
  // "DOMAIN\user" or "user@domain".
  std::string service_start_name;
};

// What ChangeServiceConfig changes: SERVICE_NO_CHANGE numbers and absent
// texts stay as they are. The password a caller may have for the account
// is not taken: services start as their account without one.
struct ServiceConfigChange {
  DWORD service_type = SERVICE_NO_CHANGE;
  DWORD start_type = SERVICE_NO_CHANGE;
  DWORD error_control = SERVICE_NO_CHANGE;
  std::optional<std::string> binary_path;
  std::optional<std::string> load_order_group;
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::string> service_start_name;
  std::optional<std::string> display_name;
};

namespace service_detail {
class Channel;
}

// A handle on a manager, a service or a database lock.
class ScHandle {
 public:
  enum class Kind { kNone, kManager, kService, kLock };

  ScHandle();
  ~ScHandle();
  ScHandle(ScHandle&&) noexcept;
  ScHandle& operator=(ScHandle&&) noexcept;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;

  bool valid() const { return kind_ != Kind::kNone; }
  explicit operator bool() const { return valid(); }
  Kind kind() const { return kind_; }
  // The machine the handle is on ("" for this one).
  const std::string& machine() const { return machine_; }
  // CloseServiceHandle; closing a lock releases it.
  DWORD Close();

  // For the calls below.
  ScHandle(std::shared_ptr<service_detail::Channel> channel, Kind kind, std::uint64_t id, std::string machine);
  const std::shared_ptr<service_detail::Channel>& channel() const { return channel_; }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<service_detail::Channel> channel_;
  Kind kind_ = Kind::kNone;
  std::uint64_t id_ = 0;
  std::string machine_;
};

// Opens the manager of machine ("", "." or one of this machine's names,
// with or without "\\" before it: this machine). database must be empty or
// "ServicesActive" (else ERROR_DATABASE_DOES_NOT_EXIST). Reaching no
// manager: RPC_S_SERVER_UNAVAILABLE for this machine, the remote
// connection's error (ERROR_BAD_NETPATH, ERROR_ACCESS_DENIED...) for
// another.
[[nodiscard]] DWORD OpenSCManager(const std::string& machine, const std::string& database, DWORD access, ScHandle* out);

// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_INVALID_NAME.
[[nodiscard]] DWORD OpenService(const ScHandle& manager, const std::string& service_name, DWORD access, ScHandle* out);

// Creates an own-process service and opens it with access. Errors:
// ERROR_SERVICE_EXISTS, ERROR_DUPLICATE_SERVICE_NAME (the display name is
// taken), ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_INVALID_NAME,
// ERROR_INVALID_PARAMETER (type, start type, error control, empty program),
// ERROR_INVALID_SERVICE_ACCOUNT, ERROR_CIRCULAR_DEPENDENCY,
// ERROR_SERVICE_DATABASE_LOCKED (another caller holds the lock). The program
// is not looked at until the start.
[[nodiscard]] DWORD CreateService(const ScHandle& manager, const ServiceConfig& config, DWORD access, ScHandle* out);

// Removes the service once it has stopped and every handle on it is closed;
// until then it is marked for delete (ERROR_SERVICE_MARKED_FOR_DELETE for a
// second delete, a start or a change).
[[nodiscard]] DWORD DeleteService(const ScHandle& service);

[[nodiscard]] DWORD ChangeServiceConfig(const ScHandle& service, const ServiceConfigChange& change);

// The database lock: while one caller holds it, starts and changes of
// others fail with ERROR_SERVICE_DATABASE_LOCKED. The holder's own calls go
// on. Closing the lock handle (or the connection) releases it.
[[nodiscard]] DWORD LockServiceDatabase(const ScHandle& manager, ScHandle* lock);
DWORD UnlockServiceDatabase(ScHandle* lock);

// Starts the service (and first the services it depends on, waiting for
// them to run) with args as its start parameters (the service main gets the
// service name first, then these). Returns once the program has taken the
// start, with the service start pending. Errors: ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_DEPENDENCY_FAIL,
// ERROR_SERVICE_DEPENDENCY_DELETED (a dependency is not installed),
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND (no program),
// ERROR_SERVICE_LOGON_FAILED (the account cannot be taken),
// ERROR_PROCESS_ABORTED (the program ended before it took the start),
// ERROR_SERVICE_REQUEST_TIMEOUT (it did not take it in time),
// ERROR_SERVICE_DATABASE_LOCKED, ERROR_SERVICE_MARKED_FOR_DELETE.
[[nodiscard]] DWORD StartService(const ScHandle& service, const std::vector<std::string>& args = {});

// Sends a control and gives the status after the service has handled it.
// Errors: ERROR_SERVICE_NOT_ACTIVE (stopped), ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// (start or stop pending), ERROR_INVALID_SERVICE_CONTROL (a control the
// service does not accept now), ERROR_DEPENDENT_SERVICES_RUNNING (stop while
// an active service depends on it), ERROR_INVALID_PARAMETER (no such
// control), ERROR_SERVICE_REQUEST_TIMEOUT (the handler did not return in
// time), or what the service's extended handler returned. status may be
// null; it is filled also for the state errors.
DWORD ControlService(const ScHandle& service, DWORD control, SERVICE_STATUS* status);

[[nodiscard]] DWORD QueryServiceStatus(const ScHandle& service, SERVICE_STATUS* status);
[[nodiscard]] DWORD QueryServiceStatusEx(const ScHandle& service, SERVICE_STATUS_PROCESS* status);
[[nodiscard]] DWORD QueryServiceConfig(const ScHandle& service, ServiceConfig* config);

// Services of the types and in the states asked (SERVICE_ACTIVE,
// SERVICE_INACTIVE, SERVICE_STATE_ALL), by service name without ASCII case.
[[nodiscard]] DWORD EnumServicesStatus(const ScHandle& manager, DWORD service_type, DWORD service_state,
                                       std::vector<ENUM_SERVICE_STATUS>* services);
// The services that depend on this one, directly or not, in an order in
// which they can be stopped one after the other (the reverse of their start
// order).
[[nodiscard]] DWORD EnumDependentServices(const ScHandle& service, DWORD service_state,
                                          std::vector<ENUM_SERVICE_STATUS>* services);

// Display name of a service name and back (ASCII case ignored);
// ERROR_SERVICE_DOES_NOT_EXIST.
[[nodiscard]] DWORD GetServiceDisplayName(const ScHandle& manager, const std::string& service_name,
                                          std::string* display_name);
[[nodiscard]] DWORD GetServiceKeyName(const ScHandle& manager, const std::string& display_name,
                                      std::string* service_name);

DWORD CloseServiceHandle(ScHandle* handle);

}  // namespace platform
