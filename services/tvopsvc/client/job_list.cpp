/*
 * Answers a client's job list request by walking the job log and sending the matching records in
 * batches, laid out for the client's version. TakeJobListRequest takes the request body into the
 * connection's scan state; ScanJobLog then picks the start position, and JobInfoRecordProc
 * filters, builds and batches the records. The state lives on between requests: P, N and S are the
 * position, job number and last sent status of the record the walk starts at, and NP, NN and NS
 * the same for the first sent job that may still change. Both calls write the state without a
 * lock, so they must not overlap on one connection.
 */
#include "services/tvopsvc/client/job_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "libs/common/records/client_pipe.h"
#include "libs/tvlog/log_file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace opsvc::client {

using common::tagTAV_LOGINFO;

// The versions compare as text, which gives number order only with two-digit parts: "10.00" ranks
// above "07.10", but an unpadded "3.00" would too.
JobRecordLayout LayoutForVersion(const std::string& v) {
  if (platform::CompareNoCase(v, "07.10") >= 0) return JobRecordLayout::V7;
  if (platform::CompareNoCase(v, "05.00") >= 0) return JobRecordLayout::V5;
  if (platform::CompareNoCase(v, "03.00") >= 0) return JobRecordLayout::V3;
  return JobRecordLayout::V1;
}

namespace {

// Where each field of the record stands in a layout; -1: not present.
struct Offsets {
  int earlier, time_limit, start_method, condition_result, start, end, event_id, submit, queue, exec, business, user,
      output, condition_code, text1, text2, fixed;
};
constexpr Offsets kV1{-1, -1, -1, -1, 52, 56, 60, 65, 81, 97, 113, 146, 187, -1, -1, -1, 196};
constexpr Offsets kV3{52, 56, -1, 60, 64, 68, 72, 77, 93, 109, 125, 158, 199, -1, -1, -1, 208};
constexpr Offsets kV5{52, 56, -1, 68, 72, 76, 80, 85, 101, 117, 133, 166, 207, 216, 220, 284, 346};

// memcpy, because the length words of the tail can stand at odd offsets, where a direct 16-bit
// store would be misaligned.
void Put16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(unsigned char* p, DWORD v) { std::memcpy(p, &v, 4); }

// A text field copied up to its terminator, at most width - 1 bytes.
template <std::size_t N>
void PutText(unsigned char* p, const char (&field)[N], std::size_t width) {
  std::size_t n = strnlen(field, std::min(N, width) - 1);
  if (n != 0) std::memcpy(p, field, n);
}

// The output file's base name: no folder, no extension, 8 bytes at most.
std::string_view OutputBaseName(const tagTAV_LOGINFO& r) {
  std::string_view output(r.OutputFile, strnlen(r.OutputFile, sizeof r.OutputFile - 1));
  return platform::CutToBytes(platform::SplitPath(output).name, 8);
}

// Copies no terminator, so the target must hold zeros beforehand.
template <std::size_t N, std::size_t M>
void CopyField(char (&to)[N], const char (&from)[M]) {
  std::memcpy(to, from, strnlen(from, std::min(N, M) - 1));
}

// Writes the fixed part at the layout's offsets, then the three strings behind it, each as a
// 16-bit length that counts the terminator, the text and a zero. With the command "/bin/job7" and
// two empty strings, V1 gives 196 + (2 + 10) + 3 + 3 = 214 bytes.
std::size_t Build(const Offsets& o, unsigned char* out, const tagTAV_LOGINFO& r) {
  std::memset(out, 0, o.fixed);
  Put16(out + 2, r.JobFlags);
  Put16(out + 4, r.BoxNo);
  Put16(out + 6, r.JobNetRevision);
  Put16(out + 8, r.HasChildren);
  Put32(out + 12, r.JobNo);
  Put32(out + 16, r.RootJobNo);
  Put32(out + 20, r.ParentJobNo);
  Put32(out + 24, r.ExitCode);
  Put32(out + 28, r.Status);
  Put32(out + 32, r.Priority);
  Put32(out + 36, r.MinWorkingSet);
  Put32(out + 40, r.MaxWorkingSet);
  Put32(out + 44, r.TotalTime);
  Put32(out + 48, r.KernelPercent);
  if (o.earlier >= 0) Put32(out + o.earlier, r.EarlierJobNo);
  if (o.time_limit >= 0) Put32(out + o.time_limit, r.TimeLimit);
  if (o.start_method >= 0) Put16(out + o.start_method, r.StartMethod);
  if (o.condition_result >= 0) Put32(out + o.condition_result, r.ConditionResult);
  Put32(out + o.start, r.StartTime);
  Put32(out + o.end, r.EndTime);
  PutText(out + o.event_id, r.EventId, 5);
  PutText(out + o.submit, r.SubmitMachine, 16);
  PutText(out + o.queue, r.QueueName, 16);
  PutText(out + o.exec, r.ExecMachine, 16);
  PutText(out + o.business, r.BusinessName, 33);
  PutText(out + o.user, r.UserName, 41);
  const std::string_view base = OutputBaseName(r);
  if (!base.empty()) std::memcpy(out + o.output, base.data(), base.size());
  if (o.condition_code >= 0) {
    Put32(out + o.condition_code, r.ConditionCode);
    std::memcpy(out + o.text1, r.ConditionText1, 64);
    std::memcpy(out + o.text2, r.ConditionText2, 64);
  }
  std::size_t at = o.fixed;
  for (const char* t : {r.Command, r.WorkFolder, r.Parameters}) {
    // At most 256 characters, so a string takes up to 2 + 257 bytes, the share kJobInfoRecordMax
    // allows for it.
    std::size_t n = strnlen(t, 256);
    Put16(out + at, static_cast<std::uint16_t>(n + 1));
    if (n != 0) std::memcpy(out + at + 2, t, n);
    out[at + 2 + n] = 0;
    at += 2 + n + 1;
  }
  // The record's own size goes in last, once the tail is known; a reader steps from record to
  // record by it.
  Put16(out, static_cast<std::uint16_t>(at));
  return at;
}

// Statuses after which a job may still change. The scan goes back to the oldest job sent with one
// of them. 127 is not among them: jobs on the unknown list are followed through U instead.
bool Changeable(DWORD status) {
  switch (status) {
    case 0:
    case 4:
    case 5:
    case 6:
    case 10:
    case 11:
    case 12:
    case 14:
    case 15: return true;
    default: return false;
  }
}

}  // namespace

