// TV_JOB_STATUS_MESSAGE, the status notices of the status pipe
// TavoJobStatusP: one pipe message per notice, the kind at offset 0 and the
// kind's payload behind it; the 8-byte answer of the receiving service; and
// the service-to-service requests 0xFF0001..0xFF000A carried on the same
// pipe or inside TUNNELING. All integers are 32-bit little-endian unless a
// width is given; texts are CP932, NUL-terminated and zero-filled.
//
// Senders build a notice in a zeroed 1280-byte buffer and write the bytes
// their kind uses; the receiver reads up to 1432 bytes. The job block of
// kinds 16 and 19 travels zero-run coded from block offset 92 to its end
// (EncodeJobBlockMessage / DecodeJobBlockMessage); kind 25 carries it as is.
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"
#include "libs/common/records/job_record.h"

namespace common {

// Notice kinds.
inline constexpr DWORD TAVO_MAILID_CREATE = 16;
inline constexpr DWORD TAVO_MAILID_FINISH = 17;
inline constexpr DWORD TAVO_MAILID_TERM = 18;
inline constexpr DWORD TAVO_MAILID_ERROR = 19;
inline constexpr DWORD TAVO_MAILID_EVENT = 20;
inline constexpr DWORD TAVO_MAILID_PAUSE = 21;
inline constexpr DWORD TAVO_MAILID_RESTART = 22;
inline constexpr DWORD TAVO_MAILID_PERF = 23;
inline constexpr DWORD TAVO_MAILID_RECEIVE = 24;
inline constexpr DWORD TAVO_MAILID_CRIANT = 25;
inline constexpr DWORD TAVO_MAILID_RETRY = 26;
inline constexpr DWORD TAVO_MAILID_CONDITION = 27;
inline constexpr DWORD TAVO_MAILID_EXCLUSIVE = 28;
inline constexpr DWORD TAVO_MAILID_CREATERETRY = 29;
inline constexpr DWORD TAVO_MAILID_RUNNING = 30;
inline constexpr DWORD TAVO_MAILID_STOP = 31;
inline constexpr DWORD TAVO_MAILID_STOPPING = 32;
inline constexpr DWORD TAVO_MAILID_LOOPCOUNT = 33;

// Kinds the receiving service answers (every notice kind but 20 and 24).
constexpr bool StatusKindAnswered(DWORD kind) {
  return kind >= TAVO_MAILID_CREATE && kind <= TAVO_MAILID_LOOPCOUNT && kind != TAVO_MAILID_EVENT &&
         kind != TAVO_MAILID_RECEIVE;
}

// Request codes that the engine's callers pass to obtain a kind.
inline constexpr DWORD kMailCodeCreate = 2;
inline constexpr DWORD kMailCodeFinish = 3;
inline constexpr DWORD kMailCodeTerm = 5;
inline constexpr DWORD kMailCodeError = 6;
inline constexpr DWORD kMailCodePause = 7;
inline constexpr DWORD kMailCodeRestart = 9;
inline constexpr DWORD kMailCodePerf = 10;
inline constexpr DWORD kMailCodeCreateRetry = 12;
inline constexpr DWORD kMailCodeRunning = 13;
inline constexpr DWORD kMailCodeExclusive = 14;
inline constexpr DWORD kMailCodeLoopCount = 16;
inline constexpr DWORD kMailCodeStop = 17;
inline constexpr DWORD kMailCodeStopping = 18;
inline constexpr DWORD kMailCodeCondition = 19;

inline constexpr std::size_t kStatusMessageBufferSize = 1280;
inline constexpr std::size_t kStatusMessageMaxRead = 1432;

// Any notice: kind and payload in the sender's 1280-byte buffer.
struct TV_JOB_STATUS_MESSAGE {
  DWORD Kind;
  BYTE Payload[kStatusMessageBufferSize - 4];
};
static_assert(sizeof(TV_JOB_STATUS_MESSAGE) == kStatusMessageBufferSize);
static_assert(offsetof(TV_JOB_STATUS_MESSAGE, Payload) == 4);

// Job block (payload of kinds 16, 19 and 25; message offset = block offset + 4).
//    0 u16 Flags  2 u16 BoxNo  4 u16 JobNetRevision  6 u16 HasChildren
//    8 JobNo  12 RootJobNo  16 ParentJobNo  20 ExitCode  24 EndKind
//   28 Priority  32 RootJobPid  36 LinkedMode  40 NoQueue  44 StatusValue
//   48 MinMemory  52 MaxMemory  56 RepeatInterval  60 RepeatLimit
//   64 TimeLimit  68 u16 StartMethod  70 6 zero  76 NoWatch
//   80 RepeatEndTime  84 StartTime  88 EndTime  92 char[5] EventId (zero)
//   97 char[41] UserName  138 char[16] MachineName  154 char[16] QueueName
//  170 char[16] ExecMachine  186 char[33] BusinessName  219 char[257] Command
//  476 char[257] Parameters  733 char[257] WorkFolder  990 char[258] OutputFile
struct STATUS_MESSAGE_BLOCK {
  WORD Flags;  // job type | stdout, option, throw and exclusive bits
  WORD BoxNo;
  WORD JobNetRevision;
  WORD HasChildren;
  DWORD JobNo;
  DWORD RootJobNo;
  DWORD ParentJobNo;
  DWORD ExitCode;
  DWORD EndKind;  // 0 kind 16, 3 kind 19, kind 25: the hand-over table
  DWORD Priority;
  DWORD RootJobPid;
  DWORD LinkedMode;
  DWORD NoQueue;  // 1, or 0 for a queued job
  DWORD StatusValue;
  DWORD MinMemory;
  DWORD MaxMemory;
  DWORD RepeatInterval;
  DWORD RepeatLimit;
  DWORD TimeLimit;  // minutes
  WORD StartMethod;
  BYTE Reserved70[6];
  DWORD NoWatch;  // no-watch value of a derived job
  DWORD RepeatEndTime;
  DWORD StartTime;
  DWORD EndTime;
  char EventId[5];
  char UserName[41];
  char MachineName[16];
  char QueueName[16];
  char ExecMachine[16];  // running machine, NQS queue, or (kind 25) this computer
  char BusinessName[33];
  char Command[257];
  char Parameters[257];
  char WorkFolder[257];
  char OutputFile[258];
};

inline constexpr std::size_t kJobBlockSize = 1248;
inline constexpr std::size_t kJobBlockCodedFrom = 92;

static_assert(sizeof(STATUS_MESSAGE_BLOCK) == kJobBlockSize);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, Flags) == 0);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, BoxNo) == 2);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, JobNetRevision) == 4);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, HasChildren) == 6);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, JobNo) == 8);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, RootJobNo) == 12);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, ParentJobNo) == 16);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, ExitCode) == 20);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, EndKind) == 24);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, Priority) == 28);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, RootJobPid) == 32);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, LinkedMode) == 36);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, NoQueue) == 40);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, StatusValue) == 44);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, MinMemory) == 48);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, MaxMemory) == 52);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, RepeatInterval) == 56);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, RepeatLimit) == 60);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, TimeLimit) == 64);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, StartMethod) == 68);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, Reserved70) == 70);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, NoWatch) == 76);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, RepeatEndTime) == 80);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, StartTime) == 84);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, EndTime) == 88);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, EventId) == 92);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, UserName) == 97);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, MachineName) == 138);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, QueueName) == 154);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, ExecMachine) == 170);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, BusinessName) == 186);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, Command) == 219);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, Parameters) == 476);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, WorkFolder) == 733);
static_assert(offsetof(STATUS_MESSAGE_BLOCK, OutputFile) == 990);

