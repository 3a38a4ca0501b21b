// libtvlogdb.so: the job-log database output. Every ended job's record
// goes into one table of an SQLite database file. The settings are the
// values of HKLM\<product key>\LogDB: "DSN" the database file, "TableName"
// the table (letters, digits and '_', starting with a letter or '_'),
// "UID" and "AuthStr" not used by SQLite and not stored anywhere.
// Functions return nonzero on success and set the last error on failure.
#pragma once

#include "libs/common/records/job_record.h"

extern "C" {
int InitLogDB();
int UninitLogDB();
int OpenLogDB();
int CloseLogDB();
int RegisterLogInfo(const common::tagTAV_LOGINFO* record);
// Bits of what is wrong: 1 the DSN, 2 the user or password, 4 the table
// name; 0 when the settings can be used.
unsigned CheckDBStuffs(const char* dsn, const char* uid, const char* auth, const char* table);
}