std::size_t BuildJobInfoRecordV1(unsigned char* out, const tagTAV_LOGINFO& r) { return Build(kV1, out, r); }
std::size_t BuildJobInfoRecordV3(unsigned char* out, const tagTAV_LOGINFO& r) { return Build(kV3, out, r); }
std::size_t BuildJobInfoRecordV5(unsigned char* out, const tagTAV_LOGINFO& r) { return Build(kV5, out, r); }
std::size_t BuildJobInfoRecordV7(unsigned char* out, const tagTAV_LOGINFO& r) {
  // The layout of today's clients is the one record of libs/common/records.
  common::ClientJobRecord c;
  common::TVLK_JOB_RECORD& f = c.fixed;
  f.JobFlags = r.JobFlags;
  f.BoxNo = r.BoxNo;
  f.Word6 = r.JobNetRevision;
  f.HasChildren = r.HasChildren;
  f.JobNo = r.JobNo;
  f.RootJobNo = r.RootJobNo;
  f.ParentJobNo = r.ParentJobNo;
  f.ExitCode = r.ExitCode;
  f.Status = r.Status;
  f.Priority = r.Priority;
  f.MinWorkingSet = r.MinWorkingSet;
  f.MaxWorkingSet = r.MaxWorkingSet;
  f.TotalTime = r.TotalTime;
  f.KernelPercent = r.KernelPercent;
  f.EarlierJobNo = r.EarlierJobNo;
  f.TimeLimit = r.TimeLimit;
  f.StartMethod = r.StartMethod;
  f.ConditionResult = r.ConditionResult;
  f.StartTime = r.StartTime;
  f.EndTime = r.EndTime;
  CopyField(f.EventId, r.EventId);
  CopyField(f.SubmitMachine, r.SubmitMachine);
  CopyField(f.QueueName, r.QueueName);
  CopyField(f.ExecMachine, r.ExecMachine);
  CopyField(f.BusinessName, r.BusinessName);
  CopyField(f.UserName, r.UserName);
  const std::string_view base = OutputBaseName(r);
  std::memcpy(f.OutputName, base.data(), base.size());
  f.ConditionCode = r.ConditionCode;
  std::memcpy(f.ConditionText1, r.ConditionText1, sizeof f.ConditionText1);
  std::memcpy(f.ConditionText2, r.ConditionText2, sizeof f.ConditionText2);
  c.command.assign(r.Command, strnlen(r.Command, 256));
  c.run_folder.assign(r.WorkFolder, strnlen(r.WorkFolder, 256));
  c.parameters.assign(r.Parameters, strnlen(r.Parameters, 256));
  return common::EncodeClientJobRecord(c, out);
}

