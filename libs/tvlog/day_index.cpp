/*
 * Makes and deletes the registry keys of the job log's days; each call opens what it needs and
 * returns an error code, 0 for success.
 */
#include "libs/tvlog/day_index.h"

#include <string>

#include "platform/error/error.h"
#include "platform/registry/registry.h"

namespace tvlog {

namespace {
std::string DayPath(const char* key, const char* day) { return std::string(key) + "\\" + day; }
}  // namespace

// The path starts at the machine root itself, so key must not be empty; the log file's
// DeleteDayIndex checks that before it calls.
platform::DWORD DayIndexDeleteTree(const char* key) {
  platform::RegKey root;
  platform::DWORD r = root.Open(platform::RegRoot::LocalMachine, "", platform::KEY_ALL_ACCESS);
  if (r != 0) return r;
  return root.DeleteTree(key, /*missing_ok=*/true);
}

platform::DWORD DayIndexSetFirst(const char* key, const char* day, platform::DWORD position) {
  const std::string path = DayPath(key, day);
  platform::RegKey k;
  platform::DWORD r = k.Open(platform::RegRoot::LocalMachine, path, platform::KEY_READ);
  // A day that already has its key is left alone, without a write.
  if (r == 0) return 0;
  if (r != platform::ERROR_FILE_NOT_FOUND) return r;
  r = k.Create(platform::RegRoot::LocalMachine, path);
  if (r != 0) return r;
  // Another writer may have made the day meanwhile: its position stays.
  r = k.ModifyValue("SeekSize", [position](bool exists, platform::DWORD& type, std::string& data) {
    // This code gives up the change without writing; the return below turns it into 0.
    if (exists) return platform::ERROR_ALREADY_EXISTS;
    type = platform::REG_DWORD;
    data.assign(reinterpret_cast<const char*>(&position), sizeof position);
    return platform::ERROR_SUCCESS;
  });
  return r == platform::ERROR_ALREADY_EXISTS ? 0 : r;
}

platform::DWORD DayIndexDeleteDay(const char* key, const char* day) {
  platform::RegKey root;
  platform::DWORD r = root.Open(platform::RegRoot::LocalMachine, "", platform::KEY_ALL_ACCESS);
  if (r != 0) return r;
  return root.DeleteKey(DayPath(key, day));
}

}  // namespace tvlog
