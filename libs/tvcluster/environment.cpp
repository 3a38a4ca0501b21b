// The server environment: the registry values and the share the suite's
// services read, pointed at a group's folders before they start and put
// back after they stopped; and the one-time conversion when a group's
// server type and folders are set.
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "binders.h"
#include "cluster.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/netapi/netapi.h"

namespace tvcl {

namespace {

// The trailing $ hides a share from browsing on Windows. The StdOutPath values below spell the
// name out, so a change here must be made there too.
constexpr char kShare[] = "TAVSOUT$";
using platform::RegKey;
using platform::RegRoot;

// Adds no separator: rest brings its own slash, and Initialize has stripped those at the end of
// the install folder. "/opt/suite" and "/QUE/" give "/opt/suite/QUE/".
std::string Join(const std::string& folder, const char* rest) { return folder + rest; }

// Copies the subkeys first, each by recursion, then the values of this level. It merges: what dst
// already holds under other names stays. The first error ends the copy and leaves the part done so
// far. dst must not be src or lie below it, since the index enumeration would then meet the keys
// being created.
DWORD CopyKey(CCluster* c, RegKey& dst, const RegKey& src) {
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD r = src.EnumKey(i, &name);
    if (r == platform::ERROR_NO_MORE_ITEMS) break;
    if (r != 0) return r;
    RegKey s, d;
    r = s.Open(src, name, platform::KEY_READ);
    c->Trace("[CopyKey] src %s open: ret=%u", name.c_str(), r);
    if (r != 0) return r;
    r = d.Create(dst, name, platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS);
    c->Trace("[CopyKey] dst %s open: ret=%u", name.c_str(), r);
    if (r != 0) return r;
    r = CopyKey(c, d, s);
    c->Trace("[CopyKey] copy key %s: ret=%u", name.c_str(), r);
    if (r != 0) return r;
  }
  for (DWORD i = 0;; ++i) {
    std::string name, data;
    DWORD type = 0;
    DWORD r = src.EnumValue(i, &name, &type, &data);
    if (r == platform::ERROR_NO_MORE_ITEMS) break;
    // A value of more than 260 bytes stops the copy with 234 instead of being cut short.
    if (r == 0 && data.size() > 260) r = 234;
    if (r == 0) r = dst.SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
    c->Trace("[CopyKey] copy value %s: ret=%u", name.c_str(), r);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

// product_key_ comes from Initialize, so paths are only complete after it has succeeded.
std::string CCluster::Key(const char* below) const { return product_key_ + "\\" + below; }

// Creates the key when it is missing, so a caller need not prepare it. Both outcomes are traced,
// and the error goes back so that a sequence can stop there.
DWORD CCluster::WriteString(const char* key, const char* value_name, const std::string& value) {
  RegKey k;
  std::string path = Key(key);
  DWORD r = k.Create(RegRoot::LocalMachine, path, platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS);
  if (r != 0) {
    Trace("Failed to open registry key %s", path.c_str());
    return r;
  }
  r = k.SetString(value_name, value);
  if (r != 0) {
    Trace("Failed to write registry value \"%s\" = \"%s\"", value_name, value.c_str());
    return r;
  }
  Trace("Wrote registry %s/\"%s\" = \"%s\"", path.c_str(), value_name, value.c_str());
  return 0;
}

// The shown text stands for the number in the trace, which lets the caller choose its form, such
// as "0xffffffff" for 0xFFFFFFFF.
DWORD CCluster::WriteDword(const char* key, const char* value_name, DWORD value, const char* shown) {
  RegKey k;
  std::string path = Key(key);
  DWORD r = k.Create(RegRoot::LocalMachine, path, platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS);
  if (r != 0) {
    Trace("Failed to open registry key %s", path.c_str());
    return r;
  }
  r = k.SetDword(value_name, value);
  if (r != 0) {
    Trace("Failed to write registry value \"%s\" = %s", value_name, shown);
    return r;
  }
  Trace("Wrote registry %s/\"%s\" = %s", path.c_str(), value_name, shown);
  return 0;
}

DWORD CCluster::CreateFolderTree(const std::string& path) {
  // Each folder of the path from the left, then the whole path; the
  // results but the last are of no account.
  std::string p = path.substr(0, 259);
  int last = 0;
  // Starting at 1 skips the leading slash, which would give an empty name.
  for (std::size_t i = 1; i < p.size(); ++i)
    if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
  // For a folder that exists this fails with EEXIST, so a nonzero result does not mean that the
  // folder is missing. With "/data/out/" the loop makes "/data" and "/data/out", and this call
  // then finds the folder there.
  last = ::mkdir(p.c_str(), 0755);
  return last == 0 ? 0 : platform::Win32FromErrno(errno);
}

DWORD CCluster::RemoveOutputShare() {
  platform::ShareInfo info;
  // Any failure of the query counts as no share to remove, and gives 0.
  if (platform::NetShareGetInfo("", kShare, &info) != 0) return 0;
  // The program is started without waiting, so 0 means that it was started, not that the share is
  // gone.
  DWORD r = StartUnshare(kShare);
  if (r != 0) Trace("Failed to create process \"quorinunshare.exe TAVSOUT$\"");
  return r;
}

// Stops at the first registry or share error and returns it, with the values written before it
// left in place. Folder creation is not checked. The model lock is held throughout, including the
// waits between share attempts.
DWORD CCluster::SetServerEnvironment(CClusterGroup* g) {
  std::lock_guard lock(ModelMutex());
  if (g->m_dwServerType == kServerTypeOther) return 0;
  DWORD r;
  if (g->m_dwServerType == kServerTypeTavo) {
    // For the computer name VC1 the value becomes \\VC1\TAVSOUT$\, so output is reached through
    // the group's name and not the node's.
    if ((r = WriteString("TVOPSVC\\INITINFO", "StdOutPath", "\\\\" + g->m_strVcomName + "\\TAVSOUT$\\")) != 0) return r;
    // The folder has to be there before the share below is pointed at it.
    CreateFolderTree(g->m_strOutPath);
    if ((r = WriteDword("TVOPSVC\\INITINFO", "InterValOfJobStatus", 0xFFFFFFFFu, "0xffffffff")) != 0) return r;
    if ((r = WriteDword("TVOPSVC\\PERFORM", "AutoJobInfo", 1, "1")) != 0) return r;
    if ((r = WriteString("JOBQUEUE", "JobQueDir", g->m_strQuePath)) != 0) return r;
    CreateFolderTree(g->m_strQuePath);
    if ((r = WriteString("TavoPlan\\Parameters", "DataPath", g->m_strSchPath)) != 0) return r;
    CreateFolderTree(g->m_strSchPath);
    // The share is made here at once; the removal of an older one is
    // awaited first so that it cannot take the new one away.
    platform::NetShareDel("", kShare);
    platform::ShareInfo share;
    share.name = kShare;
    share.path = g->m_strOutPath;
    // The share takes the path without its last separator: "/data/out/" is shared as "/data/out".
    if (!share.path.empty() && (share.path.back() == '/' || share.path.back() == '\\')) share.path.pop_back();
    share.permissions = 127;
    // Counts down from 9 to 0, which makes ten attempts with nine waits between them, about nine
    // seconds at the default share_retry_ms of 1000. The last failure returns at once without
    // another wait.
    for (int left = 9;; --left) {
      Trace("NetShareAdd Call[%d] %s", left, share.path.c_str());
      r = platform::NetShareAdd("", share);
      if (r == 0) break;
      if (left == 0) {
        Trace("Failed to share folder TAVSOUT = %s : error = %u", g->m_strOutPath.c_str(), r);
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(share_retry_ms));
    }
    Trace("Shared folder [%s] = %s", kShare, share.path.c_str());
  }
  if ((r = WriteString("TVOPSVC\\INITINFO", "LogFilePath", g->m_strLogPath)) != 0) return r;
  CreateFolderTree(g->m_strLogPath);
  return WriteString("TVOPSVC\\INITINFO", "MachineName", g->m_strVcomName);
}

// Points the values back at this node's name and the folders under the install folder. It goes by
// the group's present type, so that must be the same as when SetServerEnvironment ran, or the Tavo
// part is left out. InterValOfJobStatus, AutoJobInfo and the created folders stay as they are.
DWORD CCluster::ResetServerEnvironment(CClusterGroup* g) {
  std::lock_guard lock(ModelMutex());
  if (g->m_dwServerType == kServerTypeOther) return 0;
  DWORD r;
  if (g->m_dwServerType == kServerTypeTavo) {
    if ((r = WriteString("TVOPSVC\\INITINFO", "StdOutPath", "\\\\" + computer_name_ + "\\TAVSOUT$\\")) != 0) return r;
    if ((r = WriteString("JOBQUEUE", "JobQueDir", Join(install_folder_, "/QUE/"))) != 0) return r;
    if ((r = WriteString("TavoPlan\\Parameters", "DataPath", Join(install_folder_, "/SCHEDULE/"))) != 0) return r;
    platform::NetShareDel("", kShare);
    Trace("Unshared folder TAVSOUT");
  }
  if ((r = WriteString("TVOPSVC\\INITINFO", "LogFilePath", Join(install_folder_, "/LOG/"))) != 0) return r;
  RegKey k;
  std::string path = Key("TVOPSVC\\INITINFO");
  // Open is enough here, since the LogFilePath write just above has created this same key if it
  // was missing.
  if ((r = k.Open(RegRoot::LocalMachine, path, platform::KEY_ALL_ACCESS)) != 0) {
    Trace("Failed to open registry key %s", path.c_str());
    return r;
  }
  r = k.DeleteValue("MachineName");
  // A value that is already gone counts as deleted, so a second reset also succeeds.
  if (r != 0 && r != platform::ERROR_FILE_NOT_FOUND) {
    Trace("Failed to delete registry value \"MachineName\"");
    return r;
  }
  Trace("Delete registry %s/\"MachineName\"", path.c_str());
  return 0;
}

DWORD CCluster::AddMachineEntry(const std::string& name) {
  RegKey k;
  DWORD how = 0;
  DWORD r = k.Create(RegRoot::LocalMachine, Key("MACHINE\\") + name, platform::REG_OPTION_NON_VOLATILE,
                     platform::KEY_ALL_ACCESS, &how);
  if (r != 0) return r;
  // Only a key made by this call gets the starting value; the limit of a machine already entered
  // is kept.
  if (how == platform::REG_CREATED_NEW_KEY) return k.SetDword("MaxRunningJob", 0xFFFFFFFFu);
  return 0;
}

// Works like AddMachineEntry: a queue that already exists is left untouched, and its folder is not
// made again either. A new one gets its starting values and, when the model has a Tavo group, a
// folder below that group's queue path.
DWORD CCluster::AddMachineQueue(const std::string& name) {
  RegKey k;
  DWORD how = 0;
  DWORD r = k.Create(RegRoot::LocalMachine, Key("JOBQUEUE\\") + name, platform::REG_OPTION_NON_VOLATILE,
                     platform::KEY_ALL_ACCESS, &how);
  if (r != 0 || how != platform::REG_CREATED_NEW_KEY) return r;
  const std::pair<const char*, DWORD> first[] = {
      {"JobQueType", 0}, {"JobQueCondition", 0}, {"MaxRunningJob", 100}, {"Priority", 8}, {"MachineCount", 1}};
  for (const auto& [n, v] : first)
    if ((r = k.SetDword(n, v)) != 0) return r;
  char multi[17] = {};
  // At most 15 characters go into 17 zeroed bytes, so at least two NULs follow the name.
  // REG_MULTI_SZ needs both: one ends the string, the other the list.
  std::memcpy(multi, name.c_str(), std::min<std::size_t>(15, name.size()));
  (void)k.SetValue("MachineName", platform::REG_MULTI_SZ, multi, sizeof multi);  // its result is not counted
  if ((r = k.SetDword("ExecErrorRetryCount", 5)) != 0) return r;
  if ((r = k.SetDword("ExecErrorRetryInterval", 1)) != 0) return r;
  CClusterGroup* tavo = nullptr;
  // The two parts are joined without a separator, so m_strQuePath must end in a slash:
  // "/data/que/" and "VC1" give "/data/que/VC1".
  if (FindTavoServerGroup(&tavo)) CreateFolderTree(tavo->m_strQuePath + name);
  return 0;
}

// The result covers the machine entry and the queue alone. The queue is not tried when the entry
// failed, and the rights are not tried when either did.
DWORD CCluster::ConvertMachine(const std::string& name) {
  DWORD r = AddMachineEntry(name);
  if (r == 0) r = AddMachineQueue(name);
  if (r != 0) return r;
  // The rights of this node, copied for the name; their result does not count.
  RegKey sec;
  std::string sec_path = Key("TavSecurity");
  DWORD e = sec.Open(RegRoot::LocalMachine, sec_path, platform::KEY_READ);
  if (e != 0) {
    Trace("Failed to open key %s: error = %u", sec_path.c_str(), e);
    return r;
  }
  RegKey src, dst;
  e = src.Open(sec, computer_name_, platform::KEY_READ);
  Trace("src %s open: ret=%u", computer_name_.c_str(), e);
  if (e != 0) return r;
  DWORD how = 0;
  e = dst.Create(RegRoot::LocalMachine, sec_path + "\\" + name, platform::REG_OPTION_NON_VOLATILE,
                 platform::KEY_ALL_ACCESS, &how);
  Trace("dst %s open: ret=%u", name.c_str(), e);
  // Rights are copied only into a key made just now, so those already set for the name are kept.
  // For this node's own name the key exists, as src was opened from it, and nothing is copied onto
  // itself.
  if (e == 0 && how == platform::REG_CREATED_NEW_KEY) {
    e = CopyKey(this, dst, src);
    Trace("[CopyKey] copy key %s to %s: ret=%u", computer_name_.c_str(), name.c_str(), e);
  }
  return r;
}

// Under each subkey of TavSecurity, copies this node's entry to the group's computer name and to
// its other servers. New keys go below k and not directly below TavSecurity, so the index of the
// outer enumeration stays valid.
bool CCluster::ConvertSecurity(CClusterGroup* g) {
  Trace("Convert security");
  RegKey sec;
  std::string sec_path = Key("TavSecurity");
  DWORD r = sec.Open(RegRoot::LocalMachine, sec_path, platform::KEY_READ);
  if (r != 0) {
    Trace("Failed to open key %s: error = %u", sec_path.c_str(), r);
    return false;
  }
  DWORD failed = 0;
  for (DWORD i = 0; failed == 0; ++i) {
    std::string k;
    r = sec.EnumKey(i, &k);
    if (r == platform::ERROR_NO_MORE_ITEMS) break;
    if (r != 0) {
      failed = r;
      break;
    }
    if (SameName(k, "\"FailureAudit") || SameName(k, "Parameters")) continue;
    RegKey kk;
    r = kk.Open(sec, k, platform::KEY_READ);
    Trace("key %s\\%s open: ret=%u", sec_path.c_str(), k.c_str(), r);
    if (r != 0) {
      failed = r;
      break;
    }
    // Unlike ConvertMachine, this copies into an existing entry as well, overwriting values of the
    // same name.
    auto copy_into = [&](const std::string& target) -> DWORD {
      RegKey dst, src;
      std::string base = sec_path + "\\" + k;
      DWORD e = dst.Create(RegRoot::LocalMachine, base + "\\" + target, platform::REG_OPTION_NON_VOLATILE,
                           platform::KEY_ALL_ACCESS);
      Trace("dst %s\\%s\\%s open: ret=%u", sec_path.c_str(), k.c_str(), target.c_str(), e);
      if (e != 0) return e;
      // Opened after the target was created, so a subkey without an entry for this node fails here
      // with an empty target left behind.
      e = src.Open(kk, computer_name_, platform::KEY_READ);
      Trace("src %s\\%s\\%s open: ret=%u", sec_path.c_str(), k.c_str(), computer_name_.c_str(), e);
      if (e != 0) return e;
      e = CopyKey(this, dst, src);
      Trace("[CopyKey] copy key %s\\%s\\%s to %s\\%s\\%s: ret=%u", sec_path.c_str(), k.c_str(), computer_name_.c_str(),
            sec_path.c_str(), k.c_str(), target.c_str(), e);
      return e;
    };
    DWORD state = copy_into(g->m_strVcomName);
    // This node among the group's servers is the source itself: creating
    // its entry would make an empty one up where it was missing and let a
    // store without this node's rights pass as converted.
    for (const std::string& s : g->m_listServers)
      if (!SameName(s, computer_name_)) state = copy_into(s);
    failed = state;
  }
  if (failed == 0) {
    Trace("Succeeded to convert security");
    return true;
  }
  Trace("Failed to convert security: error = %u", failed);
  return false;
}

// Writes the files one after another and gives up at the first failure; files written before that
// keep their new values.
bool CCluster::ConvertSuiteIni(CClusterGroup* g) {
  auto write = [&](const std::string& file, const char* section, const char* key, const std::string& value,
                   const char* ok_text, const char* failed_text) {
    // Both texts are printf formats: ok_text takes the value, failed_text the value and then the
    // error number.
    if (platform::WritePrivateProfileString(section, key, value.c_str(), file.c_str())) {
      Trace(ok_text, value.c_str());
      return true;
    }
    Trace(failed_text, value.c_str(), platform::GetLastError());
    return false;
  };
  auto suite_ini = [&](const std::string& file) {
    // The && means that Quorin is not written when SERVER_NAME failed.
    return write(file, "Control", "SERVER_NAME", g->m_strVcomName, "Succeeded to convert SERVER_NAME = %s",
                 "Failed to convert SERVER_NAME = %s, error = %u") &&
           write(file, "Control", "Quorin", "1", "Succeeded to set Quorin = %s",
                 "Failed to set Quorin = %s, error = %u");
  };
  Trace("Convert TAVO.INI");
  if (!suite_ini(install_folder_ + "/TAVO.INI")) return false;
  Trace("Convert TVOPSVC.INI");
  if (!write(install_folder_ + "/TVOPSVC.INI", "Env", "SetDef", "0", "Succeeded to set SetDef = %s",
             "Failed to set SetDef = %s, error = %u"))
    return false;
  // The 16-bit clients' copy exists only where such clients are installed.
  struct stat st {};
  if (::stat((install_folder_ + "/WIN32").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Trace("Convert WIN32\\TAVO.INI");
    if (!suite_ini(install_folder_ + "/WIN32/TAVO.INI")) return false;
  }
  return true;
}

bool CCluster::SetQueueJobControl(DWORD value) {
  Trace("Set \"QueueJobControl\" = TAVO_SUSPENDJOB_ALLJOB");
  RegKey k;
  std::string path = Key("TVOPSVC\\INITINFO");
  // Creates the key if needed, so the setting can be made before anything else has written to
  // INITINFO.
  if (k.Create(RegRoot::LocalMachine, path, platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS) != 0) {
    Trace("Failed to open registry key %s", path.c_str());
    return false;
  }
  if (k.SetDword("QueueJobControl", value) != 0) {
    Trace("Failed to write registry value \"QueueJobControl\" = TAVO_SUSPENDJOB_ALLJOB");
    return false;
  }
  Trace("Succeeded to set \"QueueJobControl\" = TAVO_SUSPENDJOB_ALLJOB");
  return true;
}

// p carries the wanted settings and g is the model's own object of the same group name; computer
// name and servers come from g. Nothing is changed until type, uniqueness and group name have been
// checked.
DWORD CCluster::SetGroupProperty(const CClusterGroup* p) {
  std::lock_guard lock(ModelMutex());
  if (p->m_dwServerType > kServerTypeOther) return kSetBadServerType;
  if (p->m_dwServerType == kServerTypeTavo) {
    // Only one group may be the Tavo server. The group that already has this type passes, so its
    // folders can be set again.
    for (CClusterGroup* g : groups_)
      if (g->m_dwServerType == kServerTypeTavo && !SameName(g->m_strGroupName, p->m_strGroupName))
        return kSetOtherTavoGroup;
  }
  CClusterGroup* g = nullptr;
  if (!FindGroup(p->m_strGroupName.c_str(), &g)) return kSetNoSuchGroup;
  DWORD result = 0;
  if (p->m_dwServerType == kServerTypeTavo) {
    // Conversion results for machines are not counted, so one failing server does not keep the
    // others from being converted.
    ConvertMachine(g->m_strVcomName);
    for (const std::string& s : g->m_listServers) ConvertMachine(s);
    RemoveOutputShare();
    // Failures of the rights and of the INI files are collected in result and do not stop the
    // settings from being stored.
    if (!ConvertSecurity(g)) result |= kSetRightsFailed;
    if (!ConvertSuiteIni(g)) result |= kSetIniFailed;
    if (!SetQueueJobControl(1)) result = kSetWriteFailed;
  } else if (p->m_dwServerType == kServerTypeJob) {
    ConvertMachine(g->m_strVcomName);
  }
  // The model takes the new settings before the registry does, so when the write below fails it
  // already holds them.
  g->m_dwServerType = p->m_dwServerType;
  if (p->m_dwServerType == kServerTypeTavo) {
    g->m_strLogPath = p->m_strLogPath;
    g->m_strQuePath = p->m_strQuePath;
    g->m_strOutPath = p->m_strOutPath;
    g->m_strSchPath = p->m_strSchPath;
  } else {
    // A job server keeps only its log folder, and any other type keeps none, which matches what
    // ReadGroupProperties reads back for a job server.
    g->m_strLogPath = p->m_dwServerType == kServerTypeJob ? p->m_strLogPath : "";
    g->m_strQuePath.clear();
    g->m_strOutPath.clear();
    g->m_strSchPath.clear();
  }
  // WriteGroupProperties creates its subkey through vcom_, which is open only between these two
  // calls.
  if (OpenVcomKey() != 0) return kSetWriteFailed;
  DWORD w = WriteGroupProperties(g);
  CloseVcomKey();
  if (w != 0) return kSetWriteFailed;
  return result;
}

}  // namespace tvcl
