/* The client library's file and folder pickers (libtvdialogs.so), for the
 * suite's GUIs: a program to run as a job and a folder to run it in, turned
 * into the path that the server and the running machines reach (a mapped
 * drive's network path, or the path through a share of this computer).
 * owner is the calling window (a QWidget*) or null; the caller's Qt
 * application must exist for the two pickers. */
#ifndef TAVO_API_DIALOGS_FILE_PICKERS_H
#define TAVO_API_DIALOGS_FILE_PICKERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a file was chosen (its path in path, at least 261 bytes), 0 when
 * the user cancelled or the dialog failed. filter: pairs of NUL-terminated
 * texts (label, patterns separated by ';'), ended by an empty text; null
 * for the default filter, which limits index to 0 or 1. title null: "開く". */
int32_t TavoJobReference(void* owner, char* path, const char* title, const char* filter, int32_t index);
/* path (at least 261 bytes): in the initial folder, out the chosen one.
 * Non-zero when a folder was chosen. */
int32_t TavoGetDirectory(void* owner, char* path);
/* 1 when chosen local paths are turned into network paths, 0 when not
 * ([Control] DisableAutoUNC=ON in TAVO.INI). *error: 0, or the error of
 * reading the installation folder (the result is then 1). */
int32_t TavoGetAutoUNC(int32_t* error);
/* 1 on the system family whose path rules the pickers follow, 0 when the
 * system's version cannot be read. */
int32_t TavoGetOSVersion(void);

#ifdef __cplusplus
}
#endif

#endif
