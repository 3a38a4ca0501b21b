/*
 * Drives a job-log database through six functions looked up at run time in a shared library.
 * SerializeConfig reads or stores the settings and then opens the database or shuts the library
 * down to match; Open goes through Initialize and Load, and Write passes on one record while
 * opened_ is true. handle_ tells whether the library is loaded, and the function pointers may be
 * called only while it is set. The class takes no lock of its own, so calls on one object must not
 * overlap.
 */
#include "services/tvopsvc/jobs/log_db.h"

#include <dlfcn.h>

#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"

namespace opsvc {

// Closes the database before the library is shut down. Uninitialize still traces through links_,
// so the ServiceLinks object must outlive this one.
CTvmLogDB::~CTvmLogDB() {
  if (opened_ && close_) close_();
  if (handle_) Uninitialize();
}

// All or nothing: on success the six pointers are filled, and one missing symbol unloads the
// library again. Without a set path, a program at /opt/a/svc gives /opt/a/libtvlogdb.so, and a
// program path without a slash gives ./libtvlogdb.so.
DWORD CTvmLogDB::Load() {
  if (handle_) return 0;
  std::string path = library_path_;
  if (path.empty()) {
    std::string program = platform::ProgramPath();
    auto slash = program.find_last_of('/');
    path = (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/libtvlogdb.so";
  }
  // RTLD_NOW makes unresolved functions fail here, where it can be reported, and not at a later
  // call; RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    links_.Trace(Fmt("[CTvmLogDB.Initialize] unable to load %s (%s)", path.c_str(), ::dlerror()));
    return platform::ERROR_MOD_NOT_FOUND;
  }
  // Each slot is the address of a member pointer seen as void**, so one loop can fill pointers of
  // three different function types.
  struct Entry {
    const char* name;
    void** slot;
  } entries[] = {
      {"InitLogDB", reinterpret_cast<void**>(&init_)},           {"UninitLogDB", reinterpret_cast<void**>(&uninit_)},
      {"OpenLogDB", reinterpret_cast<void**>(&open_)},           {"CloseLogDB", reinterpret_cast<void**>(&close_)},
      {"RegisterLogInfo", reinterpret_cast<void**>(&register_)}, {"CheckDBStuffs", reinterpret_cast<void**>(&check_)}};
  for (auto& e : entries) {
    *e.slot = ::dlsym(handle_, e.name);
    if (!*e.slot) {
      links_.Trace(
          Fmt("[CTvmLogDB.Initialize] unable to get proc address %s() (%u)", e.name, platform::ERROR_PROC_NOT_FOUND));
      Unload();
      return platform::ERROR_PROC_NOT_FOUND;
    }
  }
  return 0;
}

// Clears the pointers together with the handle, since they point into code that dlclose may unmap.
// It does not call uninit_; that is left to Uninitialize.
void CTvmLogDB::Unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
  init_ = uninit_ = open_ = close_ = nullptr;
  register_ = nullptr;
  check_ = nullptr;
}

// InitLogDB runs only when this call loaded the library; with handle_ already set the method just
// returns 0.
DWORD CTvmLogDB::Initialize() {
  links_.Trace("[CTvmLogDB.Initialize] start");
  if (!handle_) {
    DWORD r = Load();
    if (r != 0) return r;
    if (!init_()) {
      // The error is read before Unload and Trace so that neither can overwrite it. If it is 0,
      // ERROR_GEN_FAILURE is returned instead, because callers take 0 as success.
      DWORD e = platform::GetLastError();
      Unload();
      links_.Trace(Fmt("[CTvmLogDB.Initialize] InitLogDB failed (%u)", e));
      return e ? e : platform::ERROR_GEN_FAILURE;
    }
  }
  links_.Trace("[CTvmLogDB.Initialize] end");
  return 0;
}

// When UninitLogDB fails, handle_ and opened_ stay as they were, so the call can be repeated.
DWORD CTvmLogDB::Uninitialize() {
  links_.Trace("[CTvmLogDB.Uninitialize] start");
  if (handle_) {
    if (!uninit_()) {
      DWORD e = platform::GetLastError();
      links_.Trace(Fmt("[CTvmLogDB.Uninitialize] UninitLogDB failed (%u)", e));
      return e ? e : platform::ERROR_GEN_FAILURE;
    }
    Unload();
  }
  opened_ = false;
  links_.Trace("[CTvmLogDB.Uninitialize] end");
  return 0;
}

// A failed OpenLogDB leaves the library loaded and initialized; the next Open then passes straight
// through Initialize and tries open_ again.
DWORD CTvmLogDB::Open() {
  links_.Trace("[CTvmLogDB.Open] start");
  if (opened_) {
    links_.Trace("[CTvmLogDB.Open] already opened");
    return 0;
  }
  DWORD r = Initialize();
  if (r != 0) return r;
  if (!open_()) {
    DWORD e = platform::GetLastError();
    links_.Trace(Fmt("[CTvmLogDB.Open] OpenLogDB failed (%u)", e));
    return e ? e : platform::ERROR_GEN_FAILURE;
  }
  opened_ = true;
  links_.Trace("[CTvmLogDB.Open] end");
  return 0;
}

// Leaves the library loaded, so a following Open needs no new Load. If CloseLogDB fails, opened_
// stays true.
DWORD CTvmLogDB::Close() {
  links_.Trace("[CTvmLogDB.Close] start");
  if (!opened_) {
    links_.Trace("[CTvmLogDB.Close] already closed");
    return 0;
  }
  if (!close_()) {
    DWORD e = platform::GetLastError();
    links_.Trace(Fmt("[CTvmLogDB.Close] CloseLogDB failed (%u)", e));
    return e ? e : platform::ERROR_GEN_FAILURE;
  }
  opened_ = false;
  links_.Trace("[CTvmLogDB.Close] end");
  return 0;
}

