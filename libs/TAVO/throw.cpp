// Job submission: the caller's job context from the _TAVO_ variables, the
// environment save file of a local child job, command resolution and the
// 3132-byte THROWJOB2 request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/tavo.h"
#include "libs/TAVO/text_helpers.h"
#include "libs/TAVO/throw.h"
#include "libs/common/jobenv/job_environment.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/names.h"
#include "libs/common/records/throw_request.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

using namespace tavo;

namespace {

thread_local std::vector<DWORD> t_executed_boxes;
// What became of this thread's last submission request: sent whole (the
// server may have queued the job though its answer was lost), and the
// number the answer carried.
thread_local bool t_throw_delivered = false;
thread_local DWORD t_throw_job_no = 0;

template <std::size_t N>
void SetText(char (&field)[N], std::string_view text) {
  platform::CopyCut(field, N, text);
}

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(common::FieldText(field));
}

// Text of a field of a caller's record at an offset, bounded by its width.
std::string RecordText(const unsigned char* rec, std::size_t offset, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(rec + offset);
  std::size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  return std::string(p, n);
}

DWORD RecordWord(const unsigned char* rec, std::size_t offset) {
  DWORD v;
  std::memcpy(&v, rec + offset, 4);
  return v;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(platform::SystemPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The caller's folder as the suite's CP932 (empty when it has none); false
// when its name has no CP932 form that names it again (a character with no
// code, or only a look-alike's: a job would start in another folder).
bool CurrentFolder(std::string* folder) {
  folder->clear();
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return true;
  if (platform::SystemToCp932(buf.data(), folder)) return true;
  folder->clear();
  return false;
}
std::string CurrentFolder() {
  std::string folder;
  CurrentFolder(&folder);
  return folder;
}

}  // namespace

namespace tavo {

std::string ResolveCommand(const std::string& command, bool* job_net) {
  *job_net = false;
  std::string copy = command;
  std::size_t sep = platform::FindFirstOf(copy, "\\/:");
  if (sep != std::string::npos && !copy.empty() && copy[0] != '/' && copy[0] != '\\') {
    copy = platform::JoinPath(CurrentFolder(), copy);
  }
  while (!copy.empty() && (copy.back() == ' ' || copy.back() == '\t')) copy.pop_back();
  std::string folder(platform::FolderPart(copy));
  std::string name(platform::FileNamePart(copy));
  platform::PathParts parts = platform::SplitPath(name);
  std::vector<std::string> candidates;
  if (!parts.ext.empty()) {
    candidates.push_back(name);
  } else {
    for (const char* ext : {".com", ".exe", ".bat", ".cmd", ".pif", ".jnt"}) {
      candidates.push_back(name + ext);
    }
    // Programs here usually have no extension: the bare name comes last.
    candidates.push_back(name);
  }
  std::vector<std::string> folders;
  if (!folder.empty()) {
    folders.push_back(folder);
  } else {
    folders.push_back(CurrentFolder());
    std::string path;
    if (GetEnv("PATH", &path)) {
      path = platform::Cp932FromSystem(path);
      for (std::string_view p : platform::Split(path, ':')) {
        if (!p.empty()) folders.emplace_back(p);
      }
    }
  }
  std::string result = command;
  bool found = false;
  for (const std::string& c : candidates) {
    for (const std::string& f : folders) {
      std::string full = platform::JoinPath(f, c);
      if (IsExecutableFile(full)) {
        result = full;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  platform::PathParts final_parts = platform::SplitPath(platform::FileNamePart(result));
  *job_net = platform::EqualsNoCase(final_parts.ext, ".jnt");
  return result;
}

// An error entry for a file the submission could not write: the text
// of the suite's file-write failures, naming the file.
void ReportWriteFailure(DWORD error, const std::string& file) {
  const std::string code = std::to_string(error);
  const char* strings[] = {"TavoThrowJob", "_EV", code.c_str(), file.c_str()};
  (void)TavReportEvent(nullptr, platform::EVENTLOG_ERROR_TYPE, 0xE0000514, 4, strings, 0, nullptr);
}

DWORD SaveEnvironmentFile(std::string* path) { return SaveEnvironmentFile(EnvBlock::FromProcess(), path); }

DWORD SaveEnvironmentFile(const EnvBlock& block, std::string* path) {
  // A block without entries is refused before a file is made: no job would
  // ever read (and remove) the empty file.
  if (block.Size() < 2) return 0x60000002;
  std::string base = SettingsFolder();
  std::string temp = platform::JoinPath(base, "TEMP");
  struct stat st {};
  if (::stat(temp.c_str(), &st) != 0) {
    // Every user's jobs put their files here and the service removes them:
    // a shared folder with the sticky bit, as the system's own temporary
    // folder.
    if (::mkdir(temp.c_str(), 01777) == 0) {
      ::chmod(temp.c_str(), 01777);
    } else if (errno != EEXIST) {
      temp = base;
    }
  }
  DWORD count = IniInt(InstallFolder().empty() ? std::string() : SuiteIniPath(), common::kIniSectionWrite,
                       common::kIniKeyWriteCount, 40);
  DWORD interval = IniInt(InstallFolder().empty() ? std::string() : SuiteIniPath(), common::kIniSectionWrite,
                          common::kIniKeyWriteInterval, 500);
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<unsigned>(::getpid()));
  int fd = -1;
  std::string name;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "_EV%X.tmp", static_cast<unsigned>(gen() & 0xFFFFFF));
    name = platform::JoinPath(temp, file);
    // Readable by its user and the service account only: the block may
    // hold secrets of the caller.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return 0x61000000 | platform::Win32FromErrno(errno);
    }
  }
  if (fd < 0) return 0x61000000 | platform::ERROR_FILE_EXISTS;
  // The block's entries, as the engine's reader takes them.
  const std::string bytes = jobenv::EncodeEnvironmentFile(jobenv::DecodeEnvironmentFile(block.bytes()));
  std::size_t done = 0;
  DWORD tries = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = n < 0 ? errno : ENOSPC;
    if (err == EINTR) continue;
    // A full disk does not free itself between two tries: the submission
    // is refused at once instead of after the whole series of retries
    // (the operation service reports the full disk in the event log).
    const bool full = err == ENOSPC || err == EDQUOT;
    if (full || tries++ >= count) {
      // The part written is of no use to anyone: it goes, and the entry
      // names the file whose disk was full (the caller only gets a number).
      ::close(fd);
      ::unlink(name.c_str());
      DWORD e = platform::Win32FromErrno(err);
      ReportWriteFailure(e, name);
      return 0x61000000 | e;
    }
    ::usleep(static_cast<useconds_t>(interval) * 1000u);
  }
  ::close(fd);
  *path = name;
  return 0;
}