// Block flag bits added to the job type.
inline constexpr WORD kBlockFlagExclusive = 0x0010;
inline constexpr WORD kBlockFlagThrow4 = 0x0020;
inline constexpr WORD kBlockFlagThrow2 = 0x0040;
inline constexpr WORD kBlockFlagThrow1 = 0x0080;
inline constexpr WORD kBlockFlagOption2 = 0x0100;
inline constexpr WORD kBlockFlagOption1 = 0x0200;
inline constexpr WORD kBlockFlagStdoutMode1 = 0x0400;
inline constexpr WORD kBlockFlagStdoutMode2 = 0x0800;
inline constexpr WORD kBlockFlagStdoutSaved = 0x1000;

// Kinds 16, 19 and 25 (1252 bytes uncoded).
struct TvStatusJobBlockMessage {
  DWORD Kind;
  STATUS_MESSAGE_BLOCK Block;
};
inline constexpr std::size_t kJobBlockMessageSize = 1252;
static_assert(sizeof(TvStatusJobBlockMessage) == kJobBlockMessageSize);
static_assert(offsetof(TvStatusJobBlockMessage, Block) == 4);

// Codes the job block of kind 16 or 19 in place; returns the number of bytes
// to write: 4 + the coded size, or 1252 when the block does not code (or
// for any other kind).
std::size_t EncodeJobBlockMessage(TvStatusJobBlockMessage* msg);
// Restores the job block of a received kind 16 or 19 message of `length`
// bytes held at the start of `*msg`; refuses (false) a coded block that is
// cut short or that would expand past the block. A message of the full 1252
// bytes that does not expand is the plain block of a sender whose coding
// failed, and is taken as it is. Other kinds need no decoding and pass when
// they are 4 to 1252 bytes long.
bool DecodeJobBlockMessage(TvStatusJobBlockMessage* msg, std::size_t length);

