/* The named-pipe gateway: the pipe calls of the suite's services and GUIs
 * as plain C exports of libtvgateway.so, one per operation, over
 * platform/pipe. Each takes the arguments of the system call it stands for,
 * in that order, and fails the same way: FALSE, or TVG_INVALID_HANDLE for
 * the opens, with the reason in the calling thread's last error
 * (platform::GetLastError, or TvgGetLastError from C).
 *
 * Handles are small numbers, never addresses: a stale or foreign handle
 * gives ERROR_INVALID_HANDLE instead of touching memory. An overlapped
 * record's hEvent is a platform::Event* (platform/sync) or null; the record
 * must stay in place until its operation has completed. Security attributes
 * are accepted and ignored: every local user may open a pipe and the server
 * checks who did. */
#ifndef TAVO_OUTSIDE_TVGATEWAY_H
#define TAVO_OUTSIDE_TVGATEWAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* TVG_HANDLE;
typedef int32_t TVG_BOOL;
#define TVG_INVALID_HANDLE ((TVG_HANDLE)(intptr_t)-1)

typedef struct TVG_OVERLAPPED {
  uintptr_t Internal;     /* status of the operation, 997 while it runs */
  uintptr_t InternalHigh; /* bytes transferred */
  uint32_t Offset;        /* unused by pipes */
  uint32_t OffsetHigh;
  void* hEvent; /* platform::Event*, set when the operation completes */
} TVG_OVERLAPPED;

#define TVG_OPEN_EXISTING 3u

/* Ordinal 2 */
TVG_HANDLE TvgCreateNamedPipe(const char* name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                              uint32_t out_size, uint32_t in_size, uint32_t default_timeout, void* security_attributes);
/* Ordinal 3: the client end of \\.\pipe\x or \\HOST\pipe\x. */
TVG_HANDLE TvgCreateFile(const char* name, uint32_t access, uint32_t share_mode, void* security_attributes,
                         uint32_t disposition, uint32_t flags, TVG_HANDLE template_file);
/* Ordinal 4: nonzero when connected; ERROR_PIPE_CONNECTED (535) means
 * connected too; with an overlapped record on an overlapped instance,
 * FALSE with ERROR_IO_PENDING (997) and the event set on connection. */
TVG_BOOL TvgConnectNamedPipe(TVG_HANDLE pipe, TVG_OVERLAPPED* overlapped);
/* Ordinal 5 */
TVG_BOOL TvgDisconnectNamedPipe(TVG_HANDLE pipe);
/* Ordinal 6 */
TVG_BOOL TvgFlushFileBuffers(TVG_HANDLE handle);
/* Ordinal 7: ERROR_MORE_DATA (234) for a message longer than the buffer. */
TVG_BOOL TvgReadFile(TVG_HANDLE handle, void* buffer, uint32_t size, uint32_t* read, TVG_OVERLAPPED* overlapped);
/* Ordinal 8 */
TVG_BOOL TvgWriteFile(TVG_HANDLE handle, const void* buffer, uint32_t size, uint32_t* written,
                      TVG_OVERLAPPED* overlapped);
/* Ordinal 10 */
TVG_BOOL TvgCloseHandle(TVG_HANDLE handle);
/* Ordinal 11: ERROR_IO_INCOMPLETE (996) while running and wait is FALSE. */
TVG_BOOL TvgGetOverlappedResult(TVG_HANDLE handle, TVG_OVERLAPPED* overlapped, uint32_t* transferred, TVG_BOOL wait);
/* Ordinal 12: read mode (PIPE_READMODE_MESSAGE 2, PIPE_NOWAIT 1); the
 * collection arguments are accepted and ignored, as for local pipes. */
TVG_BOOL TvgSetNamedPipeHandleState(TVG_HANDLE pipe, uint32_t* mode, uint32_t* max_collection_count,
                                    uint32_t* collect_data_timeout);

/* The calling thread's last error as the calls above left it. */
uint32_t TvgGetLastError(void);

/* The export of each ordinal (2 to 12; ordinal 9 is not bound), or null. */
const char* TvgOrdinalName(int ordinal);

#ifdef __cplusplus
}
#endif

#endif
