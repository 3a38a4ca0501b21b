// Inside the user-cache library: settings, event-log reports, the account
// source and the hooks that tests and the owning process use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/netapi/netapi.h"

namespace tvusers {

using platform::DWORD;

// Values of <product key>\TavSecurity\Parameters.
struct Settings {
  DWORD enum_user_wait_minute = 15;
  DWORD enum_group_wait_minute = 15;
  DWORD disable_pdc = 0;
  DWORD disable_bdc = 0;
  DWORD first_bdc = 0;
  std::string bdc;
  std::string pdc;
  DWORD alert = 1;
  DWORD use_srv_enum = 1;
  DWORD skip_first_enum = 0;
  DWORD group_buffer_size = 275000;
  DWORD user_buffer_size = 275000;
};

// Reads the settings in their order; the first read that fails for another
// reason than a missing key or value ends the reading with that error.
DWORD ReadSettings(Settings* settings);
// "<product key>\TavSecurity\Parameters".
std::string ParametersKeyPath();

// The suite's names from the product information.
struct ProductNames {
  bool ok = false;
  std::string install_folder;
  DWORD install_type = 0;  // 1 own edition, 2 brand edition
  std::string short_name;  // event source
};
ProductNames ReadProductNames();

// TAVO.INI of the install folder: [CONTROL] SM and [FixedDCs] DCName0-9.
struct IniSettings {
  DWORD mode = 0;
  std::vector<std::string> fixed_dcs;
};
IniSettings ReadIniSettings(const std::string& install_folder);

// Event-log reports of the library (warning 0xA0000FA2 "U001" with the
// error code as data, information 0x60000FA3 "U002").
void ReportWarning(const std::string& occasion, DWORD code);
void ReportInformation(const std::string& text);
// Reports that where (a call's name, "...[Func::Call]") found the domain
// controller dc, when dc is not the controller last reported in the
// process (the cache threads and the look-ups share that name).
void NoteDC(const char* where, const std::string& dc);
// Warnings are written only while the Alert setting is 1.
void SetAlert(DWORD alert);
// Warnings written only when code or text differ from the last such one.
void ReportWarningOnce(const std::string& occasion, DWORD code);
// The warning's message text as it is logged.
std::string WarningText(const std::string& occasion, DWORD code);

// Where the accounts come from; the machine's accounts unless a test sets
// another.
class AccountSource {
 public:
  virtual ~AccountSource() = default;
  virtual DWORD Users(const std::string& server, std::vector<platform::NetUser>* users) = 0;
  virtual DWORD Groups(const std::string& server, bool local, std::vector<platform::NetGroup>* groups) = 0;
  virtual DWORD UserGroups(const std::string& server, const std::string& user, bool local,
                           std::vector<std::string>* groups) = 0;
};
AccountSource& Accounts();
void SetAccountSource(std::unique_ptr<AccountSource> source);  // null: the machine's

// The folder of the cache files: the program's folder, or TAVO_USERS_CACHE_DIR
// when set (tests, and installations that keep data apart from programs).
std::string CacheFolder();

// A rebuild interval in minutes as the wait's milliseconds: 0xFFFFFFFF
// (rebuild on request only) waits without end; a longer interval than a
// wait can take waits the longest one.
DWORD IntervalMs(DWORD minutes);

// The security mode the start read (0 in a process that never started).
DWORD LibraryMode();

// Rebuild generations, counted by each finished pass (success or not), for
// waiting on a rebuild without sleeping.
enum class CacheKind { kUser, kGroup, kU2G };
std::uint64_t Generation(CacheKind kind);
bool WaitGeneration(CacheKind kind, std::uint64_t above, DWORD timeout_ms);

// Stops the threads and the pipe server and drops the owner's caches (at
// exit of the owning process, and between tests).
void StopAll();

// Builds one pass of a cache now, in the calling thread (the threads' pass).
DWORD RunUserPass();
DWORD RunGroupPass();

}  // namespace tvusers
