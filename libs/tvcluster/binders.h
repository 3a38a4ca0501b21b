// The two libraries the cluster library binds by name at initialisation:
// the cluster product's API library and the suite's client API library.
// Every call goes through a wrapper that returns the wrapper's own result
// when its entry point is not bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/quorinlib/quorinlib.h"
#include "tvcluster.h"

namespace tvcl {

class CQuorinApi {
 public:
  ~CQuorinApi() { Unbind(); }
  DWORD Bind();
  void Unbind();
  bool bound() const { return lib_ != nullptr; }

  // Library file name; tests point it at a fake.
  static std::string& LibraryName();

  quorin::BOOL EnumGroup(quorin::EnumProc proc, void* context);
  quorin::BOOL EnumResource(const char* group, DWORD mask, quorin::ResourceEnumProc proc, void* context);
  quorin::BOOL GetGroupInfo(const char* group, void* buffer, DWORD* size);
  quorin::BOOL GetResourceInfo(const char* resource, quorin::ResourceInfo* info);
  quorin::BOOL GetGroupStatus(const char* group, quorin::GroupStatus* status);
  quorin::BOOL GetResourceStatus(const char* resource, quorin::ResourceStatus* status);
  quorin::BOOL StartEventWatch(void* event);
  quorin::BOOL CancelEventWatch(void* event);
  quorin::BOOL GetEventInfo(void* event, quorin::EventRecord* record, DWORD* size, DWORD* more);

 private:
  void* lib_ = nullptr;
  DWORD api_ = 0;
  void* entries_[15] = {};
  void* last_error_ = nullptr;  // QuorinGetLastError, when the library has it
};

class CTvapi {
 public:
  ~CTvapi() { Unbind(); }
  DWORD Bind();
  void Unbind();
  static std::string& LibraryName();

  DWORD GetPPRegInfoEx(DWORD selector, char* key, char* folder, char* family);
  void ReportEvent(std::uint16_t type, DWORD id, std::uint16_t count, const char** strings, DWORD data_size,
                   const void* data);

 private:
  void* lib_ = nullptr;
  void* entries_[3] = {};
};

CQuorinApi& QuorinApi();
CTvapi& Tvapi();

// The component name (first insertion string of every report).
std::string ComponentName();
void SetComponentName(const char* name);

// Reports an event: the component name, then the strings.
void ReportToEventLog(std::uint16_t type, DWORD id, DWORD data_size, const void* data,
                      const std::vector<std::string>& strings);

// The folder of the program that loaded the library.
std::string ProgramFolder();

// Starts "quorinunshare SHARE" without waiting; 0 or the error.
DWORD StartUnshare(const std::string& share);

}  // namespace tvcl
