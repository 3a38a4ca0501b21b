/* The server-side box module interface of the event manager server: the
 * in-memory item and detail records a module is handed, the three entry
 * points a module exports and the two exports of the server it may call.
 * One header for the server and every module of the build.
 *
 * Records are native (a 64-bit build): the fields keep their order and
 * meaning, pointer-sized fields are pointers. The stop event of a box is an
 * eventfd: readable (signalled) once the server asks the box to stop, so a
 * module can poll() it together with its own descriptors; reading it
 * resets it. Result texts go into the detail record's result slots in
 * blocks from EMLIB_malloc; the server frees them. A module keeps no
 * pointer to a record after it returns.
 *
 * Modules run in the module host tvevmodhost, a child process of the
 * server (module_wire.h), on copies of the records: what a call leaves in
 * the result slots, the result count and the save-at-stop flag goes back to
 * the server; logout lines go to the server's trace log. A module that does
 * not return within the 20 s a stop allows is ended with its host. */
#ifndef TAVO_EVSERVER_MODULE_API_H
#define TAVO_EVSERVER_MODULE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ITEMTYPE_EVENT 1
#define ITEMTYPE_ACTION 2
#define ITEMTYPE_LINE 3

#define BOXSTATUS_NORUN 0
#define BOXSTATUS_FINISHED 1
#define BOXSTATUS_EVTWAIT 2
#define BOXSTATUS_RUNNING 3
#define BOXSTATUS_RESERVED 4
#define BOXSTATUS_TRIGGERED 5
#define BOXSTATUS_ERROREND 6
#define BOXSTATUS_INVALID 7
#define BOXSTATUS_RETRYWAIT 8

#define EM_PARAM_SLOTS 32
#define EM_RESULT_SLOTS 50
#define EM_NAME_SIZE 65
#define EM_MODULE_SIZE 32

/* Results of EvtWait. */
#define EM_EVT_OCCURRED 0u
#define EM_EVT_NONE 1u
#define EM_EVT_SHUTDOWN 2u
#define EM_EVT_NO_PRODUCT 0x50000011u
#define EM_EVT_NO_POWER 0x50000012u
#define EM_EVT_NO_CLUSTER 0x50000013u
/* Result of ActionExec cut short by the stop event. */
#define EM_ACT_STOPPED 0x7FFFFFFFu

typedef struct ITEMDETAIL {
  const char* param[EM_PARAM_SLOTS]; /* box properties 10-41, line properties 2-33 */
  char name[EM_NAME_SIZE];
  char module[EM_MODULE_SIZE];
  char zero[3];
  const char* prop0;       /* box: source ids; line: source box id */
  const char* prop1;       /* box: destination ids; line: destination box id */
  const char* log_comment; /* box property 8 */
  int32_t no_transition_on_error;
  int32_t valid;
  int32_t poll_ms;
  int32_t delay_ms;
  uint32_t count;
  uint32_t result_count;
  int32_t sound;
  uint32_t result_code;
  int32_t module_error;
  char* result[EM_RESULT_SLOTS];
  /* Added here: who the definition belongs to (its registering user) and
   * its name, for modules that act for the owner (job submission,
   * commands). Owned by the server. */
  const char* owner_user;
  const char* definition_name;
} ITEMDETAIL;

typedef struct ALLINFO {
  uint32_t definition_id;
  int32_t item_id;
  int32_t item_type;
  int32_t kind;
  int32_t status;
  int32_t last_end;
  uint32_t retries_done;
  uint32_t retry_limit;
  uint32_t retry_interval_ms;
  uint32_t queued_runs;
  void* notify_event; /* server-private */
  int stop_event;     /* eventfd; -1 while no thread runs */
  void* thread;       /* server-private; null while no thread runs */
  int32_t save_at_stop;
  ITEMDETAIL* detail;
} ALLINFO;

typedef uint32_t (*D_EVTWAIT)(ALLINFO* box);
typedef uint32_t (*D_ACTIONEXEC)(ALLINFO* box);
typedef uint32_t (*D_MOVECONDITIONCHECK)(ALLINFO* box, ALLINFO* line, uint32_t index);

/* Exports of the server (libtvevserver.so). */
void* EMLIB_malloc(size_t size);
int32_t logout(const char* text);
/* A secret value as the console scrambled it (a line's value of a name of
 * attribute 0x400) unscrambled into out, a zero-filled buffer of at least
 * half the input's length plus one; the number of characters written. */
int32_t EM_decode(const char* scrambled, char* out);

/* Helpers for modules: true (1) once the box's stop event is signalled;
 * EMWaitStop waits up to timeout_ms for it (-1 without limit). Neither
 * resets the event. */
int32_t EMStopSignalled(const ALLINFO* box);
int32_t EMWaitStop(const ALLINFO* box, int32_t timeout_ms);
/* Watch reporting: a module that exports the int32 EMReportsWaitSet with
 * a nonzero value calls EMWaitSet once in each EvtWait, as soon as its
 * watch on its event source is set. Until then the server shows the box
 * about to wait (BOXSTATUS_RESERVED) rather than waiting, so that an
 * event sent once the box shows waiting always meets the watch. A box
 * whose module does not export it shows waiting from the call on. */
void EMWaitSet(const ALLINFO* box);
/* Puts a copy of text into the next free result slot (EMLIB_malloc'ed)
 * and raises the result count; 0 when stored, 1 when no slot or memory. */
int32_t EMAddResult(ALLINFO* box, const char* text);

#ifdef __cplusplus
}
#endif

#endif
