/* The client library's job queue selection dialog (libtvdialogs.so), for
 * the suite's GUIs; owner is the calling window (a QWidget*) or null. The
 * caller's Qt application must exist. */
#ifndef TAVO_API_DIALOGS_QUEUE_DIALOG_H
#define TAVO_API_DIALOGS_QUEUE_DIALOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 chosen (copied into queue, at least 16 bytes), 0 cancelled, 2 bad
 * arguments, else the queue listing's error code. */
int OpenJobQueDlgEx(void* owner, const char* server, const char* own_server, char* queue, int prefix, int mode);
/* The own server from TAVO.INI's SERVER_NAME; 2 when it is not set. */
int OpenJobQueDlg(void* owner, const char* server, char* queue, int prefix, int mode);
/* Client error code: 0 chosen, 0x6000000e cancelled, 0x60000000 bad
 * arguments, 0x60000003 no default server. */
uint32_t _TavoDispQueueDialog(const char* server, void* owner, char* queue, const char* caption);
uint32_t TavoDispQueueDialog(const char* server, void* owner, char* queue, const char* caption);

#ifdef __cplusplus
}
#endif

#endif
