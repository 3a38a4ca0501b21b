/* A client built against an older, smaller job record than the library
 * knows: its 1036-byte record lies right before data of its own, as in a
 * structure or on a heap block. It asks for the status of job 42 and waits
 * for its end with that record and its size.
 *   tavo_short_record_client
 * Exit code: 0 when both calls refused the record with the parameter error
 * and the data after it kept its bytes; 1 when a call answered otherwise;
 * 2 when the data after the record was written over. */
#include <stdio.h>
#include <string.h>

#include "libs/TAVO/tavo.h"

struct old_client {
  union {
    TAVO_DWORD size;
    unsigned char bytes[1036];
  } record;
  unsigned char own[512];
};

int main(void) {
  static struct old_client c;
  int i;
  int rc = 0;
  TAVO_DWORD e;
  memset(c.own, 0xA5, sizeof c.own);
  c.record.size = sizeof c.record;
  e = TavoGetJobStatus("", 42, (JOBINFO*)&c.record);
  if (e != 0x60000000u) {
    fprintf(stderr, "status: %08lx\n", (unsigned long)e);
    rc = 1;
  }
  c.record.size = sizeof c.record;
  e = TavoWaitJobExit("", 42, (JOBINFO*)&c.record, 1000);
  if (e != 0x60000000u) {
    fprintf(stderr, "wait: %08lx\n", (unsigned long)e);
    rc = 1;
  }
  for (i = 0; i < (int)sizeof c.own; ++i) {
    if (c.own[i] != 0xA5) {
      fprintf(stderr, "own data written over from byte %d\n", i);
      return 2;
    }
  }
  return rc;
}
