// tvqueue: shows the job queues and running machines of a job operation
// server and changes one setting of a queue or the multiplicity of a
// running machine, through the client library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;

// Lists queues or machines, or sends one change and checks that the server kept it.
// ParseCommandLine fills Options, and main picks one of four functions by machine_mode and by
// whether a kind was given. Each of them first lists the machines, which the queue listing takes
// as input. A change then sends its update, prints the new state through the matching Show
// function and lists once more to compare. The functions return an exit code and leave the client
// library's own code in detail.
const char* const kUsage[] = {
    "キューの情報を表示/変更します。",
    "使い方：tvqueue [/s:TAVOサーバ名] [ジョブキュー名 [設定種別１][設定値１]] ",
    "　　　　　　　　　　　　　　　 | [/m マシン名[設定種別２][設定値２]] ",
    "　パラメータ",
    "　　[/s:サーバ]",
    "　　　ジョブキュー情報、マシン情報を表示／設定したいTAVOサーバ名を指定します。",
    "　　　省略時はデフォルトのTAVOサーバの情報を表示／設定します。",
    "　　[ジョブキュー名]",
    "　　　情報を表示/設定したいジョブキュー名を指定します。",
    "　　　省略時は全ジョブキューの情報を表示します。",
    "　　[設定種別１]",
    "　　　設定したいジョブキュー情報の種別を指定します。省略時は表示のみ行われます。",
    "　　　指定可能な種別は以下のいずれかです。",
    "　　　　open　　　ジョブキューを開状態にします",
    "　　　　close 　　ジョブキューを閉状態にします",
    "　　　　qlmt　　　ジョブキュー多重度を設定します",
    "　　　　qpl　　　 ジョブキュー優先度を設定します",
    "　　　　qrtc　　　リトライ回数を設定します",
    "　　　　qrti　　　リトライ間隔(分)を設定します",
    "　　[設定値１]",
    "　　　設定したい設定種別の値を指定します。",
    "　　　設定種別に対して指定可能な値の範囲は以下のとおりです。",
    "　　　　qlmt　　　1-200",
    "　　　　qpl　　　 1-16",
    "　　　　qrtc　　　1-10",
    "　　　　qrti　　　1-999999999",
    "　　[/m マシン名]",
    "　　　情報を表示／設定したいマシン名を指定します。",
    "　　　マシン名省略時はパラメータエラーとなります。",
    "　　[設定種別２]",
    "　　　設定したいマシン情報の種別を指定します。省略時は表示のみ行われます。",
    "　　　指定可能な種別は以下のとおりです。",
    "　　　　mlmt　　　マシン多重度を設定します",
    "　　[設定値２]",
    "　　　設定したい設定種別の値を指定します。",
    "　　　設定種別に対して指定可能な値の範囲は以下のとおりです。",
    "　　　　mlmt　　　1-200(0:制限なし)",
};

enum class Kind { kNone, kOpen, kClose, kQlmt, kQpl, kQrtc, kQrti, kMlmt };

struct Options {
  std::string server;
  bool machine_mode = false;
  std::string name;
  Kind kind = Kind::kNone;
  // Stays 0 for open and close. For qlmt and mlmt a 0 stands for no limit and is sent as -1.
  std::uint64_t value = 0;
};

// One accepted setting word with its inclusive range; low and high are not looked at when
// has_value is false.
struct KindRange {
  const char* word;
  Kind kind;
  bool has_value;
  std::uint64_t low, high;
};
constexpr KindRange kKinds[] = {
    {"open", Kind::kOpen, false, 0, 0},   {"close", Kind::kClose, false, 0, 0},
    {"qlmt", Kind::kQlmt, true, 0, 1000}, {"qpl", Kind::kQpl, true, 1, 16},
    {"qrtc", Kind::kQrtc, true, 1, 10},   {"qrti", Kind::kQrti, true, 1, 999999999},
    {"mlmt", Kind::kMlmt, true, 0, 1000},
};