DWORD BuildThrowRequest(const Session& s, const void* info, DWORD record_size, DWORD kind,
                        common::TVAPI_THROW_REQUEST* req) {
  std::memset(req, 0, sizeof *req);
  const auto* rec = static_cast<const unsigned char*>(info);
  const bool long_form = kind == kKindLongV2 || kind == kKindLongV3 || kind == kKindLong710;
  const bool v3 = kind != kKindShortV2 && kind != kKindLongV2;
  const bool remote = !platform::EqualsNoCase(s.target, s.own_server);
  (void)record_size;

  std::string record_queue = RecordText(rec, 24, 16);
  const bool local_child = record_queue.empty() && !remote;

  // The host product's context: only its process id variable is taken.
  bool under_host = GetEnv("QOV_JOBID", nullptr);
  if (under_host) req->RootJobPid = GetEnvHex(common::kEnvRootJobPid, 0);

  req->CallerJobNo = GetEnvHex(common::kEnvCurJobNo, 0);
  req->RootJobNo = GetEnvHex(common::kEnvRootJobNo, 0);
  req->ParentJobNo = GetEnvHex(common::kEnvCurJobNo, 0);
  req->CommonQueue = GetEnvHex(common::kEnvCommonQueue, 0) & 1u;
  std::string v;
  SetText(req->MachineName, GetEnv(common::kEnvMachineName, &v, 15) && !v.empty() ? v : s.computer);
  if (GetEnv(common::kEnvUserName, &v, 127) && !v.empty()) {
    SetText(req->UserName, PermittedUserName(v));
  } else {
    SetText(req->UserName, platform::UpperAscii(s.user));
  }
  req->NoWatch = GetEnvHex(common::kEnvNoWatch, 0);
  req->NestLevel = GetEnvHex(common::kEnvLevel, 0);
  req->JobBoxId = GetEnvHex(common::kEnvJobBoxId, 0);

  req->Priority = RecordWord(rec, 4);
  req->StdoutMode = RecordWord(rec, 8);
  req->SubmitterPid = static_cast<DWORD>(::getpid());
  req->StartOrigin = 0;

  if (!record_queue.empty()) {
    SetText(req->QueueName, record_queue);
  } else {
    if (GetEnv(common::kEnvQueueName, &v, 15) && !v.empty()) {
      SetText(req->QueueName, v);
    } else {
      SetText(req->QueueName, platform::ComputerName());
    }
    if (req->RootJobNo != 0) req->InJob = 1;
  }

  // Business name, command, parameters and working folder.
  std::string business = RecordText(rec, 40, 33);
  std::string refused_variable;
  EnvBlock env = EnvBlock::FromProcess(&refused_variable);
  std::string fields[3] = {RecordText(rec, 73, 257), RecordText(rec, 330, 257), RecordText(rec, 587, 257)};
  for (std::string& f : fields) {
    if (f.empty()) continue;
    ExpandReferences(env, &f, 257, '%');
    if (f.empty()) return 0x60000042;
  }

  if (req->StdoutMode == 0) {
    DWORD watch = GetEnvHex(common::kEnvStdoutWatch, 0);
    if (watch != 0) req->StdoutMode = watch;
  }
  if (remote) {
    req->RootJobNo = 0;
    req->ParentJobNo = 0;
  }
  req->StdInHandle = RecordWord(rec, 12) != 0 ? RecordWord(rec, 12) : 0;
  req->StdOutHandle = RecordWord(rec, 16) != 0 ? RecordWord(rec, 16) : 1;
  req->StdErrHandle = RecordWord(rec, 20) != 0 ? RecordWord(rec, 20) : 2;

  // The long form brings the environment file of its caller (the engine's
  // derived jobs): none of the library's own is written beside it.
  if (local_child && req->CommonQueue == 0 && !long_form) {
    // The job would get a variable changed or without it: refused.
    if (!refused_variable.empty()) return platform::ERROR_NO_UNICODE_TRANSLATION;
    std::string env_file;
    // The block the fields were expanded with: the environment is read once.
    DWORD e = SaveEnvironmentFile(env, &env_file);
    if (e != 0) return e;
    SetText(req->EnvFile, env_file);
  }

  if (long_form) {
    req->ParentJobNo = RecordWord(rec, 844);
    req->RootJobNo = RecordWord(rec, 848);
    if (RecordWord(rec, 852) != 0) req->SubmitterPid = RecordWord(rec, 852);
    req->JobType = RecordWord(rec, 856);
    req->NoWatch = RecordWord(rec, 860);
    req->StartOrigin = RecordWord(rec, 864);
    DWORD boxes = RecordWord(rec, 868);
    if (boxes > common::kThrowMaxBoxes) return 0x60000000;
    if (boxes > t_executed_boxes.size()) return 0x60000000;
    req->BoxCount = boxes;
    for (DWORD i = 0; i < boxes; ++i) common::ThrowBox(*req, i) = t_executed_boxes[i];
    req->RepeatInterval = RecordWord(rec, 876);
    req->RepeatLimit = RecordWord(rec, 880);
    req->RepeatEndTime = RecordWord(rec, 884);
    req->JobBoxId = RecordWord(rec, 888);
    SetText(req->MachineName, RecordText(rec, 892, 16));
    SetText(req->UserName, PermittedUserName(RecordText(rec, 908, 41)));
    SetText(req->EnvFile, RecordText(rec, 949, 259));
    req->NestLevel = RecordWord(rec, 1208);
    req->InJob = RecordWord(rec, 1212) == 1 ? 1 : 0;
  }

  if (v3) {
    if (!long_form) {
      req->OriginRef = RecordWord(rec, 844);
      req->TimeLimit = RecordWord(rec, 848);
      std::size_t shift = kind == kKindShort710 ? 8 : 0;
      if (kind == kKindShort710) std::memcpy(&req->StartMethod, rec + 852, 2);
      req->SecondLimit = RecordWord(rec, 852 + shift);
      req->OptionValue = RecordWord(rec, 856 + shift);
      std::string out = RecordText(rec, 860 + shift, 260);
      if (!out.empty()) SetText(req->StdoutFile, out);
    } else {
      req->OriginRef = RecordWord(rec, 1216);
      req->TimeLimit = RecordWord(rec, 1220);
      if (kind == kKindLong710) std::memcpy(&req->StartMethod, rec + 1224, 2);
      req->SecondLimit = RecordWord(rec, 1232);
      req->OptionValue = RecordWord(rec, 1236);
      req->ThrowFlags = RecordWord(rec, 1240);
      req->ExclusiveFlag = RecordWord(rec, 1244);
      req->ExclusiveCount = RecordWord(rec, 1248);
      if (req->ExclusiveFlag == 1) std::memcpy(req->ExclusiveNames, rec + 1252, 330);
      std::string out = RecordText(rec, 1582, kind == kKindLong710 ? 258 : 250);
      if (!out.empty()) SetText(req->StdoutFile, out);
    }
  }

  // A folder the suite cannot name as it is is refused rather than changed.
  if (local_child && fields[2].empty() && !CurrentFolder(&fields[2])) return platform::ERROR_NO_UNICODE_TRANSLATION;

  if (req->JobType == 0) {
    req->JobType = common::kThrowJobTypeQueued;
    std::string type;
    if (GetEnv(common::kEnvJobType, &type, 8)) {
      if (local_child && (GetEnvHex(common::kEnvJobType, 0) & 0xF) == 1) {
        req->JobType = common::kThrowJobTypeNoQueue;
      }
    } else if (under_host) {
      req->JobType = common::kThrowJobTypeNoQueue;
    }
  }

  std::string command = fields[0];
  bool job_net = false;
  if (!long_form && local_child && req->CommonQueue == 0) {
    command = ResolveCommand(command, &job_net);
  } else {
    job_net = platform::EqualsNoCase(platform::SplitPath(platform::FileNamePart(command)).ext, ".jnt");
  }
  if (business.empty()) {
    business = std::string(platform::SplitPath(platform::FileNamePart(command)).name);
    business = std::string(platform::CutToBytes(business, 32));
  }
  if (job_net) req->JobType = common::kThrowJobTypeQueued;

  SetText(req->BusinessName, business);
  SetText(req->Command, command);
  SetText(req->Parameters, fields[1]);
  SetText(req->WorkFolder, fields[2]);
  return 0;
}

}  // namespace tavo

