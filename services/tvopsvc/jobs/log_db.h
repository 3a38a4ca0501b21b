// CTvmLogDB: the optional job-log database output through the outside
// library tvlogdb, loaded by name ("libtvlogdb.so" in the program folder)
// while the output is enabled under <product key>\LogDB.
#pragma once

#include <string>

#include "services/tvopsvc/jobs/service_links.h"

namespace opsvc {

class CTvmLogDB {
 public:
  explicit CTvmLogDB(ServiceLinks& links) : links_(links) {}
  virtual ~CTvmLogDB();
  CTvmLogDB(const CTvmLogDB&) = delete;
  CTvmLogDB& operator=(const CTvmLogDB&) = delete;

  // The library to load; defaults to "libtvlogdb.so" beside the program.
  void SetLibraryPath(std::string path) { library_path_ = std::move(path); }

  DWORD Initialize();
  DWORD Uninitialize();
  DWORD Open();
  DWORD Close();
  // -1 when not opened.
  DWORD Write(const common::tagTAV_LOGINFO& record);
  DWORD CheckConfig(const std::string& dsn, const std::string& table, const std::string& uid, const std::string& auth);
  // Load (true) or save the LogDB values under the product key.
  DWORD SerializeConfig(bool load, const std::string& product_key, std::string* dsn, std::string* table,
                        std::string* uid, std::string* auth, DWORD* enabled);
  bool IsEnabled() const { return enabled_ != 0; }
  bool IsOpened() const { return opened_; }
  bool IsLoaded() const { return handle_ != nullptr; }

 private:
  DWORD Load();
  void Unload();

  using BoolFn = int (*)();
  using WriteFn = int (*)(const common::tagTAV_LOGINFO*);
  using CheckFn = DWORD (*)(const char*, const char*, const char*, const char*);

  ServiceLinks& links_;
  std::string library_path_;
  void* handle_ = nullptr;
  BoolFn init_ = nullptr, uninit_ = nullptr, open_ = nullptr, close_ = nullptr;
  WriteFn register_ = nullptr;
  CheckFn check_ = nullptr;
  bool opened_ = false;
  std::string dsn_, table_, uid_, auth_;
  DWORD enabled_ = 0;
  bool saved_once_ = false;
};

}  // namespace opsvc
