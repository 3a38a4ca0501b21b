// CTvssDLLs: the schedule service's plug-in list. The libraries named under
// <product key>\TavoPlan\DLLs are loaded in the order of the values, bound
// by the six export names and offered every client request in that order.
//
// A library is taken only from the installation folder: a bare file name is
// looked up there (never on a search path), a path naming another folder is
// refused, and a file that a plain user owns or may write is refused, so no
// user can put code into the service.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "libs/plancommon/channel.h"
#include "libs/plancommon/service_log.h"
#include "platform/sync/sync.h"

namespace tvss {

inline constexpr char kPluginKey[] = "TavoPlan\\DLLs";

struct TvssPlugin {
  std::string name;  // the registry value name ("Schedule", "Event")
  std::string path;  // the file that was loaded
  void* module = nullptr;
  std::uint32_t (*start)(std::uint32_t) = nullptr;
  void (*exit)() = nullptr;
  void (*suspend)() = nullptr;
  void (*resume)() = nullptr;
  int (*response)(CTvssCom*) = nullptr;
  std::uint32_t (*dump)(const char*, const char*) = nullptr;
  std::uint32_t (*wait_ready)(std::uint32_t) = nullptr;  // optional
};

class CTvssDLLs {
 public:
  CTvssDLLs() = default;
  CTvssDLLs(const CTvssDLLs&) = delete;
  CTvssDLLs& operator=(const CTvssDLLs&) = delete;
  virtual ~CTvssDLLs();

  // 0, or kErrRegistry when the key cannot be read or a value name or data
  // is too long. Libraries that cannot be used are reported and skipped.
  std::uint32_t LoadAll(const TvssProductInfo& info);
  // 0, or kErrThread when a plug-in's start failed (the ones started before
  // it are stopped again, the last started first).
  std::uint32_t StartAll(std::uint32_t value);
  // Every TvssExit in list order, then the library is freed once no session
  // is inside a call; the list is empty afterwards. A second caller waits
  // for the first.
  void StopAll();
  // Waits until every plug-in can answer requests, calling tick between
  // waits of at most 500 ms; false when one never will (its data file could
  // not be opened) or stop is set first.
  bool WaitAllReady(const platform::Event& stop, const std::function<void()>& tick);
  void SuspendAll();
  void ResumeAll();
  // 1 nobody took the record, 16 the pipe broke, 0 taken.
  int Dispatch(CTvssCom* session);
  // The plug-in of that exact name (case counts), or null.
  const TvssPlugin* Find(const std::string& name) const;
  std::size_t size() const { return list_.size(); }

  // Where libraries are taken from; the product block's installation folder
  // when not set.
  void SetLibraryFolder(std::string folder) { folder_ = std::move(folder); }
  void SetReporter(const TvssEventReporter* reporter) { reporter_ = reporter; }

 private:
  bool Resolve(const std::string& data, std::string* path, std::string* why) const;
  void Report(std::uint32_t code, const std::string& text) const;

  std::list<TvssPlugin> list_;
  // Session threads hold it shared while inside a plug-in; StopAll takes it
  // exclusively before a library is freed.
  mutable std::shared_mutex calls_;
  std::mutex stop_;
  std::string folder_;
  const TvssEventReporter* reporter_ = nullptr;
};

}  // namespace tvss
