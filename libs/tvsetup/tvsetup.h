// libtvsetup.so: the steps of the suite's installer and uninstaller, one
// export per step. Every export runs on the caller's thread, keeps no state
// between calls, and reports through its result and (where it has one) a
// message written into the caller's text buffer: a fixed text, usually a
// line break and a detail line naming the system call that failed
// ("ERROR->OpenSCManager(): 5") or "SUCCESS: 0". The buffer must hold at
// least TVIST_TEXT_SIZE bytes. Strings are CP932.
//
// Results are 0 on success and otherwise the failing call's system error
// (Win32 numbers); the account helpers return -1 on failure.
//
// Product form 2 selects the brand names ("ORVEX/..."); any other value the
// plain ones. Installation kind 10 or 30 registers a service to start
// automatically, any other kind disabled; with a start choice (the exports
// ending in "1"), kinds 10 and 30 start automatically for choice 0, on
// demand for 1, and any other choice is refused by the service manager
// (87).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVIST_TEXT_SIZE 1024
#define TVIST_API __attribute__((visibility("default")))

/* Services. */
TVIST_API int32_t TVIST_DeleteOldService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_ExistServices(int32_t reserved1, int32_t reserved2);
TVIST_API int32_t UninstInitialize(int32_t reserved1, int32_t reserved2, int32_t reserved3);
TVIST_API int32_t UninstUnInitialize(int32_t reserved1, int32_t reserved2, int32_t reserved3);

TVIST_API int32_t TVIST_SetTavoWatchService(const char* folder, const char* account, const char* password,
                                            int32_t product_form, int32_t install_kind, char* text);
TVIST_API int32_t TVIST_SetTavoWatchService1(const char* folder, const char* account, const char* password,
                                             int32_t product_form, int32_t install_kind, int32_t start_choice,
                                             char* text);
TVIST_API int32_t TVIST_DeleteTavoWatchService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_StopTavoWatchService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_StartTavoWatchService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_ExistTavoWatchService(char* text);
TVIST_API int32_t TVIST_TavoWatchServiceStatus(char* text);

TVIST_API int32_t TVIST_SetTvPlanService(const char* folder, int32_t product_form, int32_t install_kind, char* text);
TVIST_API int32_t TVIST_SetTvPlanService1(const char* folder, int32_t product_form, int32_t install_kind,
                                          int32_t start_choice, char* text);
TVIST_API int32_t TVIST_DeleteTvPlanService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_StopTvPlanService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_StartTvPlanService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_ExistTvPlanService(char* text);

TVIST_API int32_t TVIST_SetDrivenService(const char* folder, int32_t product_form, int32_t install_kind, char* text);
TVIST_API int32_t TVIST_SetDrivenService1(const char* folder, int32_t product_form, int32_t install_kind,
                                          int32_t start_choice, char* text);
TVIST_API int32_t TVIST_DeleteDrivenService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_StopDrivenService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_StartDrivenService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_ExistDrivenService(char* text);

TVIST_API int32_t TVIST_SetSdsvcService(const char* folder, const char* account, const char* password,
                                        int32_t product_form, int32_t install_kind, char* text);
TVIST_API int32_t TVIST_SetSignalDeskeService(const char* folder, const char* account, const char* password,
                                              int32_t product_form, int32_t install_kind, int32_t start_choice,
                                              char* text);
TVIST_API int32_t TVIST_DeleteSdsvcService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_StopSdsvcService(int32_t product_form, int32_t reserved, char* text);
TVIST_API int32_t TVIST_ExistSignalDeskService(char* text);

/* Processes, the job daemon and shares. */
TVIST_API int32_t TVIST_CreateProc(const char* program, const char* parameters, const char* folder, int32_t show,
                                   char* text);
TVIST_API int32_t TVIST_CreateProcWait(const char* program, const char* parameters, const char* folder, int32_t show,
                                       char* text);
TVIST_API int32_t TVIST_DeleteDM(char* text);
TVIST_API int32_t TVIST_CreateShare(const char* folder, const char* share_name, char* share_out, char* text);
TVIST_API int32_t TVIST_DeleteShare(const char* folder, char* text);
TVIST_API int32_t TVIST_ReturnShareResource(const char* share_name, char* path_out, char* text);

/* File and registry security. */
TVIST_API int32_t TVIST_SetFileSecurityTavo(const char* folder, char* text);
TVIST_API int32_t TVIST_SetFileSecurity(const char* folder, const char* pattern, char* text);
TVIST_API int32_t TVIST_SetFileAttribute(const char* folder, const char* pattern, char* text);
TVIST_API int32_t TVIST_SetRegSecurity(const char* key_path, char* text);
TVIST_API int32_t TVIST_SetFileSecuritySox(const char* folder, int32_t reserved, const char* account, char* text);
TVIST_API int32_t TVIST_SetFileSecuritySoxEvt(const char* folder, int32_t reserved, const char* first_account,
                                              const char* second_account, char* text);

/* Event-log source, registry move, accounts. */
TVIST_API int32_t TVIST_SetTavoEventLog(const char* folder, int32_t product_form, char* text);
TVIST_API int32_t TVIST_MoveTavoReg(const char* new_key, const char* old_key, int32_t delete_old, char* text);
TVIST_API int32_t TVIST_GetMachineName(char* name, char* text);
TVIST_API int32_t TVIST_GetUserDomain(char* domain, char* account, char* text);
TVIST_API int32_t TVIST_NetUserGetGroups(const char* domain, const char* user, const char* group, char* text);
TVIST_API int32_t TVIST_NetGetDCName(char* name, char* text);
TVIST_API int32_t TVIST_GetUserName(char* name, char* text);
TVIST_API int32_t TVIST_GetServiceAccount_PWD(const char* path, char* account, char* password);

/* The name bound to an ordinal of the export table; NULL for an unused one. */
TVIST_API const char* TVIST_OrdinalName(int32_t ordinal);

#ifdef __cplusplus
}
#endif