std::size_t BuildJobInfoRecord(JobRecordLayout l, unsigned char* out, const tagTAV_LOGINFO& r) {
  switch (l) {
    case JobRecordLayout::V1: return BuildJobInfoRecordV1(out, r);
    case JobRecordLayout::V3: return BuildJobInfoRecordV3(out, r);
    case JobRecordLayout::V5: return BuildJobInfoRecordV5(out, r);
    default: return BuildJobInfoRecordV7(out, r);
  }
}

// With w = 300, the positions 100, 200, 400 and 500 sort as 400, 500, 100, 200.
bool LogPositionLess(LONG a, LONG b, LONG w) {
  const bool a_old = a >= w, b_old = b >= w;
  if (a_old != b_old) return a_old;
  return a < b;
}

// Reads up to offset 36 without a length check, so the caller must pass at least 36 bytes.
void TakeJobListRequest(JobScanState& st, const unsigned char* body) {
  DWORD date_mode, restart, number_mode, job_no;
  std::memcpy(&date_mode, body, 4);
  std::memcpy(&restart, body + 16, 4);
  std::memcpy(&number_mode, body + 20, 4);
  std::memcpy(&job_no, body + 32, 4);
  st.date_mode = date_mode;
  std::memcpy(st.date, body + 4, sizeof st.date);
  // Must come before the job-number step, which stores the requested number in N; the other way
  // round this reset would wipe it.
  if (restart == 1) {
    st.started = false;
    st.N = 0;
    st.P = -1;
    st.NP = 0;
  }
  if (number_mode == 1) {
    st.number_mode = true;
    st.N = job_no;
    st.date_mode = 0;
  } else {
    st.number_mode = false;
  }
}

namespace {

struct Scan {
  const JobListSource& src;
  JobScanState& st;
  const JobScanClient& client;
  DWORD requested;  // job number of the job-number mode
  std::map<DWORD, const tagTAV_LOGINFO*> running;
  std::vector<unsigned char> body;
  DWORD used = 0;
  LONG count = 0;
  bool failed = false;

