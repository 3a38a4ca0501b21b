// The operation service's settings blocks, the bodies of the settings
// requests (GET/SETOPSVCCONFIG, GET/SETSOXCONFIG, GET/SETDMCONFIG).
// Little-endian, texts CP932 NUL-terminated within their fields.
//
// OpsvcConfig (1608 bytes):
//    0 u32[3] reserved           12 u32 MaxJobNo          16 u32 DrOka
//   20 char[257] LogFilePath    277 char[259] StdOutPath
//  536 u32 InterValOfJobStatus  540 u32 UseOfDMOnCUI      544 u32 QueueJobControl
//  548 u32 MachineCheckIntervalTime  552 u32 ServiceStartMode  556 u32 QueueJobSaveDay
//  560 u32 SecurityCheck        564 u32 AutoJobInfo       568 u32 SamplingData
//  572 u32 SamplingTime         576 char[256] DSN         832 char[256] TableName
// 1088 char[256] UID           1344 char[256] AuthStr    1600 u32 Enabled
// 1604 u32 CounterEnabled
// OpsvcConfigOld (1596 bytes): as above up to SecurityCheck (0..563), then
//  564 DSN, 820 TableName, 1076 UID, 1332 AuthStr, 1588 Enabled, 1592 CounterEnabled.
// SoxConfig (1132 bytes):
//    0 u32 SoxTrace     4 u32 SoxRotateMode   8 char[8] SoxRotateTime ("HH:MM")
//   16 u32 SoxRotateSize (MB)   20 char[264] SoxLogPath   284 u32 SoxRetryInterval
//  288 u32 SoxRetryCount  292 u32 SoxServiceOption  296 u32 SoxTraceRenew
//  300 char[261] file L   561 char[261] file S   822 char[262] file E
// 1084 3 x file time (created L, S, E)   1108 3 x u64 size (L, S, E)
// The file times and sizes are two u32 each, low word first.
// DMConfig (8 bytes): 0 u32 DMEnableLaunchUser, 4 u32 DMRunasAdmin.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "libs/common/records/fields.h"

