// Names of the pipes, mailslots and kernel objects, the registry keys and
// values and the INI files, sections and keys that the programs of the
// job's main road share. Pipe and mailslot names are the last part of
// "\\.\pipe\<name>" / "\\<host>\pipe\<name>" (or "\mailslot\"); kernel
// object names are used as they are (a "Global\" prefix is ignored here).
// Registry paths are relative to HKEY_LOCAL_MACHINE and use backslashes.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Pipes.
inline constexpr char kPipeJobStatus[] = "TavoJobStatusP";    // status notices, 0xFF00xx
inline constexpr char kPipeControl[] = "TVCTL_CONTROL_PIPE";  // engine to engine
inline constexpr char kPipeJobDaemon[] = "tavoJobStart";      // start requests to the job daemon
inline constexpr char kPipeApi[] = "tavoAPI";                 // legacy API pipe
inline constexpr char kPipeClient[] = "tavoCLN";              // client records of GUIs and commands
inline constexpr char kPipeClientLk[] = "tavlk";
inline constexpr char kPipeClientTvlk[] = "tvlk";
inline constexpr char kPipeClientEnv[] = "tavoenv";
inline constexpr char kPipeClientMenu[] = "mnu";
inline constexpr char kPipeServer[] = "tavoSRV";                 // running machines, failover
inline constexpr char kPipePower[] = "TAVO_PIPE_KLV";            // power-off requests
inline constexpr char kPipeEventServer[] = "TAVO_EVENT_SERVER";  // events to the relay
inline constexpr char kPipeSchedule[] = "tvschsvc";              // schedule service requests
inline constexpr char kPipeUsers[] = "tvusers";                  // user and group caches

// Mailslots.
inline constexpr char kMailslotJobStatus[] = "TavoJobStatusM";   // event-wait notices, unread
inline constexpr char kMailslotDrOka[] = "TAVO_DROKA";           // outside job environment
inline constexpr char kMailslotEventWork[] = "TAVO_EVENT_WORK";  // events to the relay

// Kernel objects.
inline constexpr char kEventTvctlRetry[] = "TAVO_TVCTL_RETRY_EVENT";
inline constexpr char kMapEvent[] = "TAVO_EVENT_MAP";  // event delivery area, 1203 bytes
inline constexpr char kMutexEventMapWrite[] = "TAVO_EVT_MUTEX_MAP_WRITE";
inline constexpr char kSemaphoreEventMapRead[] = "TAVO_EVT_SEMAPHO_MAP_READ";
inline constexpr char kEventEventMapReady[] = "TAVO_EVT_EVENT_MAP_READY";
// Waiters' presence events live among the objects plain users make (the
// users' prefix of the platform's kernel objects): jobs of any user wait.
inline constexpr char kEventWaiterPrefix[] = "Users\\TAVO_EVENT_WAIT_";  // + 4-character id or "*"
inline constexpr char kEventWaitSpare[] = "TAVO_EVENT_WAIT";             // held by the relay, never set
inline constexpr char kEventWaitPlansvc[] = "TAVO_EVENT_WAIT_PLANSVC";
inline constexpr char kEventWaitPlansvcAck[] = "TAVO_EVENT_WAIT_PLANSVC_BK";
inline constexpr char kMutexEventCounter[] = "TAVO_MUTEX_EVENT_Event";
inline constexpr char kMutexEventTrace[] = "TAVO_MUTEX_EVENT_Trace";
inline constexpr char kEventScheduleSuspend[] = "TAVO_EVENT_KLV_SCHEDULE_SUSPEND";
inline constexpr char kEventScheduleResume[] = "TAVO_EVENT_KLV_SCHEDULE_RESUME";
inline constexpr char kMapPerfQueues[] = "Global\\TvmPerfShm";  // created by an outside provider
inline constexpr char kMutexPerfQueues[] = "Global\\TvmPerfLock";
inline constexpr char kMutexJobDaemon[] = "Global\\_TAVO_JOBDAEMON";  // exists while the daemon runs

// TCP services and the ports used when the services database has none.
inline constexpr char kServiceApi[] = "tavo";
inline constexpr unsigned short kServiceApiPort = 7011;
inline constexpr char kServiceEventRelay[] = "tvevrelay";
inline constexpr unsigned short kServiceEventRelayPort = 7001;

