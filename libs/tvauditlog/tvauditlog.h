/* The operation-log writer: libtvauditlog.so records who changed what for
 * the suite's services (component "L" the operation service, "S" the
 * schedule service, "E" the event manager).
 *
 * Settings are the Sox values under <product key>\TVOPSVC\INITINFO
 * (SoxTrace, SoxRotateMode, SoxRotateTime, SoxRotateSize, SoxLogPath,
 * SoxRetryInterval, SoxRetryCount, SoxServiceOption, SoxTraceRenew), read
 * again for every entry so that a changed setting takes effect at once.
 *
 * Files: one folder (SoxLogPath, default <installation folder>/SOX/), one
 * series of files per component named "SOX<c>_YYYYMMDD_HHMMSS.LOG" after
 * the local time they were started ("_NNN" added when two start in one
 * second); the newest is the current one. A file is switched when the
 * rotation time of day has passed since it was started (modes 1 and 3),
 * when an entry would take it past SoxRotateSize megabytes (modes 2 and 3),
 * and on a switch request. Entries are CSV lines in CP932 ending in CR LF,
 * the form that tvauditconv reads (the component is the file's name):
 *   date time.ms,user,target,action,option
 * Line breaks inside fields become blanks, so one entry is one line, and a
 * field holding a comma or quote is quoted. Values of settings whose name
 * says they hold a password are written as "****".
 *
 * Writers are serialised within the process and, through a lock file in
 * the folder, across processes. A write that fails is tried again
 * SoxRetryCount times SoxRetryInterval ms apart; when it still fails and
 * SoxServiceOption is 1, the host service is stopped (the callback given
 * to TvAuditSetStopHandler, else SIGTERM to this process).
 *
 * Every export is callable from any thread; no exception leaves one. */
#ifndef TAVO_OUTSIDE_TVAUDITLOG_H
#define TAVO_OUTSIDE_TVAUDITLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ordinal 1: start; reads the settings and makes the folder. 1, or 0 when
 * the folder cannot be made. */
int32_t TvAuditStart(void);
/* Ordinal 2: one entry; null texts count as empty. 1 when written (or when
 * SoxTrace is 0), 0 when it could not be written. */
int32_t TvAuditWrite(const char* user, const char* target, const char* action, const char* option);
/* Ordinal 3: the current file of a component ("L", "S", "E"): its path
 * (at most 260 bytes and NUL into 261), creation time as a file time (UTC,
 * 100 ns since 1601) and size, each output optional. 1 when a file exists,
 * else 0 with the outputs untouched. */
int32_t TvAuditGetFileState(const char* component, char* path, uint64_t* created, uint64_t* size);
/* Ordinal 4: switch request, bits 1 L, 2 S, 4 E. This process's own
 * component switches at once; the other bits are left as pending switches
 * in SoxTraceRenew, which each component takes (and clears) at its next
 * entry. Nonzero on success. */
int32_t TvAuditRenew(uint32_t bits);
/* Ordinal 6: end. */
void TvAuditEnd(void);

/* Not bound by ordinal: the component this process writes as ("L" unless
 * the program's name says otherwise), and how the host service is stopped
 * when the log cannot be written. */
void TvAuditSetComponent(const char* component);
void TvAuditSetStopHandler(void (*stop)(void* context), void* context);

/* The export of each ordinal (1, 2, 3, 4, 6), or null. */
const char* TvAuditOrdinalName(int ordinal);

#ifdef __cplusplus
}
#endif

#endif
