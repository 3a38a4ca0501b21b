// The job record and the job-log header as they lie in the job-log file:
// little-endian, fixed offsets, texts CP932 and zero-terminated inside their
// fields. The record is also what the operation service sends on pipes and
// sockets, so its layout never changes.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the job-log records are stored in host order on little-endian hosts");

// One job: 1428 bytes. Field meanings belong to the operation service; the
// job-log file relies only on RecordSize (0 marks an empty slot) and JobNo.
struct tagTAV_LOGINFO {
  platform::WORD RecordSize;   // 766 + strlen(OutputFile)+1 + strlen(Parameters)+1
  platform::WORD JobFlags;     // job type in bits 0-3 and option bits
  platform::WORD BoxNo;        // job-net box number, 0 for a plain job
  platform::WORD JobNetValue;  // carried from the job control engine
  platform::WORD Reserved8;
  platform::WORD HasChildren;  // 1 once derived jobs were started
  platform::BYTE Reserved12[4];
  platform::DWORD LinkId;
  platform::DWORD ConditionResult;  // two bits per branch 1..16
  platform::DWORD JobNo;            // the record's key
  platform::DWORD RootJobNo;
  platform::DWORD ParentJobNo;
  platform::DWORD Unsent;  // 1 while the record still has to reach the server
  platform::DWORD ExitCode;
  platform::DWORD Status;  // 127: unknown state, found unfinished at start
  platform::DWORD Priority;
  platform::DWORD MinWorkingSet;
  platform::DWORD MaxWorkingSet;
  platform::DWORD UserTime;
  platform::DWORD KernelTime;
  platform::DWORD TotalTime;
  platform::DWORD KernelPercent;
  platform::DWORD UserPercent;
  platform::DWORD RepeatInterval;
  platform::DWORD RepeatLimit;
  platform::DWORD RepeatCount;
  platform::DWORD RepeatEndTime;
  platform::DWORD StartTime;  // seconds since 1970-01-01 UTC
  platform::DWORD EndTime;
  platform::DWORD ElapsedTime;
  platform::BYTE EngineFlag;
  char EventId[5];
  char UserName[41];
  char SubmitMachine[16];
  char QueueName[16];
  char ExecMachine[16];
  char BusinessName[33];
  platform::DWORD Word236;
  platform::DWORD NoQueue;
  platform::DWORD TimeLimit;  // minutes
  platform::WORD StartMethod;
  platform::BYTE Reserved250[10];
  char Command[257];
  char WorkFolder[257];
  char OutputFile[257];  // standard-output save file
  char Parameters[257];
  platform::DWORD ConditionCode;     // boxes of form #DIVERGE
  platform::BYTE ConditionText1[64];  // branch result bits
  platform::BYTE ConditionText2[64];  // branch evaluated bits
  platform::BYTE Reserved1420[8];
};

static_assert(sizeof(tagTAV_LOGINFO) == 1428);
static_assert(offsetof(tagTAV_LOGINFO, JobFlags) == 2);
static_assert(offsetof(tagTAV_LOGINFO, HasChildren) == 10);
static_assert(offsetof(tagTAV_LOGINFO, LinkId) == 16);
static_assert(offsetof(tagTAV_LOGINFO, JobNo) == 24);
static_assert(offsetof(tagTAV_LOGINFO, Unsent) == 36);
static_assert(offsetof(tagTAV_LOGINFO, Status) == 44);
static_assert(offsetof(tagTAV_LOGINFO, MinWorkingSet) == 52);
static_assert(offsetof(tagTAV_LOGINFO, RepeatInterval) == 80);
static_assert(offsetof(tagTAV_LOGINFO, StartTime) == 96);
static_assert(offsetof(tagTAV_LOGINFO, ElapsedTime) == 104);
static_assert(offsetof(tagTAV_LOGINFO, EngineFlag) == 108);
static_assert(offsetof(tagTAV_LOGINFO, EventId) == 109);
static_assert(offsetof(tagTAV_LOGINFO, UserName) == 114);
static_assert(offsetof(tagTAV_LOGINFO, SubmitMachine) == 155);
static_assert(offsetof(tagTAV_LOGINFO, QueueName) == 171);
static_assert(offsetof(tagTAV_LOGINFO, ExecMachine) == 187);
static_assert(offsetof(tagTAV_LOGINFO, BusinessName) == 203);
static_assert(offsetof(tagTAV_LOGINFO, Word236) == 236);
static_assert(offsetof(tagTAV_LOGINFO, TimeLimit) == 244);
static_assert(offsetof(tagTAV_LOGINFO, StartMethod) == 248);
static_assert(offsetof(tagTAV_LOGINFO, Command) == 260);
static_assert(offsetof(tagTAV_LOGINFO, WorkFolder) == 517);
static_assert(offsetof(tagTAV_LOGINFO, OutputFile) == 774);
static_assert(offsetof(tagTAV_LOGINFO, Parameters) == 1031);
static_assert(offsetof(tagTAV_LOGINFO, ConditionCode) == 1288);
static_assert(offsetof(tagTAV_LOGINFO, ConditionText1) == 1292);
static_assert(offsetof(tagTAV_LOGINFO, ConditionText2) == 1356);
static_assert(offsetof(tagTAV_LOGINFO, Reserved1420) == 1420);

// The first 40 bytes of the job log's 2048-byte header block.
struct tagTAV_LOGHEDREC {
  platform::DWORD RecordCount;   // slots in use, up to MaxRecordCount
  platform::LONG StartSeekPos;   // position of the oldest record
  platform::LONG NextSeekPos;    // position of the next append
  platform::DWORD ReservedFlag;  // written 0
  platform::DWORD ReservedPos;   // written 0
  char CreateVersion[6];         // "NN.NN" of the creating program
  char CurrentVersion[6];        // "NN.NN" of the last opener
  platform::DWORD MaxRecordCount;  // ring size; 0 in files of older versions
  platform::WORD SlotSize;         // 2048; 0 (read as 1280) in older files
  platform::BYTE Reserved38[2];
};

static_assert(sizeof(tagTAV_LOGHEDREC) == 40);
static_assert(offsetof(tagTAV_LOGHEDREC, StartSeekPos) == 4);
static_assert(offsetof(tagTAV_LOGHEDREC, NextSeekPos) == 8);
static_assert(offsetof(tagTAV_LOGHEDREC, ReservedFlag) == 12);
static_assert(offsetof(tagTAV_LOGHEDREC, ReservedPos) == 16);
static_assert(offsetof(tagTAV_LOGHEDREC, CreateVersion) == 20);
static_assert(offsetof(tagTAV_LOGHEDREC, CurrentVersion) == 26);
static_assert(offsetof(tagTAV_LOGHEDREC, MaxRecordCount) == 32);
static_assert(offsetof(tagTAV_LOGHEDREC, SlotSize) == 36);