// Short record: kinds 21, 22, 26, 28 to 32 (16 bytes).
struct TvStatusShortMessage {
  DWORD Kind;
  DWORD JobNo;
  DWORD State;    // fixed state of the kind
  DWORD NoWatch;  // of a derived job; 0 without a parent
};
static_assert(sizeof(TvStatusShortMessage) == 16);
static_assert(offsetof(TvStatusShortMessage, JobNo) == 4);
static_assert(offsetof(TvStatusShortMessage, State) == 8);
static_assert(offsetof(TvStatusShortMessage, NoWatch) == 12);

// End record: kinds 17 and 18 (32 bytes).
inline constexpr DWORD kEndKindUnknown = kJobStatusUnknown;
struct TvStatusEndMessage {
  DWORD Kind;
  DWORD JobNo;
  DWORD ExitCode;
  DWORD EndKind;  // 1 ended, 2 forcibly ended, kEndKindUnknown (the job
                  // log's unknown status) ended with its code unknown
  DWORD RepeatCount;
  DWORD NoQueue;  // 1, or 0 for a queued job
  DWORD NoWatch;
  WORD HasChildren;
  WORD Reserved30;
};
static_assert(sizeof(TvStatusEndMessage) == 32);
static_assert(offsetof(TvStatusEndMessage, JobNo) == 4);
static_assert(offsetof(TvStatusEndMessage, ExitCode) == 8);
static_assert(offsetof(TvStatusEndMessage, EndKind) == 12);
static_assert(offsetof(TvStatusEndMessage, RepeatCount) == 16);
static_assert(offsetof(TvStatusEndMessage, NoQueue) == 20);
static_assert(offsetof(TvStatusEndMessage, NoWatch) == 24);
static_assert(offsetof(TvStatusEndMessage, HasChildren) == 28);
static_assert(offsetof(TvStatusEndMessage, Reserved30) == 30);

// Process figures: kind 23 (48 bytes).
struct TvStatusPerfMessage {
  DWORD Kind;
  DWORD JobNo;
  DWORD ElapsedTime;
  DWORD EndTime;
  DWORD MinMemory;
  DWORD MaxMemory;
  DWORD UserTime;  // milliseconds
  DWORD KernelTime;
  DWORD TotalTime;
  DWORD Share1;  // own figures: kernel share; summed: user share
  DWORD Share2;  // own figures: user share; summed: kernel share
  DWORD NoWatch;
};
static_assert(sizeof(TvStatusPerfMessage) == 48);
static_assert(offsetof(TvStatusPerfMessage, JobNo) == 4);
static_assert(offsetof(TvStatusPerfMessage, ElapsedTime) == 8);
static_assert(offsetof(TvStatusPerfMessage, EndTime) == 12);
static_assert(offsetof(TvStatusPerfMessage, MinMemory) == 16);
static_assert(offsetof(TvStatusPerfMessage, MaxMemory) == 20);
static_assert(offsetof(TvStatusPerfMessage, UserTime) == 24);
static_assert(offsetof(TvStatusPerfMessage, KernelTime) == 28);
static_assert(offsetof(TvStatusPerfMessage, TotalTime) == 32);
static_assert(offsetof(TvStatusPerfMessage, Share1) == 36);
static_assert(offsetof(TvStatusPerfMessage, Share2) == 40);
static_assert(offsetof(TvStatusPerfMessage, NoWatch) == 44);

// Repeat count: kind 33 (16 bytes).
struct TvStatusLoopCountMessage {
  DWORD Kind;
  DWORD JobNo;
  DWORD RepeatCount;
  DWORD NoWatch;
};
static_assert(sizeof(TvStatusLoopCountMessage) == 16);
static_assert(offsetof(TvStatusLoopCountMessage, RepeatCount) == 8);
static_assert(offsetof(TvStatusLoopCountMessage, NoWatch) == 12);