// Registry: the product key and the keys below it.
inline constexpr char kRegProductKey[] = "SOFTWARE\\Halvik\\TAVO";
inline constexpr char kRegBrandKey[] = "SOFTWARE\\Halvik\\ORTV";  // brand edition, looked at first
inline constexpr char kRegOpsvc[] = "TVOPSVC";
inline constexpr char kRegInitInfo[] = "TVOPSVC\\INITINFO";
inline constexpr char kRegDayIndex[] = "TVOPSVC\\DAY";
inline constexpr char kRegPerform[] = "TVOPSVC\\PERFORM";
inline constexpr char kRegJobQueue[] = "JOBQUEUE";  // one subkey per queue
inline constexpr char kRegMachine[] = "MACHINE";    // one subkey per machine
inline constexpr char kRegSecurity[] = "TavSecurity";
inline constexpr char kRegJobDaemon[] = "DM";
inline constexpr char kRegLogDb[] = "LogDB";
inline constexpr char kRegEnv[] = "TVENV";
inline constexpr char kRegPanel[] = "TAVOPANEL";  // \<user>
inline constexpr char kRegPlanDlls[] = "TavoPlan\\DLLs";
inline constexpr char kRegPlanParameters[] = "TavoPlan\\Parameters";
// Values of the product key.
inline constexpr char kRegValueCurrentVersion[] = "CurrentVersion";
inline constexpr char kRegValuePathName[] = "PathName";
// Values under INITINFO read outside the service.
inline constexpr char kRegValueRouteOfJobInfoSend[] = "RouteOfJobInfoSend";
inline constexpr char kRegValueJobControlDebugMode[] = "TavoJobControlDebugMode";

// INI files (in the installation folder) and the keys every program reads.
inline constexpr char kIniSuite[] = "TAVO.INI";
inline constexpr char kIniOpsvc[] = "TVOPSVC.INI";
inline constexpr char kIniSectionControl[] = "Control";
inline constexpr char kIniKeyServerName[] = "SERVER_NAME";
inline constexpr char kIniSectionWrite[] = "WRITE";
inline constexpr char kIniKeyWriteCount[] = "WriteCount";
inline constexpr char kIniKeyWriteInterval[] = "WriteInterval";

// Files.
inline constexpr char kFileJobLog[] = "TAVOWATCH.LOG";
inline constexpr char kFileOpsvcLog[] = "TVOPSVC.LOG";
inline constexpr char kFileRunnerLog[] = "TVRUNNER.LOG";
inline constexpr char kEnvFilePrefix[] = "_EV";              // environment files "_EV<hex>.tmp" under TEMP
inline constexpr char kStdoutFileFormat[] = "%s\\%08x.tmp";  // stdout folder, job number

// Job environment variables.
inline constexpr char kEnvPrefix[] = "_TAVO_";
inline constexpr char kEnvServer[] = "_TAVO_SERVER";
inline constexpr char kEnvCurJobNo[] = "_TAVO_CURJOBNO";
inline constexpr char kEnvRootJobNo[] = "_TAVO_ROOTJOBNO";
inline constexpr char kEnvRootJobPid[] = "_TAVO_ROOTJOBPID";
inline constexpr char kEnvJobBoxId[] = "_TAVO_JOBBOXID";
inline constexpr char kEnvLevel[] = "_TAVO_LEVEL";
inline constexpr char kEnvPriority[] = "_TAVO_PRIORITY";
inline constexpr char kEnvMachineName[] = "_TAVO_MACHINENAME";
inline constexpr char kEnvQueueName[] = "_TAVO_QUEUENAME";
inline constexpr char kEnvUserName[] = "_TAVO_USERNAME";
inline constexpr char kEnvNoWatch[] = "_TAVO_NOWATCH";
inline constexpr char kEnvCommonQueue[] = "_TAVO_COMMON_QUEUE";
inline constexpr char kEnvStdoutWatch[] = "_TAVO_STDOUT_WATCH";
inline constexpr char kEnvJobType[] = "_TAVO_JOBTYPE";
inline constexpr char kEnvParentJobNo[] = "_TAVO_PJOBNO";
inline constexpr char kEnvJobDaemon[] = "_TAVO_JOBDAEMON";
inline constexpr char kEnvJobNameZ[] = "_TAVO_ZZZZZZZZ";
inline constexpr char kEnvJobName[] = "_TAVO_JOBNAME";

// The path a client opens for a pipe (kind "pipe") or mailslot ("mailslot")
// of `host`: "\\.\<kind>\<name>" when the host is empty or is this
// computer (names compared with ASCII case folded only), else
// "\\<host>\<kind>\<name>".
std::string ObjectPath(std::string_view host, std::string_view computer, std::string_view kind, std::string_view name);

// The name of a job's kept standard-output file, which the engine writes
// and the service and the client library read: eight lowercase
// hexadecimal digits of the job number and ".tmp" ("0000002a.tmp" for job
// 42).
std::string KeptOutputFileName(unsigned long job_no);
// The job number of such a name ("%08x.tmp", or the eight digits alone,
// case ignored); false for any other name.
bool JobOfKeptOutputFile(std::string_view name, unsigned long* job_no);
// The path of that file as a job's record names it: the standard-output
// folder as the settings hold it (trailing separators dropped), "\" and
// the file's name. The engine writes it and the job log compares with it.
std::string KeptOutputRecordPath(std::string_view folder, unsigned long job_no);

}  // namespace common