namespace common {

struct OpsvcConfig {
  DWORD Reserved[3];
  DWORD MaxJobNo;
  DWORD DrOka;
  char LogFilePath[257];
  char StdOutPath[259];
  DWORD InterValOfJobStatus;
  DWORD UseOfDMOnCUI;
  DWORD QueueJobControl;
  DWORD MachineCheckIntervalTime;
  DWORD ServiceStartMode;
  DWORD QueueJobSaveDay;
  DWORD SecurityCheck;
  DWORD AutoJobInfo;
  DWORD SamplingData;
  DWORD SamplingTime;
  char DSN[256];
  char TableName[256];
  char UID[256];
  char AuthStr[256];
  DWORD Enabled;
  DWORD CounterEnabled;
};
static_assert(sizeof(OpsvcConfig) == 1608);
static_assert(offsetof(OpsvcConfig, MaxJobNo) == 12);
static_assert(offsetof(OpsvcConfig, LogFilePath) == 20);
static_assert(offsetof(OpsvcConfig, StdOutPath) == 277);
static_assert(offsetof(OpsvcConfig, InterValOfJobStatus) == 536);
static_assert(offsetof(OpsvcConfig, SecurityCheck) == 560);
static_assert(offsetof(OpsvcConfig, SamplingTime) == 572);
static_assert(offsetof(OpsvcConfig, DSN) == 576);
static_assert(offsetof(OpsvcConfig, AuthStr) == 1344);
static_assert(offsetof(OpsvcConfig, Enabled) == 1600);
static_assert(offsetof(OpsvcConfig, CounterEnabled) == 1604);

struct OpsvcConfigOld {
  DWORD Reserved[3];
  DWORD MaxJobNo;
  DWORD DrOka;
  char LogFilePath[257];
  char StdOutPath[259];
  DWORD InterValOfJobStatus;
  DWORD UseOfDMOnCUI;
  DWORD QueueJobControl;
  DWORD MachineCheckIntervalTime;
  DWORD ServiceStartMode;
  DWORD QueueJobSaveDay;
  DWORD SecurityCheck;
  char DSN[256];
  char TableName[256];
  char UID[256];
  char AuthStr[256];
  DWORD Enabled;
  DWORD CounterEnabled;
};
static_assert(sizeof(OpsvcConfigOld) == 1596);
static_assert(offsetof(OpsvcConfigOld, DSN) == 564);
static_assert(offsetof(OpsvcConfigOld, TableName) == 820);
static_assert(offsetof(OpsvcConfigOld, UID) == 1076);
static_assert(offsetof(OpsvcConfigOld, AuthStr) == 1332);
static_assert(offsetof(OpsvcConfigOld, Enabled) == 1588);
static_assert(offsetof(OpsvcConfigOld, CounterEnabled) == 1592);

// Copies the fields both settings layouts carry, in either direction (the
// older one lacks AutoJobInfo, SamplingData and SamplingTime). `copy_text`
// stores each text field: copy_text(char (&field)[N], std::string_view).
template <class To, class From, class CopyText>
void CopySharedOpsvcFields(To& to, const From& from, CopyText copy_text) {
  std::memcpy(to.Reserved, from.Reserved, sizeof to.Reserved);
  to.MaxJobNo = from.MaxJobNo;
  to.DrOka = from.DrOka;
  copy_text(to.LogFilePath, FieldText(from.LogFilePath));
  copy_text(to.StdOutPath, FieldText(from.StdOutPath));
  to.InterValOfJobStatus = from.InterValOfJobStatus;
  to.UseOfDMOnCUI = from.UseOfDMOnCUI;
  to.QueueJobControl = from.QueueJobControl;
  to.MachineCheckIntervalTime = from.MachineCheckIntervalTime;
  to.ServiceStartMode = from.ServiceStartMode;
  to.QueueJobSaveDay = from.QueueJobSaveDay;
  to.SecurityCheck = from.SecurityCheck;
  copy_text(to.DSN, FieldText(from.DSN));
  copy_text(to.TableName, FieldText(from.TableName));
  copy_text(to.UID, FieldText(from.UID));
  copy_text(to.AuthStr, FieldText(from.AuthStr));
  to.Enabled = from.Enabled;
  to.CounterEnabled = from.CounterEnabled;
}

// A 64-bit figure as two little-endian words (file times, sizes).
struct SplitU64 {
  DWORD Low;
  DWORD High;
};

struct SoxConfig {
  DWORD SoxTrace;          // 1 operation log written
  DWORD SoxRotateMode;     // 1 by date, 2 by size, 3 both
  char SoxRotateTime[8];   // "HH:MM"
  DWORD SoxRotateSize;     // megabytes
  char SoxLogPath[264];    // folder, with a final separator
  DWORD SoxRetryInterval;  // ms
  DWORD SoxRetryCount;
  DWORD SoxServiceOption;  // 1 stop the service when the log cannot be written
  DWORD SoxTraceRenew;     // pending switches: 1 L, 2 S, 4 E
  char FileL[261];
  char FileS[261];
  char FileE[262];
  SplitU64 Created[3];  // file times (UTC) of L, S, E
  SplitU64 Size[3];
};
static_assert(sizeof(SoxConfig) == 1132);
static_assert(offsetof(SoxConfig, SoxRotateTime) == 8);
static_assert(offsetof(SoxConfig, SoxRotateSize) == 16);
static_assert(offsetof(SoxConfig, SoxLogPath) == 20);
static_assert(offsetof(SoxConfig, SoxRetryInterval) == 284);
static_assert(offsetof(SoxConfig, SoxTraceRenew) == 296);
static_assert(offsetof(SoxConfig, FileL) == 300);
static_assert(offsetof(SoxConfig, FileS) == 561);
static_assert(offsetof(SoxConfig, FileE) == 822);
static_assert(offsetof(SoxConfig, Created) == 1084);
static_assert(offsetof(SoxConfig, Size) == 1108);

struct DMConfig {
  DWORD DMEnableLaunchUser;
  DWORD DMRunasAdmin;
};
static_assert(sizeof(DMConfig) == 8);

// Operation-log switch bits (SoxTraceRenew and the switch request).
inline constexpr DWORD kSoxRenewOpsvc = 1;
inline constexpr DWORD kSoxRenewPlansvc = 2;
inline constexpr DWORD kSoxRenewEventManager = 4;

}  // namespace common