// Options may stand before, between or after the first two words, since words are collected apart
// from them. The first word is the name, the second the kind, the third the value.
bool ParseCommandLine(int argc, char** argv, Options* o) {
  std::vector<std::string> words;
  bool has_server = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.empty() && a[0] == '/') {
      if (platform::StartsWithNoCase(a, "/s:")) {
        if (!ReadServerOption(a, 16, &has_server, &o->server)) return false;
      } else if (platform::EqualsNoCase(a, "/m")) {
        o->machine_mode = true;
      } else {
        return false;
      }
      continue;
    }
    words.push_back(a);
    // Whatever follows the third word is not looked at, not even an option.
    if (words.size() == 3) break;  // parsing stops after the value
  }
  if (!words.empty()) {
    // Checked ahead of the early returns below, so a name is vetted for a display as well as for a
    // change.
    if (!IsPlainName(words[0], 16)) return false;
    o->name = words[0];
  }
  // In machine mode up to four command-line words only show the machine.
  if (o->machine_mode && argc <= 4) return true;
  if (words.size() < 2) return true;
  const KindRange* k = nullptr;
  for (const KindRange& r : kKinds)
    if (platform::EqualsNoCase(words[1], r.word)) k = &r;
  if (k == nullptr) return false;
  // Both sides must agree: mlmt needs /m, and with /m no other kind is accepted.
  if ((k->kind == Kind::kMlmt) != o->machine_mode) return false;
  o->kind = k->kind;
  if (!k->has_value) return true;
  if (words.size() < 3) return false;
  std::uint64_t v = 0;
  // ReadUnsigned is given only the upper bound, so the lower one is tested here: qpl 0 reads as a
  // number but is below 1.
  if (!ReadUnsigned(words[2], k->high, &v) || v < k->low) return false;
  o->value = v;
  return true;
}

struct Machines {
  std::vector<TAV_MACHINE_ENUMINFO> list;
};

// 0, or 58 (call failed), 57 (none), 14.
std::uint32_t EnumMachines(const std::string& server, Machines* m, std::uint32_t* detail) {
  TAVO_DWORD count = 0;
  // Called without a buffer to learn the count, then again below to fill a list of that size.
  TAVO_DWORD rc = TavoEnumMachine(server.c_str(), nullptr, &count);
  // The comma expression stores the library's code for the caller and returns the exit code.
  if (rc != 0) return *detail = rc, kExitSystem;
  if (count == 0) return kExitUnreachable;
  try {
    m->list.assign(count, TAV_MACHINE_ENUMINFO{});
  } catch (...) {
    return kExitMemory;
  }
  rc = TavoEnumMachine(server.c_str(), m->list.data(), &count);
  if (rc != 0) return *detail = rc, kExitSystem;
  // The second call may report another count than the first. The list is cut to a smaller one but
  // never grown, so no record the call did not fill is left at its end.
  m->list.resize(std::min<std::size_t>(count, m->list.size()));
  if (m->list.empty()) return kExitUnreachable;
  return 0;
}

// The job queues with their machine-pointer tables released on the way out.
struct Queues {
  std::vector<TAV_JOBQUEUE_ENUMINFO> list;
  ~Queues() {
    // Each table is owned by this list, so pass Queues by pointer or reference: a copy would free
    // the same tables a second time.
    for (auto& q : list) std::free(q.ppMachines);
  }
};

// Needs the list EnumMachines filled, which goes into both calls. A failed call and an empty
// result both end as kExitNoQueue; only the failed call sets detail.
std::uint32_t EnumQueues(const std::string& server, Machines& m, Queues* q, std::uint32_t* detail) {
  TAVO_DWORD count = 0;
  TAVO_DWORD rc =
      TavoEnumJobQueueAll(server.c_str(), nullptr, &count, m.list.data(), static_cast<TAVO_DWORD>(m.list.size()));
  if (rc != 0) return *detail = rc, kExitNoQueue;
  if (count == 0) return kExitNoQueue;
  try {
    q->list.assign(count, TAV_JOBQUEUE_ENUMINFO{});
  } catch (...) {
    return kExitMemory;
  }
  rc = TavoEnumJobQueueAll(server.c_str(), q->list.data(), &count, m.list.data(),
                           static_cast<TAVO_DWORD>(m.list.size()));
  if (rc != 0) {
    // Emptied so that the destructor does not free pointers out of records from a failed call.
    q->list.clear();
    return *detail = rc, kExitNoQueue;
  }
  if (count < q->list.size()) {
    // The resize drops records without releasing their tables, so those go first: with 5 records
    // prepared and 3 returned, indexes 3 and 4 are freed here.
    for (std::size_t i = count; i < q->list.size(); ++i) std::free(q->list[i].ppMachines);
    q->list.resize(count);
  }
  return q->list.empty() ? kExitNoQueue : 0;
}

