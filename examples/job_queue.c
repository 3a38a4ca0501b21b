/* job_queue: makes, changes, shows and removes a job queue of a server
 * through the client API (libTAVO.so, libs/TAVO/tavo.h).
 *
 *   job_queue add NAME [MAX]   a queue open for jobs, MAX of them running at
 *                              once (1 to 200, -1 for no limit; 1 when not
 *                              given), on the server's first machine
 *   job_queue set NAME MAX     changes how many of its jobs run at once
 *   job_queue show NAME        its state, multiplicity and machines
 *   job_queue delete NAME      removes it (it must hold no jobs: one that
 *                              holds some is named with their count)
 *
 * The server is this machine's (after `eval "$(scripts/instance env DIR)"`),
 * or the one TAVO_SERVER names. Changing queues needs the administrator's
 * right (ctrl), as root has it. Exit code: 0 done, 2 a usage error, else 1
 * with the API's error code printed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libs/TAVO/tavo.h"

static const char* server(void) {
  const char* s = getenv("TAVO_SERVER");
  return s != NULL && *s != '\0' ? s : ".";
}

static int failed(const char* what, TAVO_DWORD e) {
  fprintf(stderr, "job_queue: %s failed (error code %08lx)\n", what, (unsigned long)e);
  return 1;
}

static int usage(void) {
  fputs("usage: job_queue add NAME [MAX] | set NAME MAX | show NAME | delete NAME\n", stderr);
  return 2;
}

/* The first machine the server knows: its own, on a server of one. */
static TAVO_LONG first_machine(TAV_MACHINE_ENUMINFO* machine, void* user) {
  memcpy(user, machine->szMachineName, sizeof machine->szMachineName);
  return 1; /* enough */
}

/* A queue's current settings, found among the server's queues. */
struct found_queue {
  const char* name;
  int found;
  tagTAV_JOBQUEUEINFO info;
};

static TAVO_LONG take_queue(TAV_JOBQUEUE_ENUMINFO* q, void* user) {
  struct found_queue* f = (struct found_queue*)user;
  if (strcmp(q->szQueueName, f->name) != 0) return 0;
  f->found = 1;
  f->info.dwType = q->dwType;
  f->info.dwCondition = q->dwCondition;
  f->info.lMaxRunning = q->lMaxRunning;
  f->info.dwPriority = q->dwPriority;
  f->info.dwRetryCount = q->dwRetryCount;
  f->info.dwRetryInterval = q->dwRetryInterval;
  return 1;
}

static TAVO_LONG take_machine(const char* name, void* user) {
  tagTAV_JOBQUEUEINFO* info = (tagTAV_JOBQUEUEINFO*)user;
  if (info->dwMachineCount < 200) {
    strncpy(info->szMachineNames[info->dwMachineCount], name, 16);
    ++info->dwMachineCount;
  }
  return 0;
}

static int read_queue(const char* name, tagTAV_JOBQUEUEINFO* out) {
  struct found_queue f;
  TAVO_DWORD e;
  memset(&f, 0, sizeof f);
  f.name = name;
  e = TavoEnumJobQueueAll2(server(), take_queue, &f);
  if (e != 0) return failed("TavoEnumJobQueueAll2", e);
  if (!f.found) {
    fprintf(stderr, "job_queue: no job queue %s\n", name);
    return 1;
  }
  strncpy(f.info.szQueueName, name, sizeof f.info.szQueueName - 1);
  e = TavoEnumRelMachine2(server(), name, take_machine, &f.info);
  if (e != 0) return failed("TavoEnumRelMachine2", e);
  *out = f.info;
  return 0;
}

static TAVO_LONG count_job(TAV_QUEUEJOB_INFO* job, void* user) {
  (void)job;
  ++*(long*)user;
  return 0;
}

static int parse_max(const char* text, TAVO_LONG* out) {
  char* end = NULL;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || (v != -1 && (v < 1 || v > 200))) return 0;
  *out = (TAVO_LONG)v;
  return 1;
}

int main(int argc, char** argv) {
  tagTAV_JOBQUEUEINFO q;
  TAVO_DWORD e;
  const char* name;
  if (argc < 3) return usage();
  name = argv[2];
  if (strlen(name) == 0 || strlen(name) > 15) {
    fprintf(stderr, "job_queue: a queue name has 1 to 15 characters\n");
    return 2;
  }
  memset(&q, 0, sizeof q);

  if (strcmp(argv[1], "add") == 0 && argc <= 4) {
    char machine[16] = "";
    q.lMaxRunning = 1;
    if (argc == 4 && !parse_max(argv[3], &q.lMaxRunning)) return usage();
    e = TavoEnumMachine2(server(), first_machine, machine);
    if (e != 0) return failed("TavoEnumMachine2", e);
    if (machine[0] == '\0') {
      fprintf(stderr, "job_queue: the server knows no machine to run the queue's jobs\n");
      return 1;
    }
    q.dwType = 2;       /* common: every user's jobs */
    q.dwCondition = 0;  /* open */
    q.dwPriority = 5;
    q.dwMachineCount = 1;
    strncpy(q.szMachineNames[0], machine, 16);
    strncpy(q.szQueueName, name, sizeof q.szQueueName - 1);
    q.dwRetryCount = 1;
    q.dwRetryInterval = 1;
    e = TavoAddJobQueue(server(), &q);
    if (e != 0) return failed("TavoAddJobQueue", e);
    printf("made job queue %s on %s, %ld at once\n", name, machine, (long)q.lMaxRunning);
    return 0;
  }
  if (strcmp(argv[1], "set") == 0 && argc == 4) {
    TAVO_LONG max;
    int r;
    if (!parse_max(argv[3], &max)) return usage();
    if ((r = read_queue(name, &q)) != 0) return r;
    q.lMaxRunning = max;
    e = TavoUpdateJobQueue(server(), &q);
    if (e != 0) return failed("TavoUpdateJobQueue", e);
    printf("job queue %s: %ld at once\n", name, (long)max);
    return 0;
  }
  if (strcmp(argv[1], "show") == 0 && argc == 3) {
    TAVO_DWORD i;
    int r;
    if ((r = read_queue(name, &q)) != 0) return r;
    printf("job queue %s: %s, %ld at once, priority %lu, machines", name,
           q.dwCondition == 0 ? "open" : "closed", (long)q.lMaxRunning, (unsigned long)q.dwPriority);
    for (i = 0; i < q.dwMachineCount; ++i) printf(" %s", q.szMachineNames[i]);
    printf("\n");
    return 0;
  }
  if (strcmp(argv[1], "delete") == 0 && argc == 3) {
    e = TavoDeleteJobQueue(server(), name);
    if (e != 0) {
      /* The service refuses a queue that still holds jobs with the same
       * code as other refusals: the jobs are counted to say which. */
      long jobs = 0;
      if (TavoEnumQueueJob(server(), name, count_job, &jobs) == 0 && jobs > 0) {
        fprintf(stderr, "job_queue: job queue %s still holds %ld job%s and is not removed (error code %08lx)\n", name,
                jobs, jobs == 1 ? "" : "s", (unsigned long)e);
        return 1;
      }
      return failed("TavoDeleteJobQueue", e);
    }
    printf("removed job queue %s\n", name);
    return 0;
  }
  return usage();
}