// Branch record: kind 27 (148 bytes). Branch k (from 1) is bit (k-1) mod 8
// of byte (k-1) div 8; the summary word holds branches 1..16 as
// evaluated bit 2k-2 and true bit 2k-1.
struct TvStatusConditionMessage {
  DWORD Kind;
  DWORD JobNo;
  DWORD BranchSummary;
  DWORD NoWatch;
  DWORD DivergeCount;
  BYTE BranchResult[64];
  BYTE BranchEvaluated[64];
};
static_assert(sizeof(TvStatusConditionMessage) == 148);
static_assert(offsetof(TvStatusConditionMessage, JobNo) == 4);
static_assert(offsetof(TvStatusConditionMessage, BranchSummary) == 8);
static_assert(offsetof(TvStatusConditionMessage, NoWatch) == 12);
static_assert(offsetof(TvStatusConditionMessage, DivergeCount) == 16);
static_assert(offsetof(TvStatusConditionMessage, BranchResult) == 20);
static_assert(offsetof(TvStatusConditionMessage, BranchEvaluated) == 84);

// Event-wait record: kinds 20 and 24, always written with all 1280 bytes;
// not answered.
struct TvEventWaitMessage {
  DWORD Kind;
  DWORD JobNo;
  DWORD State;  // 4 waiting for an event (20), 6 received (24)
  char EventId[8];
  BYTE Reserved20[kStatusMessageBufferSize - 20];
};
static_assert(sizeof(TvEventWaitMessage) == kStatusMessageBufferSize);
static_assert(offsetof(TvEventWaitMessage, JobNo) == 4);
static_assert(offsetof(TvEventWaitMessage, State) == 8);
static_assert(offsetof(TvEventWaitMessage, EventId) == 12);
static_assert(offsetof(TvEventWaitMessage, Reserved20) == 20);

// The receiving service's answer: the kind and job number it took over.
struct TvStatusAck {
  DWORD Kind;
  DWORD JobNo;
};
static_assert(sizeof(TvStatusAck) == 8);
static_assert(offsetof(TvStatusAck, JobNo) == 4);

// Service-to-service requests.
inline constexpr DWORD kSvcReqParameterUpdate = 0xFF0001;
inline constexpr DWORD kSvcReqJobThrow = 0xFF0002;
inline constexpr DWORD kSvcReqJobFinish = 0xFF0003;
inline constexpr DWORD kSvcReqJobRetry = 0xFF0004;
inline constexpr DWORD kSvcReqJobExclusive = 0xFF0005;
inline constexpr DWORD kSvcReqJobResume = 0xFF0006;
inline constexpr DWORD kSvcReqUnsentRecord = 0xFF0007;
inline constexpr DWORD kSvcReqJobStart = 0xFF0008;
inline constexpr DWORD kSvcReqJobStartReply = 0xFF0009;
inline constexpr DWORD kSvcReqJobControl = 0xFF000A;

// Through TUNNELING only, from a server to its running machine: did the
// start of this job reach you? Not one of the pipe's service requests.
inline constexpr DWORD kSvcReqJobStartQuery = 0xFF000B;

constexpr bool IsServiceRequest(DWORD code) { return code >= kSvcReqParameterUpdate && code <= kSvcReqJobControl; }

// 0xFF0002, 0xFF0004, 0xFF0005 (16 bytes).
struct TvSvcDerivedNotice {
  DWORD Code;
  DWORD ParentJobNo;
  DWORD JobNo;
  DWORD BoxNo;
};
static_assert(sizeof(TvSvcDerivedNotice) == 16);
static_assert(offsetof(TvSvcDerivedNotice, ParentJobNo) == 4);
static_assert(offsetof(TvSvcDerivedNotice, JobNo) == 8);
static_assert(offsetof(TvSvcDerivedNotice, BoxNo) == 12);