// A queue without related machines is a success that leaves names empty; the callers decide what
// that means.
std::uint32_t EnumRelated(const std::string& server, const char* queue, std::vector<std::string>* names,
                          std::uint32_t* detail) {
  TAVO_DWORD count = 0;
  TAVO_DWORD rc = TavoEnumRelMachine(server.c_str(), queue, nullptr, &count);
  if (rc != 0) return *detail = rc, kExitSystem;
  if (count == 0) return 0;
  std::vector<char[16]> buf(count);
  rc = TavoEnumRelMachine(server.c_str(), queue, buf.data(), &count);
  if (rc != 0) return *detail = rc, kExitSystem;
  // A name may fill all 16 bytes with no terminator, hence the bounded length.
  for (TAVO_DWORD i = 0; i < count && i < buf.size(); ++i) names->emplace_back(buf[i], strnlen(buf[i], 16));
  return 0;
}

const char* QueueType(TAVO_DWORD t) {
  switch (t) {
    case 0: return "デフォルトジョブキュー";
    case 1: return "ユーザ固有ジョブキュー";
    // Any type other than 0 and 1 is shown as a shared queue.
    default: return "ユーザ共有ジョブキュー";
  }
}

// A value the server answered for but did not keep: said, and the change
// counts as failed.
std::uint32_t NotTaken(unsigned long asked, TAVO_LONG kept) {
  // -1 is the value for no limit and would print as a huge number once cast to unsigned.
  const std::string now = kept == -1 ? std::string("制限なし") : std::to_string(static_cast<unsigned long>(kept));
  Print(Format("設定値 %lu はサーバに受け付けられませんでした。(現在の値：%s)\r\n", asked, now.c_str()));
  return kExitChangeFailed;
}

std::uint32_t ShowQueues(const Options& o, std::uint32_t* detail) {
  Machines m;
  if (std::uint32_t rc = EnumMachines(o.server, &m, detail)) return rc;
  Queues q;
  if (std::uint32_t rc = EnumQueues(o.server, m, &q, detail)) return rc;
  bool found = false;
  for (const TAV_JOBQUEUE_ENUMINFO& e : q.list) {
    std::string name(e.szQueueName, strnlen(e.szQueueName, sizeof e.szQueueName));
    // An empty name matches every queue; a given one is compared without regard to case.
    if (!o.name.empty() && !platform::EqualsNoCase(name, o.name)) continue;
    found = true;
    std::string out = Format("キュー名：%s\r\n", platform::TerminalSafe(name).c_str());
    out += Format("　種別：%s\r\n", QueueType(e.dwType));
    out += Format("　状態：%s\r\n", e.dwCondition == 0 ? "開" : "閉");
    if (e.lMaxRunning == -1) out += "　多重度：制限なし\r\n";
    else out += Format("　多重度：%lu\r\n", static_cast<unsigned long>(e.lMaxRunning));
    out += Format("　最大登録可能ジョブ数：%lu\r\n", static_cast<unsigned long>(e.dwMaxEntry));
    out += Format("　優先順位：%lu\r\n", static_cast<unsigned long>(e.dwPriority));
    out += Format("　リトライ回数：%lu\r\n", static_cast<unsigned long>(e.dwRetryCount));
    out += Format("　リトライ間隔：%lu\r\n", static_cast<unsigned long>(e.dwRetryInterval));
    std::vector<std::string> related;
    if (std::uint32_t rc = EnumRelated(o.server, e.szQueueName, &related, detail)) return rc;
    if (related.empty()) out += Format("　関連稼動マシン名：%s(多重度：%s)\r\n", "---", "---");
    bool first = true;
    for (const std::string& r : related) {
      const TAV_MACHINE_ENUMINFO* mi = nullptr;
      for (const auto& x : m.list)
        if (platform::EqualsNoCase(std::string(x.szMachineName, strnlen(x.szMachineName, 16)), r)) mi = &x;
      // A related machine missing from the machine list is left out. As first is cleared only
      // after this test, the label goes to the first machine really printed.
      if (mi == nullptr) continue;
      const char* head = first ? "　関連稼動マシン名：" : "　　　　　　　　　：";
      first = false;
      const std::string shown = platform::TerminalSafe(r);
      if (mi->lMaxJob == -1) out += Format("%s%s(多重度：制限なし)\r\n", head, shown.c_str());
      else out += Format("%s%s(多重度：%lu)\r\n", head, shown.c_str(), static_cast<unsigned long>(mi->lMaxJob));
    }
    // Printed queue by queue, so when EnumRelated fails for a later queue the earlier ones are
    // already on the screen.
    Print(out);
  }
  return found ? 0 : kExitNoQueue;
}