namespace {

DWORD Throw(const char* server, const void* info, TAVO_DWORD* job_no, DWORD mode, bool js) {
  SessionUse s(server);
  if (!s) return 0x60000002;
  if (!MemoryAccessible(info, 4, false) || !MemoryAccessible(job_no, 4, true)) return 0x60000000;
  DWORD size = 0, kind = 0;
  DWORD e = CheckRecord(RecordType::kThrowInfo, info, false, &size, &kind);
  if (e != 0) return e;
  if (js) {
    if (kind != kKindLongV2 && kind != kKindLongV3 && kind != kKindLong710) return 0x60000000;
    const auto* rec = static_cast<const unsigned char*>(info);
    SetSessionUserAndComputer(s.get(), RecordText(rec, 908, 41), RecordText(rec, 892, 16));
  }
  auto req = std::make_unique<common::TVAPI_THROW_REQUEST>();
  e = BuildThrowRequest(*s, info, size, kind, req.get());
  // An environment file the library wrote for a submission that did not
  // take is removed: nobody else ever would.
  const bool own_env_file = kind != kKindLongV2 && kind != kKindLongV3 && kind != kKindLong710;
  auto drop_own_env_file = [&] {
    if (own_env_file && req->EnvFile[0] != '\0') ::unlink(std::string(common::FieldText(req->EnvFile)).c_str());
  };
  if (e != 0) {
    drop_own_env_file();
    return e;
  }
  // Until the whole request has left, a failure means the server never saw
  // it. After that a lost answer may hide a queued job: the environment
  // file it reads stays, and the caller can tell (TavoGetLastThrowDelivery).
  t_throw_delivered = false;
  t_throw_job_no = 0;
  e = SendRequestHeader(*s, common::tvapi::THROWJOB2, sizeof *req, mode);
  if (e == 0) e = SendData(*s, req.get(), sizeof *req);
  if (e != 0) {
    drop_own_env_file();
    return e;
  }
  t_throw_delivered = true;
  DWORD announced = 0, number = 0;
  e = ReceiveResponseHeader(*s, &announced);
  if (e == 0 && (announced < 4 || announced - 4 > common::kTvapiDataBufferSize)) {
    s->broken = true;
    e = 0x60000002;
  }
  if (e == 0) e = ReceiveData(*s, &number, 4);
  if (e == 0) {
    t_throw_job_no = number;
    e = DiscardData(*s, announced - 4);
  }
  if (e == 0x60000002) return e;
  t_throw_delivered = false;
  if (e != 0) {
    // The server answered with a refusal: it keeps nothing of the job.
    drop_own_env_file();
    return e;
  }
  *job_no = number;
  return 0;
}

}  // namespace

