// The job log's day index lives in the registry under HKEY_LOCAL_MACHINE:
// <day key>\YYYY/MM/DD (the slashes belong to the key name) with one
// REG_DWORD value "SeekSize". These calls are all the job log needs of it.
#pragma once

#include "platform/base/types.h"

namespace tvlog {

// Deletes the key with all its subkeys; 0 also when it is absent.
platform::DWORD DayIndexDeleteTree(const char* key);
// Creates <key>\<day> with SeekSize = position unless that day key exists
// (then 0 without writing: the first position of a day stays).
platform::DWORD DayIndexSetFirst(const char* key, const char* day, platform::DWORD position);
// Deletes <key>\<day> (not its subkeys).
platform::DWORD DayIndexDeleteDay(const char* key, const char* day);

}  // namespace tvlog
