// The R6.00 writer of the job-net file and the atomic file replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "libs/common/jobnet/jobnet_file.h"

namespace jobnet {
namespace {

// Turns a job net held in memory into its text form, and separately puts text on disk so that the
// target name shows either the old file or the complete new one. WriteJobNetText writes the header
// sections and passes each box to WriteBox; both append to one Text, whose content is taken at the
// end. WriteOptions decides how the revision, the completeness check and some box values are
// handled. Writing also changes the model, which keeps the revision and status just written.
// ReplaceFileAtomically knows nothing of the model and takes any bytes.
class Text {
 public:
  void Line(std::string_view s) {
    out_.append(s);
    out_.append("\r\n");
  }
  void Header(std::string_view key, std::string_view value) { Key("  ", key, value); }
  void Box(std::string_view key, std::string_view value) { Key("    ", key, value); }
  // Moves the text out, so call it once, after the last line is added.
  std::string Take() { return std::move(out_); }

 private:
  void Key(std::string_view indent, std::string_view key, std::string_view value) {
    out_.append(indent);
    out_.append(key);
    out_.append(" = ");
    out_.append(value);
    out_.append("\r\n");
  }
  std::string out_;
};

bool IsJobOrEvent(std::uint32_t k) { return k == 0 || k == kKindEventSend || k == kKindEventReceive; }

// Kind 0 and any kind not listed here come out as #NORMAL.
const char* FormWord(std::uint32_t k) {
  switch (k) {
    case kKindEventSend: return "#EVENTSEND";
    case kKindEventReceive: return "#EVENTREC";
    case kKindBranch: return "#DIVERGE";
    case kKindFrom: return "#FROM";
    case kKindTo: return "#TO";
    default: return "#NORMAL";
  }
}

const char* OutputType(std::uint32_t flags, const std::string& file) {
  if (flags & kOutOverwrite) return file.empty() ? "#OUTFILE_SYSTEM_OVERWRITE" : "#OUTFILE_USER_OVERWRITE";
  return file.empty() ? "#OUTFILE_SYSTEM_APPEND" : "#OUTFILE_USER_APPEND";
}

// A decimal end code as eight hexadecimal digits; any other text as it is.
std::string HexOfDecimal(const std::string& s) {
  // Ten digits are the length of 2147483647. Longer text is kept as it is, which also keeps
  // strtoull from overflowing.
  if (s.empty() || s.size() > 10) return s;
  for (char c : s)
    if (c < '0' || c > '9') return s;
  unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  // "255" becomes "000000ff", while "2147483648" is past the signed 32-bit range and stays decimal
  // text.
  if (n > 2147483647ull) return s;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08llx", n);
  return buf;
}

std::string NormalValue(const BoxRecord& r) {
  // A decimal box holds its values as decimal text; any other keeps the
  // text as read (an R1 file's negative end code included).
  auto conv = [&](const std::string& v) { return r.codeRadix == 1 ? HexOfDecimal(v) : v; };
  std::string s = conv(r.norvLow);
  // Form 2 is a range: a decimal box with 0 and 10 gives "00000000 - 0000000a".
  if (r.norvForm == 2) s += " - " + conv(r.norvHigh);
  return s;
}

// Slots count from 0 in memory and from 1 in the file, so slot 2 with kLinkTrue gives "3(T)". If
// both flags are set, true wins.
std::string LinkText(int slot, LinkEntry e) {
  std::string s = std::to_string(slot + 1);
  if (e & kLinkTrue) s += "(T)";
  else if (e & kLinkFalse) s += "(F)";
  return s;
}

void Append(std::string& list, const std::string& item) {
  if (!list.empty()) list += ",";
  list += item;
}

// Writes one box's lines. branchNo is shared by all calls for one net, so branches are numbered 1,
// 2, 3 in slot order.
void WriteBox(const JobNetModel& m, int slot, int& branchNo, const WriteOptions& o, Text& t) {
  const BoxRecord& r = m.at(slot).record;
  const BoxLayout& l = m.at(slot).layout;
  const std::uint32_t k = r.Kind();
  const bool connector = k == kKindFrom || k == kKindTo;
  t.Box("form", FormWord(k));
  if (!connector) t.Box("name", r.name);
  if (connector) t.Box("exec", r.exec);
  if (IsJobOrEvent(k)) {
    t.Box("exec", r.exec);
    if (!r.para.empty()) t.Box("para", r.para);
    if (!r.dir.empty()) t.Box("dir", r.dir);
    if (!r.que.empty()) t.Box("que", r.que);
    if (!r.iconfilename.empty()) t.Box("iconfilename", r.iconfilename);
    if (r.icon_id > 0) t.Box("icon_id", std::to_string(r.icon_id));
    t.Box("outfilecode", (r.outFlags & kOutWatch) ? "#OUTFILE_SET" : "#OUTFILE_NONSET");
    t.Box("outfiletype", OutputType(r.outFlags, r.outfile));
    if (!r.outfile.empty()) t.Box("outfile", r.outfile);
    t.Box("maxtimecode", r.maxtimecode ? "#MAXTIME_SET" : "#MAXTIME_NONSET");
    t.Box("maxtime", std::to_string(r.maxtime));
    t.Box("exectype", std::to_string(r.exectype));
    t.Box("endcond", r.endcond ? "#CONDEND" : "#ALLRIGHT");
    if (r.codeRadix == 0 || r.codeRadix == 1) t.Box("code", r.codeRadix == 1 ? "10" : "16");
    // Under the designer's rules a normal value is written only when endcond is set; otherwise any
    // value present is written.
    if (r.norvForm != 0 && (r.endcond != 0 || !o.designerValueRules)) t.Box("norv", NormalValue(r));
    const char* errv = nullptr;
    switch (r.errv) {
      case kErrContinue: errv = "#CONTINUE"; break;
      case kErrTerminate: errv = "#TERMINATE"; break;
      case kErrAllKill: errv = "#ALLKILL"; break;
      case kErrTerminateRec: errv = "#TERMINATE_REC"; break;
      case kErrAllKillRec: errv = "#ALLKILL_REC"; break;
      // An unknown error action is left out under the designer's rules and becomes #CONTINUE
      // without them.
      default: errv = o.designerValueRules ? nullptr : "#CONTINUE"; break;
    }
    // Without an end condition the designer's rules replace any known action with #CONTINUE; an
    // unknown one stays left out.
    if (errv && o.designerValueRules && r.endcond == 0) errv = "#CONTINUE";
    if (errv) t.Box("errv", errv);
  }
  // Both recovery bits and the extension itself are needed, since the block reads through the
  // extension pointer.
  if ((r.kind & kKindRecoveryRun) && (r.kind & kKindRecoveryDefined) && r.extension) {
    const BoxExtension& e = *r.extension;
    t.Box("rec_name", e.rec_name);
    t.Box("rec_exec", e.rec_exec);
    if (!e.rec_para.empty()) t.Box("rec_para", e.rec_para);
    if (!e.rec_dir.empty()) t.Box("rec_dir", e.rec_dir);
    if (!e.rec_que.empty()) t.Box("rec_que", e.rec_que);
    t.Box("rec_outfilecode", (e.rec_outFlags & kOutWatch) ? "#OUTFILE_SET" : "#OUTFILE_NONSET");
    t.Box("rec_outfiletype", OutputType(e.rec_outFlags, e.rec_outfile));
    if (!e.rec_outfile.empty()) t.Box("rec_outfile", e.rec_outfile);
    t.Box("rec_maxtimecode", e.rec_maxtimecode ? "#MAXTIME_SET" : "#MAXTIME_NONSET");
    t.Box("rec_maxtime", std::to_string(e.rec_maxtime));
    t.Box("rec_exectype", std::to_string(e.rec_exectype));
  }
  // A branch reuses fields of a job: para and dir form the variable and its value, exec is the
  // file, and outFlags tells the two file kinds apart.
  if (k == kKindBranch) {
    t.Box("#DIV", std::to_string(++branchNo));
    const char* kind = (r.kind & kKindBranchCode)    ? "#DIVKIND_CODE"
                       : (r.kind & kKindBranchParam) ? "#DIVKIND_ENV"
                       : r.outFlags == 1             ? "#DIVKIND_FILE0"
                                                     : "#DIVKIND_FILE";
    t.Box("div_kind", kind);
    if (r.codeRadix == 0 || r.codeRadix == 1) t.Box("div_code", r.codeRadix == 1 ? "10" : "16");
    if (r.norvForm != 0 && ((r.kind & kKindBranchCode) || !o.designerValueRules)) t.Box("div_norv", NormalValue(r));
    if (!r.para.empty() && !r.dir.empty()) t.Box("div_env", r.para + " = " + r.dir);
    if (!r.exec.empty()) t.Box("div_file", r.exec);
  }
  t.Box("adr", std::to_string(l.row) + "," + std::to_string(l.column));
  if (!r.cond.empty() && k != kKindFrom) {
    // Predecessors see through a connector pair to the boxes before FROM.
    std::string list;
    for (LinkEntry e : r.cond) {
      int p = static_cast<int>(e & kLinkIndexMask);
      // The link's index is checked against the box count before the box is looked up. If TO
      // number 1 sits in slot 4 and its FROM has the single predecessor slot 0 with kLinkTrue, the
      // list gets "1(T)" instead of "5".
      if (p < m.boxCount() && m.at(p).record.Kind() == kKindTo) {
        int from = m.FindConnectorBox(kKindFrom, ConnectorNumber(m.at(p).record));
        if (from >= 0 && !m.at(from).record.cond.empty()) {
          // The flags come from FROM's own links, not from the link to TO. Only one pair is seen
          // through: a TO among these predecessors is written by its own number.
          for (LinkEntry fe : m.at(from).record.cond) Append(list, LinkText(static_cast<int>(fe & kLinkIndexMask), fe));
          continue;
        }
      }
      Append(list, LinkText(p, e));
    }
    t.Box("cond", list);
  }
  if (!r.ref.empty()) {
    std::string list;
    for (LinkEntry e : r.ref) Append(list, LinkText(static_cast<int>(e & kLinkIndexMask), e));
    t.Box("ref", list);
  } else if (k == kKindFrom) {
    // A FROM box without links of its own refers to the TO box with the same number. A number of 0
    // or less makes no pair.
    int to = m.FindConnectorBox(kKindTo, ConnectorNumber(r));
    if (to >= 0 && ConnectorNumber(r) > 0) t.Box("ref", std::to_string(to + 1));
  }
}

}  // namespace

WriteOptions DesignerWriteOptions(std::string fileName) {
  WriteOptions o;
  o.fileName = std::move(fileName);
  return o;
}

// Unlike the designer's options, these leave the revision as it is and judge completeness with
// IsNetComplete.
WriteOptions ToolWriteOptions(std::string fileName) {
  WriteOptions o;
  o.fileName = std::move(fileName);
  o.raiseRevision = false;
  o.completeness = CompletenessRule::Tool;
  o.designerValueRules = false;
  return o;
}

bool IsNetComplete(const JobNetModel& m) {
  auto numbers = [&](std::uint32_t kind) {
    std::uint32_t mask = 0;
    for (const auto& b : m.boxes) {
      if (b->record.Kind() != kind) continue;
      int n = ConnectorNumber(b->record);
      // Number 3 sets bit 2. The range test keeps the shift within 32 bits; numbers outside it are
      // ignored, and duplicates fall on the same bit.
      if (n >= 1 && n <= 32) mask |= 1u << (n - 1);
    }
    return mask;
  };
  if (numbers(kKindFrom) != numbers(kKindTo)) return false;
  for (const auto& b : m.boxes) {
    const BoxRecord& r = b->record;
    if (r.name.empty()) return false;
    if ((r.kind & kKindRecoveryRun) && !(r.kind & kKindRecoveryDefined)) return false;
    // A branch needs exactly one incoming link and at least one outgoing link.
    if (r.Kind() == kKindBranch && (r.cond.size() != 1 || r.ref.empty())) return false;
  }
  return true;
}

std::string WriteJobNetText(JobNetModel& m, const WriteOptions& o) {
  // The dashed placeholder (kept in the last slot) is never written.
  int count = m.boxCount();
  if (count > 0 && (m.at(count - 1).layout.state & kStateDashed)) --count;
  // Holds the placeholder while the net is checked and written, so that loops over the boxes do
  // not meet it. Any return added before it is put back would lose the box.
  std::vector<std::unique_ptr<Box>> dashed;
  if (count < m.boxCount()) {
    dashed.push_back(std::move(m.boxes.back()));
    m.boxes.pop_back();
  }
  std::uint32_t revision = m.revision;
  // The revision stops at 9999, which keeps the field at four digits: 41 is written as "0042",
  // 9999 stays "9999".
  if (o.raiseRevision && revision < 9999) ++revision;
  bool complete = o.completeness == CompletenessRule::Designer ? m.IsJobNetComplete(false) : IsNetComplete(m);

  Text t;
  char rev[16];
  std::snprintf(rev, sizeof rev, "%04u", revision);
  t.Line("[NET_INFORMATION]");
  t.Header("VERSION", "R6.00");
  t.Header("REVISION", rev);
  t.Header("STATUS", complete ? "E" : "C");
  t.Header("FILENAME", o.fileName);
  t.Line("");
  t.Line("[NET_ENVIRONMENT]");
  for (const auto& e : m.environment) {
    std::string line = "  " + e;
    t.Line(line);
  }
  t.Line("");
  t.Line("[EXECUTION]");
  t.Header("BOX_NO", std::to_string(count));
  t.Line("");
  int branchNo = 0;
  for (int i = 0; i < count; ++i) {
    t.Header("#BOX", std::to_string(i + 1));
    WriteBox(m, i, branchNo, o, t);
    t.Line("");
  }
  // The placeholder returns to the last slot, where the next write looks for it.
  if (!dashed.empty()) m.boxes.push_back(std::move(dashed.front()));
  m.revision = revision;
  m.status = complete ? 2 : 1;
  return t.Take();
}

namespace {

// A new file beside path under a name no other file has, created with the
// mode a new file gets (0666 less the umask, or the folder's default
// permissions); its descriptor, or -1 with errno.
int CreateTemporaryBeside(const std::string& path, std::string* name) {
  static std::atomic<std::uint64_t> counter{0};
  // Each thread has its own generator, so no lock is needed. A name clash costs just another
  // attempt.
  thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%06llx~",
                  static_cast<unsigned long long>((random() ^ counter.fetch_add(1)) & 0xFFFFFF));
    *name = path + suffix;
    // O_EXCL makes the call fail on an existing name instead of opening another writer's file.
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name clash is tried again; any other error goes straight to the caller with errno
    // intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

// Returns 0 or an errno value. The temporary file lies in the target's folder because rename
// cannot cross file systems.
int ReplaceFileAtomically(const std::string& path, std::string_view content, const std::string& permissionsOf) {
  std::string tmp;
  int fd = CreateTemporaryBeside(path, &tmp);
  if (fd < 0) return errno;
  // A file written over keeps its owner, group and mode; a new file keeps
  // the mode it was created with.
  struct stat st {};
  const std::string& like = permissionsOf.empty() ? path : permissionsOf;
  if (::stat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Ownership is set before the mode because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      // Giving a file to another owner usually needs privilege. If that is refused, the group
      // alone is tried; -1 leaves the owner unchanged.
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    ::fchmod(fd, st.st_mode & 07777);
  }
  int err = 0;
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is repeated.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, and the first error is the one reported.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // The error is already saved in err, so unlink may change errno. The target keeps its old
  // content.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The new name itself outlives a crash once the folder is flushed.
  const std::size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Failing to open or flush the folder is not reported, because the file has already been
  // replaced by then.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace jobnet