extern "C" {

TAVO_DWORD _TavoThrowJob(const char* server, const void* info, TAVO_DWORD* job_no) {
  return Guarded([&] { return Throw(server, info, job_no, common::kTvapiModeApi, false); });
}

TAVO_DWORD TavoThrowJob(const char* server, const void* info, TAVO_DWORD* job_no) {
  return _TavoThrowJob(server, info, job_no);
}

TAVO_DWORD _TavoThrowJobEx(const char* server, const void* info, TAVO_DWORD* job_no) {
  return Guarded([&] {
    TraceLine("TavoThrowJobEx begin");
    DWORD e = Throw(server, info, job_no, common::kTvapiModeApi, false);
    TraceLine("TavoThrowJobEx end %#x", e);
    return e;
  });
}

TAVO_DWORD TavoThrowJobEx(const char* server, const void* info, TAVO_DWORD* job_no) {
  return _TavoThrowJobEx(server, info, job_no);
}

TAVO_DWORD TavoThrowJobJS(const char* server, const void* info, TAVO_DWORD* job_no) {
  return Guarded([&] { return Throw(server, info, job_no, common::kTvapiModeDll, true); });
}

TAVO_DWORD TavoGetLastThrowDelivery(TAVO_DWORD* job_no) {
  if (job_no != nullptr && MemoryAccessible(job_no, 4, true)) *job_no = t_throw_delivered ? t_throw_job_no : 0;
  return t_throw_delivered ? 1u : 0u;
}

TAVO_DWORD TavoSetExecutedBoxes(TAVO_DWORD count, const TAVO_DWORD* boxes) {
  return Guarded([&]() -> DWORD {
    if (count > common::kThrowMaxBoxes) return 0x60000000;
    if (count > 0 && !MemoryAccessible(boxes, count * 4u, false)) return 0x60000000;
    t_executed_boxes.assign(boxes, boxes + count);
    return 0;
  });
}

}  // extern "C"