  // Sends nothing when no record is waiting, so a walk without matches writes no reply.
  bool SendBatch() {
    if (count == 0) return true;
    bool ok = client.send(count, body.data(), used);
    std::fill(body.begin(), body.end(), 0);
    used = 0;
    count = 0;
    return ok;
  }
};

DWORD JobInfoRecordProc(CTvmLogFile*, tagTAV_LOGINFO* record, LONG pos, void* data) {
  Scan& sc = *static_cast<Scan*>(data);
  JobScanState& st = sc.st;
  const tagTAV_LOGINFO& R = *record;
  // Job number 0 marks "no job" in the scan state, so such a record cannot take part.
  if (R.JobNo == 0) return 0;
  if (st.number_mode) {
    // Matches the job itself, jobs directly under it and jobs whose root it is. A grandchild of a
    // job that is not the root is left out.
    if (R.JobNo != sc.requested && R.RootJobNo != sc.requested && R.ParentJobNo != sc.requested) return 0;
  } else {
    if (st.date_mode == 1) {
      std::time_t t = static_cast<std::time_t>(R.StartTime);
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char d[16];
      std::snprintf(d, sizeof d, "%04u/%02u/%02u", static_cast<unsigned>(tm.tm_year + 1900),
                    static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
      // Both dates are zero-padded year first, so byte order is date order: "2023/11/09" sorts
      // before "2023/11/14". The day is that of the service's local time.
      if (std::memcmp(d, st.date, 10) < 0) return 0;
    }
  }
  // Without the right to see other users' jobs a caller sees only his own,
  // also when he names a job number: the number is no right to its family.
  if ((sc.client.permission & 0x40) == 0 &&
      !platform::EqualsNoCase(std::string_view(R.UserName, strnlen(R.UserName, sizeof R.UserName)), sc.client.user))
    return 0;
  // A running job goes out with its own record. That list was read before
  // the walk, so the job may have ended since and the log hold its end: the
  // scan state follows the status sent, so that the next request sends the
  // job again rather than passing over it as one that no longer changes.
  const tagTAV_LOGINFO* use = &R;
  if (auto it = sc.running.find(R.JobNo); it != sc.running.end()) use = it->second;
  const DWORD sent_status = use->Status;
  // N is 0 when the last walk left no job to come back to. The first record that passes the
  // filters then becomes the new start.
  if (st.N == 0 && st.P != pos) st.P = pos;
  if (st.P == pos) {
    if (!st.number_mode) st.N = R.JobNo;
    st.S = static_cast<LONG>(sent_status);
    st.NP = -1;
  }
  // The walk runs in log order, so the first changeable job is the oldest, and later ones leave NP
  // alone. It may be the record at P itself.
  if (st.NP == -1 && Changeable(sent_status)) {
    st.NP = pos;
    st.NS = static_cast<LONG>(sent_status);
    if (!st.number_mode) st.NN = R.JobNo;
  }
  unsigned char rec[kJobInfoRecordMax];
  std::size_t n = BuildJobInfoRecord(sc.client.layout, rec, *use);
  // With a reply size of 4012 this leaves 4000 bytes for records.
  const std::size_t room = sc.client.reply_size > 12 ? sc.client.reply_size - 12 : 0;
  if (sc.used + n > room) {
    if (!sc.SendBatch()) {
      sc.failed = true;
      return 1;
    }
  }
  // Skipped even after a flush, since the copy below would run past the body buffer; the walk goes
  // on with the next record.
  if (n > room) return 0;  // a record larger than the client's replies
  std::memcpy(sc.body.data() + sc.used, rec, n);
  sc.used += static_cast<DWORD>(n);
  ++sc.count;
  return 0;
}

std::vector<std::pair<DWORD, LONG>> SortedUnknown(const JobListSource& src, LONG w) {
  std::vector<std::pair<DWORD, LONG>> u;
  if (src.unknown_jobs) u = src.unknown_jobs();
  std::sort(u.begin(), u.end(), [w](const auto& a, const auto& b) { return LogPositionLess(a.second, b.second, w); });
  return u;
}

}  // namespace

// Finds the start position from the state, walks the log from there, then notes where the next
// request goes on. An empty log returns 0 and leaves the state as it was.
int ScanJobLog(const JobListSource& src, JobScanState& st, const JobScanClient& client) {
  if (src.log == nullptr) return -1;
  tagTAV_LOGHEDREC head{};
  if (src.log->GetHeader(&head) != 0) return -1;
  if (head.RecordCount == 0) return 0;
  const LONG W = head.NextSeekPos;
  Scan sc{src, st, client, st.number_mode ? st.N : 0, {}, {}, 0, 0, false};
  // The max keeps the unsigned subtraction from wrapping to a huge size when reply_size is below
  // 12.
  sc.body.assign(std::max<DWORD>(client.reply_size, 12) - 12, 0);
  if (!st.started) {
    st.P = head.StartSeekPos;
    if (!st.number_mode) {
      tagTAV_LOGINFO r{};
      if (src.log->ReadRecord(&r, st.P) != 0) return -1;
      st.N = r.JobNo;
      st.S = static_cast<LONG>(r.Status);
    }
    st.NP = -1;
    st.NN = 0;
    st.NS = -1;
    st.U = SortedUnknown(src, W);
  } else {
    bool rewound = false;
    // U still holds the unknown jobs as of the last request. An entry at or after P ends the
    // search, because the walk reaches it anyway. With W = P = 500 and N = 0, an entry at 100 lies
    // before P and is checked.
    for (const auto& e : st.U) {
      const LONG ep = e.second, P = st.P;
      const bool not_before = ((ep >= W) == (P >= W) && ep >= P) || (ep <= P && P > W) || (P == W && st.N != 0);
      if (not_before) break;
      if (src.is_unknown && src.is_unknown(e.first)) continue;
      // Its record has changed since: start again from it.
      st.P = ep;
      st.N = e.first;
      // The status the job had as unknown. Its record now holds another, so the check below does
      // not take it as already sent.
      st.S = 127;
      rewound = true;
      break;
    }
    // Refreshed only after the loop: a job that has left the list is missing from the new copy and
    // could not be noticed.
    st.U = SortedUnknown(src, W);
    // Nothing was left to come back to and the write position has not moved, so there is nothing
    // new.
    if (st.P == W && st.N == 0 && !rewound) return 0;
    if (st.N != 0) {
      tagTAV_LOGINFO r{};
      if (src.log->ReadRecord(&r, st.P) != 0) return -1;
      if (r.JobNo == st.N) {
        // The client already has this job's final status, so the start moves on to the next job
        // that may change. If the status differs from S, the walk sends the record once more
        // first.
        if (static_cast<LONG>(r.Status) == st.S && !Changeable(r.Status)) {
          st.P = st.NP;
          if (!st.number_mode) st.N = st.NN;
          st.S = st.NS;
          st.NP = -1;
          if (st.P == W) return 0;
        }
      } else {
        // The slot was reused: go on from the next running job after it.
        std::vector<std::pair<LONG, DWORD>> running;
        if (src.running_positions) running = src.running_positions();
        std::sort(running.begin(), running.end(),
                  [W](const auto& a, const auto& b) { return LogPositionLess(a.first, b.first, W); });
        // Without a later running job the state stays as it is and the walk starts at P. The S of
        // -1 matches no real status, so the new start is not taken as sent.
        for (std::size_t i = 0; i < running.size(); ++i) {
          if (running[i].first != st.P) continue;
          if (i + 1 < running.size()) {
            st.P = running[i + 1].first;
            if (!st.number_mode) st.N = running[i + 1].second;
            st.S = -1;
          }
          break;
        }
      }
    }
  }
  std::vector<tagTAV_LOGINFO> running;
  if (src.running_records) running = src.running_records();
  // The map points into this vector, which must stay unchanged until the walk is over.
  for (const tagTAV_LOGINFO& r : running) sc.running[r.JobNo] = &r;
  if (src.log->SortedForeachRecord(&JobInfoRecordProc, &sc, st.P) != 0 || sc.failed) return -1;
  if (!sc.SendBatch()) return -1;
  // No sent job may still change, so the next start is the write position, where the next new
  // record will go.
  if (st.NP == -1) {
    st.NP = W;
    st.NN = 0;
    st.NS = -1;
  }
  // Only the first walk moves P at once; later ones leave it to the status check above. With jobs
  // 1 (ended), 2 (running) and 3 (ended), the first walk sends all three and P goes to job 2. The
  // next sends 2 and 3. Once job 2 has ended, it is sent again with its end, and the request after
  // that moves P to W and sends nothing.
  if (!st.started || st.P == -1) {
    st.started = true;
    st.P = st.NP;
    if (!st.number_mode) {
      st.N = st.NN;
      st.S = st.NS;
    }
  }
  return 0;
}

}  // namespace opsvc::client