// The update takes a whole queue record, not a single field. The current settings are therefore
// copied from the listing, the one named by kind is replaced, and all of it is sent back.
std::uint32_t SetQueue(const Options& o, std::uint32_t* detail) {
  Machines m;
  if (std::uint32_t rc = EnumMachines(o.server, &m, detail)) return rc;
  Queues q;
  if (std::uint32_t rc = EnumQueues(o.server, m, &q, detail)) return rc;
  const TAV_JOBQUEUE_ENUMINFO* e = nullptr;
  for (const auto& x : q.list)
    if (platform::EqualsNoCase(std::string(x.szQueueName, strnlen(x.szQueueName, 16)), o.name)) e = &x;
  if (e == nullptr) return kExitNoQueue;
  std::vector<std::string> related;
  if (std::uint32_t rc = EnumRelated(o.server, e->szQueueName, &related, detail)) return rc;
  // A queue with no related machine is not updated at all.
  if (related.empty()) return kExitUnreachable;
  auto info = std::make_unique<tagTAV_JOBQUEUEINFO>();
  std::memset(info.get(), 0, sizeof *info);
  info->dwType = e->dwType;
  info->dwCondition = e->dwCondition;
  info->lMaxRunning = e->lMaxRunning;
  info->dwPriority = e->dwPriority;
  info->dwRetryCount = e->dwRetryCount;
  info->dwRetryInterval = e->dwRetryInterval;
  std::memcpy(info->szQueueName, e->szQueueName, sizeof info->szQueueName);
  info->szQueueName[sizeof info->szQueueName - 1] = '\0';
  // dwMachineCount serves as index and count at once and relies on the memset above to start at 0.
  for (const std::string& r : related) {
    if (info->dwMachineCount >= 200) break;
    platform::CopyCut(info->szMachineNames[info->dwMachineCount++], 17, r);
  }
  switch (o.kind) {
    case Kind::kOpen: info->dwCondition = 0; break;
    case Kind::kClose: info->dwCondition = 1; break;
    // No limit travels as -1, so qlmt 0 becomes -1 while qlmt 5 is sent as 5.
    case Kind::kQlmt: info->lMaxRunning = o.value == 0 ? -1 : static_cast<TAVO_LONG>(o.value); break;
    case Kind::kQpl: info->dwPriority = static_cast<TAVO_DWORD>(o.value); break;
    case Kind::kQrtc: info->dwRetryCount = static_cast<TAVO_DWORD>(o.value); break;
    case Kind::kQrti: info->dwRetryInterval = static_cast<TAVO_DWORD>(o.value); break;
    default: break;
  }
  TAVO_DWORD rc = TavoUpdateJobQueue(o.server.c_str(), info.get());
  if (rc != 0) return *detail = rc, kExitChangeFailed;
  // Takes the codes of the calls after the update, so a failure there returns kExitNoAnswer and
  // leaves the caller's detail untouched.
  std::uint32_t d = 0;
  // Shown before the comparison, so the user sees the queue as it now is even when the value was
  // not kept.
  if (ShowQueues(o, &d) != 0) return kExitNoAnswer;
  // The server keeps a value within its own limits (a multiplicity at most
  // the queues' maximum number of registered jobs) and answers success all
  // the same: what it kept is read back, and a value it did not take is a
  // change that failed.
  Queues after;
  if (EnumQueues(o.server, m, &after, &d) != 0) return kExitNoAnswer;
  for (const auto& x : after.list) {
    if (!platform::EqualsNoCase(std::string(x.szQueueName, strnlen(x.szQueueName, 16)), o.name)) continue;
    const TAVO_LONG asked = o.kind == Kind::kQlmt ? info->lMaxRunning : 0;
    bool kept = true;
    TAVO_LONG now = 0;
    switch (o.kind) {
      case Kind::kOpen:
      case Kind::kClose: kept = x.dwCondition == info->dwCondition; break;
      // No limit (0) is kept as the server's own ceiling.
      case Kind::kQlmt:
        // With -1 asked, any answer counts as kept. Otherwise the numbers must match: 300 asked
        // and 200 held makes kept false, and NotTaken reports both.
        kept = asked == -1 || x.lMaxRunning == asked;
        now = x.lMaxRunning;
        break;
      case Kind::kQpl:
        kept = x.dwPriority == info->dwPriority;
        now = x.dwPriority;
        break;
      case Kind::kQrtc:
        kept = x.dwRetryCount == info->dwRetryCount;
        now = x.dwRetryCount;
        break;
      case Kind::kQrti:
        kept = x.dwRetryInterval == info->dwRetryInterval;
        now = x.dwRetryInterval;
        break;
      default: break;
    }
    // Reports o.value, the number as typed, not the converted one in info.
    if (!kept) return NotTaken(o.value, now);
  }
  return 0;
}