// 0xFF0003 (304 bytes).
struct TvSvcJobFinish {
  DWORD Code;
  DWORD ParentJobNo;
  DWORD JobNo;
  DWORD BoxNo;
  DWORD Status;
  DWORD ExitCode;
  DWORD Figures[5];  // derived job's figures, zero when absent
  char StdoutFile[260];
};
static_assert(sizeof(TvSvcJobFinish) == 304);
static_assert(offsetof(TvSvcJobFinish, ParentJobNo) == 4);
static_assert(offsetof(TvSvcJobFinish, JobNo) == 8);
static_assert(offsetof(TvSvcJobFinish, BoxNo) == 12);
static_assert(offsetof(TvSvcJobFinish, Status) == 16);
static_assert(offsetof(TvSvcJobFinish, ExitCode) == 20);
static_assert(offsetof(TvSvcJobFinish, Figures) == 24);
static_assert(offsetof(TvSvcJobFinish, StdoutFile) == 44);

// 0xFF0006 (8 bytes).
struct TvSvcJobResume {
  DWORD Code;
  DWORD JobNo;
};
static_assert(sizeof(TvSvcJobResume) == 8);

// 0xFF0007 (1432 bytes); also the shape of a forwarded record (kind + record).
struct TvSvcUnsentRecord {
  DWORD Code;
  tagTAV_LOGINFO Record;
};
static_assert(sizeof(TvSvcUnsentRecord) == kStatusMessageMaxRead);
static_assert(offsetof(TvSvcUnsentRecord, Record) == 4);

// 0xFF0008: this head, then the packed queue job record. Names are taken
// only when their first byte is not NUL.
struct TvSvcJobStartHead {
  DWORD Code;
  DWORD Reserved4;
  DWORD StartMode;  // 2 for a job of a common queue
  DWORD NoQueue;
  DWORD BatchQueue;
  char ParentMachine[16];
  char ServerName[16];
};
inline constexpr std::size_t kSvcJobStartHeadSize = 52;
inline constexpr std::size_t kSvcJobStartNoPackedSize = 168;  // sent when packing gave no length
static_assert(sizeof(TvSvcJobStartHead) == kSvcJobStartHeadSize);
static_assert(offsetof(TvSvcJobStartHead, Reserved4) == 4);
static_assert(offsetof(TvSvcJobStartHead, StartMode) == 8);
static_assert(offsetof(TvSvcJobStartHead, NoQueue) == 12);
static_assert(offsetof(TvSvcJobStartHead, BatchQueue) == 16);
static_assert(offsetof(TvSvcJobStartHead, ParentMachine) == 20);
static_assert(offsetof(TvSvcJobStartHead, ServerName) == 36);

// 0xFF0009, the reply written over a 0xFF0008 message (12 bytes).
struct TvSvcJobStartReply {
  DWORD Code;
  DWORD Result;
  DWORD RunningMachine;  // 1 when the replying service is a running machine
};
static_assert(sizeof(TvSvcJobStartReply) == 12);

// 0xFF000B (16 bytes); the machine writes its answer over Answer: 0 the
// start never came (and is refused should it come late), 1 it came and
// went to the engine, 2 the machine cannot tell.
struct TvSvcJobStartQuery {
  DWORD Code;
  DWORD JobNo;  // the number the job runs under
  DWORD SubmitTime;
  DWORD Answer;
};
static_assert(sizeof(TvSvcJobStartQuery) == 16);
static_assert(offsetof(TvSvcJobStartQuery, SubmitTime) == 8);
static_assert(offsetof(TvSvcJobStartQuery, Answer) == 12);
static_assert(offsetof(TvSvcJobStartReply, Result) == 4);
static_assert(offsetof(TvSvcJobStartReply, RunningMachine) == 8);

// 0xFF000A (16 bytes).
struct TvSvcJobControl {
  DWORD Code;
  DWORD JobNo;
  DWORD Mode;      // TvJobControl2 mode
  DWORD ExitCode;  // 0xFFFFFFFF when none
};
static_assert(sizeof(TvSvcJobControl) == 16);
static_assert(offsetof(TvSvcJobControl, JobNo) == 4);
static_assert(offsetof(TvSvcJobControl, Mode) == 8);
static_assert(offsetof(TvSvcJobControl, ExitCode) == 12);

// Control modes of TvJobControl2.
inline constexpr DWORD kJobControlTerminate = 0;
inline constexpr DWORD kJobControlSuspend = 1;
inline constexpr DWORD kJobControlResume = 2;
inline constexpr DWORD kJobControlPowerOff = 3;
inline constexpr DWORD kJobControlElapsedTimeout = 4;
inline constexpr DWORD kJobControlStop = 5;
inline constexpr DWORD kJobControlWithCode = 64;

}  // namespace common