DWORD CTvmLogDB::Write(const common::tagTAV_LOGINFO& record) {
  if (!opened_) {
    links_.Trace("[CTvmLogDB.Write] not opened");
    return static_cast<DWORD>(-1);
  }
  // register_ is set whenever opened_ is true: Open sets the flag only after loading, and
  // Uninitialize clears it when it unloads.
  if (!register_(&record)) {
    DWORD e = platform::GetLastError();
    links_.Trace(Fmt("[CTvmLogDB.Write] RegisterLogInfo failed (%u)", e));
    return e ? e : platform::ERROR_GEN_FAILURE;
  }
  return 0;
}

// Works without InitLogDB or an open database, and unloads the library again only if it loaded it,
// so a library in use is left alone. The lowest of the three bits decides: 6 (2 and 4) gives
// 0x6000003A, while 8 comes back unchanged and 0 means accepted.
DWORD CTvmLogDB::CheckConfig(const std::string& dsn, const std::string& table, const std::string& uid,
                             const std::string& auth) {
  bool loaded_here = false;
  if (!handle_) {
    if (Load() != 0) return static_cast<DWORD>(-1);
    loaded_here = true;
  }
  // The library takes the table last, unlike this method's own parameter order; all four are plain
  // strings, so a swap would compile unnoticed.
  DWORD bits = check_(dsn.c_str(), uid.c_str(), auth.c_str(), table.c_str());
  if (loaded_here) Unload();
  if (bits & 1) return 0x60000039;
  if (bits & 2) return 0x6000003A;
  if (bits & 4) return 0x6000003B;
  return bits;
}

DWORD CTvmLogDB::SerializeConfig(bool load, const std::string& product_key, std::string* dsn, std::string* table,
                                 std::string* uid, std::string* auth, DWORD* enabled) {
  links_.Trace(Fmt("[CTvmLogDB.SerializeConfig] start %s", load ? "to load" : "to save"));
  // saved_once_ keeps a first save from being skipped merely because it equals the initial empty
  // members. A load sets it too, so saving back what was just loaded ends here.
  if (!load && saved_once_ && platform::EqualsNoCase(*dsn, dsn_) && platform::EqualsNoCase(*table, table_) &&
      platform::EqualsNoCase(*uid, uid_) && platform::EqualsNoCase(*auth, auth_) && *enabled == enabled_) {
    links_.Trace("[CTvmLogDB.SerializeConfig] equal to previous config data");
    return 0;
  }
  platform::RegKey key;
  // The key holds the database password: administrators only.
  DWORD r = key.Create(platform::RegRoot::LocalMachine, product_key + "\\LogDB", platform::REG_OPTION_RESTRICTED);
  if (r != 0) {
    links_.Trace(
        Fmt("[CTvmLogDB.SerializeConfig] create registry key %s failed (%u)", (product_key + "\\LogDB").c_str(), r));
    return r;
  }
  if (!load) {
    // Checked before anything is closed or written, so rejected settings leave the stored values
    // and the open database as they were.
    if (*enabled) {
      r = CheckConfig(*dsn, *table, *uid, *auth);
      if (r != 0) {
        links_.Trace(Fmt("[CTvmLogDB.SerializeConfig] check config failed (%u)", r));
        return r;
      }
    }
    // Open returns at once on an opened database, so without this Close the new settings would not
    // lead to a reopening.
    if (opened_ && (r = Close()) != 0) {
      links_.Trace(Fmt("[CTvmLogDB.SerializeConfig] close db failed (%u)", r));
      return r;
    }
    // Each write runs only if the one before succeeded, with Enabled last. Disabling writes
    // Enabled alone, which keeps the stored connection values for a later enabling.
    if (*enabled) {
      if ((r = key.SetString("DSN", *dsn)) == 0 && (r = key.SetString("TableName", *table)) == 0 &&
          (r = key.SetString("UID", *uid)) == 0)
        r = key.SetString("AuthStr", *auth);
    }
    if (r == 0) r = key.SetDword("Enabled", *enabled);
    if (r != 0) {
      links_.Trace(Fmt("[CTvmLogDB.SerializeConfig] save config failed (%u)", r));
      return r;
    }
  } else {
    // The read results below are ignored, so starting from empty texts and 0 keeps the caller's
    // earlier values from passing as loaded ones.
    dsn->clear();
    table->clear();
    uid->clear();
    auth->clear();
    *enabled = 0;
    (void)key.GetString("DSN", dsn);
    (void)key.GetString("TableName", table);
    (void)key.GetString("UID", uid);
    (void)key.GetString("AuthStr", auth);
    (void)key.GetDword("Enabled", enabled);
  }
  dsn_ = *dsn;
  table_ = *table;
  uid_ = *uid;
  auth_ = *auth;
  enabled_ = *enabled;
  saved_once_ = true;
  // auth_ is left out, so the authentication text does not reach the trace.
  links_.Trace(Fmt("[CTvmLogDB.SerializeConfig] DSN=%s TableName=%s UID=%s Enabled=%u", dsn_.c_str(), table_.c_str(),
                   uid_.c_str(), enabled_));
  if (enabled_) {
    if ((r = Open()) != 0) {
      links_.Trace(Fmt("[CTvmLogDB.SerializeConfig] open db failed (%u)", r));
      return r;
    }
  } else if (handle_) {
    Uninitialize();
  }
  links_.Trace("[CTvmLogDB.SerializeConfig] end");
  return 0;
}

}  // namespace opsvc