std::uint32_t ShowMachines(const Options& o, std::uint32_t* detail) {
  Machines m;
  if (std::uint32_t rc = EnumMachines(o.server, &m, detail)) return rc;
  std::string out;
  bool first = true;
  for (const auto& x : m.list) {
    std::string name(x.szMachineName, strnlen(x.szMachineName, 16));
    if (!o.name.empty() && !platform::EqualsNoCase(name, o.name)) continue;
    const char* head = first ? "　稼動マシン名：" : "　　　　　　　：";
    first = false;
    const std::string shown = platform::TerminalSafe(name);  // names as the server lists them
    if (x.lMaxJob == -1) out += Format("%s%s (多重度：制限なし)\r\n", head, shown.c_str());
    else out += Format("%s%s (多重度：%lu)\r\n", head, shown.c_str(), static_cast<unsigned long>(x.lMaxJob));
  }
  // Still true when no machine matched the name, in which case nothing is printed.
  if (first) return kExitUnreachable;
  Print(out);
  return 0;
}

// Updates the machines whose name matches, then shows and compares. An unknown name sends no
// update; ShowMachines then finds nothing, so the change ends with kExitNoAnswer, where a plain
// display of that name ends with kExitUnreachable.
std::uint32_t SetMachine(const Options& o, std::uint32_t* detail) {
  Machines m;
  if (std::uint32_t rc = EnumMachines(o.server, &m, detail)) return rc;
  for (const auto& x : m.list) {
    if (!platform::EqualsNoCase(std::string(x.szMachineName, strnlen(x.szMachineName, 16)), o.name)) continue;
    tagTAV_MACHINEINFO info{};
    std::memcpy(info.szMachineName, x.szMachineName, sizeof info.szMachineName);
    info.lMaxJob = o.value == 0 ? -1 : static_cast<TAVO_LONG>(o.value);
    TAVO_DWORD rc = TavoUpdateMachine(o.server.c_str(), &info);
    if (rc != 0) return *detail = rc, kExitChangeFailed;
  }
  std::uint32_t d = 0;
  if (ShowMachines(o, &d) != 0) return kExitNoAnswer;
  // As for queues: a multiplicity the server did not keep is no success.
  Machines after;
  if (EnumMachines(o.server, &after, &d) != 0) return kExitNoAnswer;
  const TAVO_LONG asked = o.value == 0 ? -1 : static_cast<TAVO_LONG>(o.value);
  for (const auto& x : after.list) {
    if (!platform::EqualsNoCase(std::string(x.szMachineName, strnlen(x.szMachineName, 16)), o.name)) continue;
    // A request for no limit is not compared, since the server may hold it as a number of its own.
    if (asked != -1 && x.lMaxJob != asked) return NotTaken(o.value, x.lMaxJob);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Tells a change from a display by the kind alone. OpenSettingsCommand gets it as a callback,
  // and main uses the same test below so that both agree.
  const auto changes = [](const Options& x) { return x.kind != Kind::kNone; };
  // A value here is the final exit status, and no queue or machine function runs.
  if (std::optional<int> end = OpenSettingsCommand(argc, argv, kUsage, ParseCommandLine, changes, &o, kExitUnreachable))
    return *end;
  const bool change = changes(o);
  std::uint32_t detail = 0;
  std::uint32_t rc = 0;
  if (o.machine_mode) rc = change ? SetMachine(o, &detail) : ShowMachines(o, &detail);
  else rc = change ? SetQueue(o, &detail) : ShowQueues(o, &detail);
  if (rc != 0) return Finish(rc, detail);
  return 0;
}
