// The service's two traces.
//   Line trace: TraceWrite appends "date,time,thread,message" lines to
//   ProgramDir()/TVLSTRACE.TXT while [Debug] Trace2 of TVOPSVC.INI is not
//   0; equal messages in a row collapse into one line and a "Previous
//   Message N times" line; the file is written over from its start once it
//   reaches [Debug] Trace2_Size megabytes (0 or missing: 5).
//   Record trace: TraceDump writes framed records with a hex dump to the
//   file the settings name ([Debug] TraceDir + "TVOPSVC.LOG", else
//   ProgramDir()/TVOPSVC.LOG), only for the kinds the trace area selects.
// Tracing never fails its caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace opsvc {

using platform::DWORD;

// Record types of TraceDump besides the trace areas.
inline constexpr int kTraceNormal = 1;
inline constexpr int kTraceError = 2;
inline constexpr int kTraceInformation = 3;

// Sets up the line trace (file name, state); once at process start.
void TraceInit();
void TraceWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));
// False while the trace is off and its settings unchanged: a TraceWrite
// now would write nothing.
bool TraceMayWrite();
void TraceDump(int kind, DWORD code, DWORD length, const void* data, const char* comment);

// The trace area for a [Debug] Trace value (0 = off).
int TraceLevelFromKeyword(std::string_view value);
// Whether a record of `kind` is written under `area`; *type receives the
// type written (kinds 5 to 7 become 3 under area -1).
bool TraceAreaSelects(int area, int kind, int* type = nullptr);

// Set by the settings at start: the area and the record trace's file.
void SetRecordTrace(int area, std::string path);
int RecordTraceArea();
const std::string& RecordTracePath();

// The lines of one record as TraceDump writes them (for tests and TraceDump).
std::string FormatTraceRecord(int type, DWORD code, DWORD length, const void* data, const char* comment, long long now);

}  // namespace opsvc
