/* The job-net CSV converter, libtvnetconv.so: one CSV file in, one job-net
 * file (R6.00) out, written through the suite's job-net library.
 *
 * Two inputs: the designer's job-net CSV export (libs/common/jobnet/jobnet_csv.h,
 * recognised by its "[INFO]," first line or its old column header), read
 * by the one reader of that format, and the record form below.
 *
 * CSV (one record a line, fields separated by commas, a field in double
 * quotes may hold commas and doubled quotes; a line beginning with '#' is a
 * comment; the first field names the record):
 *   ENV,name,value
 *   BOX,number,name,exec,parameters,folder,queue,predecessors,row,column
 * number: the box's own number (1, 2, ...), unique; predecessors: the
 * numbers of the boxes it follows, separated by ';' or blanks; row and
 * column may be empty, the box is then placed one column after its last
 * predecessor in the first free row. Names, folders and texts are cut to
 * the widths of the job-net file; with switch 0x08 an invalid item gets its
 * default instead of stopping the file. */
#ifndef TAVO_OUTSIDE_TVNETCONV_H
#define TAVO_OUTSIDE_TVNETCONV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVNETCONV_CONVERTED 1
#define TVNETCONV_NOT_CONVERTED 0
#define TVNETCONV_STOP_ALL 305

/* Run switches (the converter's caller hands them through). */
#define TVNETCONV_COMMAND_LINE 0x01u
#define TVNETCONV_SET_DEFAULTS 0x08u /* /I */
#define TVNETCONV_QUIET_SKIPS 0x10u  /* /E */
#define TVNETCONV_QUIET 0x20u        /* /A */

/* Converts source (CSV) into destination (.jnt); `one` must be 1. The
 * destination is replaced whole or left as it was. Messages about the
 * content go to standard output unless the switches silence them. */
int32_t TvNetConvert(void* owner, const char* source, const char* destination, int32_t one, uint32_t switches);

/* The designer's CSV import: TvNetConvert of source into destination with
 * `one` 1 and the designer's constant 7, without messages; 1 when
 * converted. */
int32_t TvConvertJNT(void* owner, const char* source, const char* destination, int32_t one, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif
