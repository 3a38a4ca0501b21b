// Definition loading, the running engine, line conditions and the operator
// actions on running definitions.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/common/evdef/event_definition.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"
#include "services/tvevserver/files.h"
#include "services/tvevserver/module_wire.h"
#include "services/tvevserver/server.h"

namespace evsrv {

namespace {

// Each number is read with strtol and characters that start no number are stepped over one at a
// time, so "1,2, 5" gives 1, 2 and 5, and a null or empty text gives an empty list. Signs are kept
// and nothing is range-checked here, so a caller that uses a value as a table index has to check
// it first, as the placement check in FileAnalize does.
std::vector<int> IdList(const char* text) {
  std::vector<int> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    out.push_back(int(v));
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return out;
}

// A box without sources is a start box: it is started by the run itself and not by a line.
// FileAnalize leaves prop0 null for an empty source list, so null and empty must mean the same
// here. The item's detail pointer has to be set, which Run::SetUp does for the first n items.
bool HasSources(const ALLINFO& a) { return a.detail->prop0 != nullptr && a.detail->prop0[0] != '\0'; }

// Writing 1 to an eventfd makes it readable, which ends a poll on it at once. A negative
// descriptor means the box has no thread to wake. The write's result is dropped on purpose, since
// a counter that is already non-zero has the same effect.
void SetFd(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The slots hold malloc blocks made by TakeResults. Nulling each one lets this run again on the
// same box, which happens when a pass, an error end and the run's end all clean up. result_count
// is left alone, so a caller that drops the results for good must clear the count itself.
void FreeResults(ITEMDETAIL* d) {
  for (auto& r : d->result) {
    std::free(r);
    r = nullptr;
  }
}

}  // namespace

// ---- modules ----------------------------------------------------------------

std::string Server::ModuleForKey(const std::string& key) {
  // The key's value is taken up to its first comma, so "X.DLL,1" gives "X.DLL", and the value
  // NONEENTRY counts as no module. The cut to 32 bytes matches the copy into the item's module
  // field in FileAnalize. An empty result is not refused at load time; the box fails when its
  // thread starts.
  std::string v = Ini("LOADMODULE", key.c_str());
  if (v == "NONEENTRY") return "";
  std::size_t comma = v.find(',');
  if (comma != std::string::npos) v.resize(comma);
  if (v.size() > 32) v.resize(32);
  return v;
}

// Modules load only from the installation folder, by a plain file name:
// "X.DLL" stands for libX.so there.
std::string Server::ModulePath(const std::string& module) const {
  // Any separator or ".." would let a configured name lead out of the installation folder, so such
  // a name gives an empty path. Callers treat an empty path as a failed load and never hand it to
  // the host.
  if (module.empty() || module.find('/') != std::string::npos || module.find('\\') != std::string::npos ||
      module.find("..") != std::string::npos)
    return "";
  std::string base = module;
  // The length test keeps a bare ".dll" from becoming an empty base. "ABC.DLL" becomes "ABC" and
  // then libABC.so, while a name that already ends in ".so" is used as it stands, without the
  // "lib" prefix.
  if (base.size() > 4 && platform::EqualsNoCase(base.substr(base.size() - 4), ".dll")) base.resize(base.size() - 4);
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) return install_ + base;
  return install_ + "lib" + base + ".so";
}

// ---- a run's table, signals and box threads ------------------------------------

Run::Run(Server* server, Params params) : server_(server), params_(std::move(params)) {}

// Destroying a joinable std::thread ends the process, so a thread still attached is let go.
// Joining is no choice here: a box thread holds a reference to its run, so the last reference can
// be dropped on that very thread, which would then wait for itself.
Run::~Run() {
  for (auto& d : details_) evsrv::FreeResults(&d);
  for (auto& b : box_threads_)
    if (b && b->t_.joinable()) b->t_.detach();
}

// Has to run before FileAnalize, which writes through the detail pointers set here. Both arrays
// get their final size now; a later resize of details_ would leave each item pointing at freed
// memory. The owner and definition name are kept as run-owned texts because the items store only
// pointers.
void Run::SetUp(const std::string& owner) {
  owner_ = owner;
  Table t = LockTable();
  // One item more than n is allocated and stays zeroed. Item type 0 marks the end of the used
  // items, so a definition with fewer items than n also ends its scans at the first unused one.
  items_.assign(n() + 1, ALLINFO{});
  details_.assign(n(), ITEMDETAIL{});
  // Zero is a valid descriptor number, so the zeroed field cannot stand for "no stop event"; SetFd
  // skips only negative values.
  for (auto& a : items_) a.stop_event = -1;
  const char* owner_text = t.Keep(owner_);
  const char* def_name = t.Keep(name());
  for (std::uint32_t i = 0; i < n(); ++i) {
    items_[i].detail = &details_[i];
    items_[i].notify_event = this;
    details_[i].owner_user = owner_text;
    details_[i].definition_name = def_name;
  }
}

void Run::Notify(bool* flag) {
  // The flag is set under the same mutex WaitSignals tests it with. Otherwise a notice could fall
  // between the waiter's test and its sleep and be lost.
  std::lock_guard l(sig_m_);
  *flag = true;
  sig_cv_.notify_all();
}

// Returns the three flags as they stood and clears them in the same locked step, so a notice that
// comes later is kept for the next call. Several notices of one kind before the wake-up melt into
// one, which is why the receiver scans the whole table and does not count notices.
Run::Signals Run::WaitSignals() {
  std::unique_lock l(sig_m_);
  sig_cv_.wait(l, [&] { return box_notify_ || state_change_ || end_request_; });
  Signals s{box_notify_, state_change_, end_request_};
  box_notify_ = state_change_ = end_request_ = false;
  return s;
}

// Must be called without the table lock: a box thread needs that lock in its last steps and could
// not finish while the caller held it. First all threads get a common time to end by themselves,
// then each remaining one is dealt with in turn.
void Run::JoinBoxThreads(const std::vector<std::shared_ptr<BoxThread>>& threads) {
  Server& s = server();
  // Up to 20 s for the box threads, looked at every 20 ms.
  for (int waits = 0; waits < 1000; ++waits) {
    bool all = true;
    for (std::size_t i = 0; i < threads.size(); ++i)
      if (!threads[i]->done()) {
        all = false;
        // With 20 ms a round, every 50th round is about one second, so each box still running is
        // traced once a second: round 49 reports wait 1, round 99 wait 2.
        if (waits % 50 == 49)
          s.Trace("[RunningThread]:スレッド残(BoxID:%d, 待ち回数 = %d)\r\n", int(i), waits / 50 + 1);
      }
    if (all) {
      s.Trace("[RunningThread]:BOXはタイムアウトまでに終了しました。\r\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    BoxThread& b = *threads[i];
    // Entries made by set_boxes for boxes that were never started carry no thread, and joining
    // those would throw.
    if (!b.t_.joinable()) continue;
    if (!b.done()) {
      // A module that does not return: its host process is killed, so the
      // box thread's call comes back and the thread ends.
      s.Trace("[RunningThread]:BoxID = %d のスレッドを強制終了します %x\r\n", int(i), unsigned(b.host().pid()));
      b.host().Kill();
      // After the kill the thread gets up to 500 × 10 ms, about 5 s, to come back from its call
      // and run its own clean-up.
      for (int w = 0; w < 500 && !b.done(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The join is made only once done is set, when the thread has no more than a few statements
    // left. One that never reports done is detached so the run's end cannot hang; its captured
    // reference keeps the run's memory valid for it.
    if (b.done()) {
      b.t_.join();
    } else {
      s.Trace("[RunningThread]:BoxID = %d のスレッドが終了しません\r\n", int(i));
      b.t_.detach();
    }
  }
}

// Each box gets a placeholder entry at once, so BoxThreadDone and StopBox can use any box index
// without a null test before the box is first started. Only boxes have entries; the index of a
// line must not be passed to these methods.
void Run::Table::set_boxes(int boxes) {
  run_.boxes_ = boxes;
  run_.box_threads_.resize(std::size_t(boxes));
  for (auto& b : run_.box_threads_) b = std::make_shared<BoxThread>();
}

// Each text is a heap block of its own, so the returned pointer stays valid when more texts are
// added. Nothing is freed before the run itself goes, which lets items and their snapshots hold
// plain pointers.
const char* Run::Table::Keep(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  run_.texts_.push_back(std::move(p));
  return run_.texts_.back().get();
}

// Copies out what a box thread needs for its whole life, so the thread does not hold the table
// lock while it waits or loads. strnlen ends the read at the field's size, since a module name may
// fill its 32 bytes without a terminator.
Run::BoxFacts Run::Table::Facts(int index) {
  const ALLINFO& a = item(std::size_t(index));
  const ITEMDETAIL* d = a.detail;
  BoxFacts f;
  f.item_id = a.item_id;
  f.has_sources = HasSources(a);
  f.delay_ms = d->delay_ms;
  f.retry_interval_ms = a.retry_interval_ms;
  f.module.assign(d->module, strnlen(d->module, sizeof d->module));
  f.name.assign(d->name, strnlen(d->name, sizeof d->name));
  return f;
}

bool Run::Table::BoxThreadDone(int index) const { return run_.box_threads_[std::size_t(index)]->done(); }

// The flag is set before the descriptor is signalled, so a thread woken by the descriptor already
// finds the request. The table lock held by the caller keeps EndBoxThread from closing the
// descriptor between the two steps.
void Run::Table::StopBox(int index) {
  run_.box_threads_[std::size_t(index)]->RequestStop();
  SetFd(item(std::size_t(index)).stop_event);
}

// Prepares an entry with its stop event but does not install it; SpawnBoxThread does that once the
// thread exists. Null means that no eventfd could be had, and the table then still holds the old
// entry.
std::shared_ptr<BoxThread> Run::Table::NewBoxThread(int index) {
  auto& old = run_.box_threads_[std::size_t(index)];
  // The caller holds the table lock. A thread that is done no longer needs that lock, so it can be
  // joined here; one that is not yet done still has to take it in EndBoxThread, and joining it
  // would leave both waiting for each other.
  if (old && old->t_.joinable()) {
    if (old->done()) old->t_.join();
    else old->t_.detach();  // ending: it no longer calls its module
  }
  auto b = std::make_shared<BoxThread>();
  b->fd_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!b->fd_.ok()) return nullptr;
  b->done_ = false;
  item(std::size_t(index)).stop_event = b->fd_.get();
  return b;
}

// The new thread may run at once, but its body begins by taking the table lock, which the caller
// holds. The entry and the item are therefore in place before the body looks at them. If the
// thread cannot be created, the stop event is closed and withdrawn, so no later StopBox writes to
// a dead descriptor.
bool Run::Table::SpawnBoxThread(int index, const std::shared_ptr<BoxThread>& b, std::function<void()> body) {
  ALLINFO& a = item(std::size_t(index));
  try {
    b->t_ = std::thread(std::move(body));
  } catch (...) {
    b->fd_ = platform::UniqueFd();
    a.stop_event = -1;
    return false;
  }
  run_.box_threads_[std::size_t(index)] = b;
  a.thread = b.get();
  return true;
}

void Run::Table::EndBoxThread(int index, BoxThread& b) {
  ALLINFO& a = item(std::size_t(index));
  // A newer thread for the same box may already have put its own stop event here, and that one
  // must stay. The comparison is reliable because this thread's descriptor is still open, so its
  // number cannot have been given out again; that is why it is closed only afterwards.
  if (a.stop_event == b.fd_.get()) {
    a.stop_event = -1;
    a.thread = nullptr;
  }
  b.fd_ = platform::UniqueFd();
}

// Lists the event boxes that the table shows as waiting while their live thread is not yet, or no
// longer, inside a module's watch. Boxes are the first items of the table, so one index serves
// both arrays.
std::vector<std::uint32_t> Run::Table::NotWatching() const {
  std::vector<std::uint32_t> out;
  const auto& threads = run_.box_threads_;
  for (std::size_t i = 0; i < threads.size() && i < run_.items_.size(); ++i) {
    const ALLINFO& a = run_.items_[i];
    const auto& b = threads[i];
    if (a.item_type == ITEMTYPE_EVENT && a.status == BOXSTATUS_EVTWAIT && b && !b->done() && !b->watching())
      out.push_back(std::uint32_t(a.item_id));
  }
  return out;
}

void Run::Table::FreeResults() {
  for (auto& d : run_.details_) evsrv::FreeResults(&d);
}

// ---- loading (FileAnalize) ----------------------------------------------------

std::uint32_t Server::FileAnalize(const std::string& given, Run& run, int* boxes) {
  // The table lock is held for the whole load, so nobody sees a half-filled table. The steps build
  // on each other: the text is read and parsed, copied into the items, checked for numbering, and
  // only then checked as a graph, where box numbers are used as indices. The result is 0 or an
  // error code; on an error the table may be partly filled and the caller has to give up the run.
  Run::Table t = run.LockTable();
  // A definition named by a share of this machine is read from its folder.
  const std::string path = ShareToLocal(given);
  if (path.size() > 256) {
    Trace("定義ファイルが長すぎます\r\n");
    return kErrFile;
  }
  Trace("[FileAnalize]:解析ファイル = %s\r\n", platform::Cp932FromSystem(path).c_str());
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    // Why it could not be read, as the system tells it.
    const int err = ::access(path.c_str(), R_OK) == 0 ? EIO : errno;
    Trace("[FileAnalize]:ファイルがCREATEOPENできません。\r\n");
    if (err == EACCES || err == EPERM) Trace("[FileAnalize]:アクセスが拒否された。\r\n");
    if (err == ENOENT || err == ENOTDIR) Trace("[FileAnalize]:ファイル名またはパス名が見つからない。\r\n");
    Trace("[FileAnalize]:errno = %ld\r\n", long(platform::Win32FromErrno(err)));
    return kErrFile;
  }
  // The console's own codec reads the text: what one writes the other
  // reads, record by record.
  if (!text.empty() && text[0] == ';') {
    Trace("[FileAnalize]:ファイルが壊れています。\r\n");
    return kErrDamaged;
  }
  evdef::EventDefinition def;
  if (evdef::ReadText(text, &def) != evdef::ReadResult::kOk) {
    Trace("[FileAnalize]:ファイルが壊れています。\r\n");
    return kErrDamaged;
  }
  const std::size_t count = def.boxes.size() + def.lines.size();
  // The table was sized from the start request, not from the text. Fewer items than n are accepted
  // and leave a tail of type 0; more would not fit.
  if (count > t.n()) {
    // The item beyond the count, in file order (boxes come first), names
    // its kind and its place.
    const std::size_t n = t.n();
    // With room for 3 items and a text of 2 boxes and 3 lines, index 3 is the first too many; it
    // lies past the boxes, so the trace names an 'L' and item 4.
    const char kind = n < def.boxes.size() ? (def.boxes[n].kind == evdef::kEventBox ? 'E' : 'A') : 'L';
    Trace("[FileAnalize]:%cアイテムの数(%ld)が不整合です。\r\n", kind, long(n + 1));
    return kErrDamaged;
  }
  if (count == 0) {
    Trace("[FileAnalize]:不正なデータです。\r\n");
    return kErrDamaged;
  }
  // The retry record's values apply to the event boxes after it in the
  // file; boxes before it, and every box of a text without it, get none.
  const std::uint32_t retry_count = def.retry_count > 1000 ? 5 : def.retry_count;
  // Values out of range are replaced, not clamped: a count above 1000 becomes 5 and an interval
  // above 999999999 becomes 10000 ms. The accepted interval also fits an int, which EventThread's
  // conversion for its wait depends on.
  const std::uint32_t retry_ms = def.retry_ms > 999999999 ? 10000 : def.retry_ms;
  const auto retries_of = [&](std::size_t box) {
    // If the record followed the second box, retry_after_boxes is 2: boxes 0 and 1 get no retries,
    // and box 2 and later ones get the values.
    const bool after = def.retry_read && box >= def.retry_after_boxes;
    return std::pair<std::uint32_t, std::uint32_t>(after ? retry_count : 0, after ? retry_ms : 0);
  };
  // An empty element stays a null parameter, as modules expect.
  auto keep = [&t](const std::string& v) -> const char* { return v.empty() ? nullptr : t.Keep(v); };
  const int nbox = int(def.boxes.size());
  for (int i = 0; i < nbox; ++i) {
    const evdef::DefBox& b = def.boxes[std::size_t(i)];
    ALLINFO* cur = &t.item(std::size_t(i));
    ITEMDETAIL* d = cur->detail;
    cur->definition_id = t.id();
    cur->item_type = b.kind == evdef::kEventBox ? ITEMTYPE_EVENT : ITEMTYPE_ACTION;
    cur->kind = b.type;
    cur->item_id = b.number;
    const std::string module = ModuleForKey(b.ModuleKey());
    // The field was zeroed by SetUp, so a name shorter than 32 bytes ends in a zero without one
    // being copied.
    std::memcpy(d->module, module.data(), std::min<std::size_t>(module.size(), 32));
    platform::CopyCut(d->name, sizeof d->name, b.name);
    d->valid = b.valid > 0 ? 1 : 0;
    if (b.kind == evdef::kEventBox) {
      d->no_transition_on_error = b.end_on_error > 0 ? 1 : 0;
      const auto [limit, interval] = retries_of(std::size_t(i));
      cur->retry_limit = limit;
      cur->retry_interval_ms = interval;
      Trace("[FileAnalize]:リトライ回数 = %u, 間隔 = %u\r\n", limit, interval);
    }
    std::string sources, dests;
    // The numbers go back into a comma text such as "1,2", the form IdList reads whenever a pass
    // follows or checks the lines of this box.
    for (int n : b.sources) sources += (sources.empty() ? "" : ",") + std::to_string(n);
    for (int n : b.destinations) dests += (dests.empty() ? "" : ",") + std::to_string(n);
    d->prop0 = keep(sources);
    d->prop1 = keep(dests);
    const evdef::CommonBoxData& c = b.common;
    d->delay_ms = c.delay_on == 0 ? 0 : int(c.delay_ms);
    d->poll_ms = int(c.poll_ms);
    if (c.comment_on == 1) d->log_comment = keep(c.comment);
    d->sound = c.sound_on;
    // Properties beyond the slots the module interface has are dropped, and slots without a
    // property stay null.
    for (std::size_t k = 0; k < b.properties.size() && k < EM_PARAM_SLOTS; ++k) d->param[k] = keep(b.properties[k]);
  }
  // Lines take the places right behind the boxes. For them prop0 and prop1 hold a single box
  // number each, and the first four parameters carry the start rule read by GetStartRule and the
  // condition read by LinePropCheck. An empty compare text stays null, which there means that the
  // line has no condition.
  for (std::size_t i = 0; i < def.lines.size(); ++i) {
    const evdef::DefLine& l = def.lines[i];
    ALLINFO* cur = &t.item(std::size_t(nbox) + i);
    ITEMDETAIL* d = cur->detail;
    cur->definition_id = t.id();
    cur->item_type = ITEMTYPE_LINE;
    cur->kind = 99;
    cur->item_id = l.number;
    d->valid = l.text_kind;
    d->prop0 = keep(std::to_string(l.from));
    d->prop1 = keep(std::to_string(l.to));
    d->param[0] = keep(std::to_string(l.and_rule));
    d->param[1] = keep(std::to_string(l.item));
    d->param[2] = keep(std::to_string(l.op));
    d->param[3] = keep(l.compare);
  }
  *boxes = nbox;
  Trace("[FileAnalize]:ボックス数 = %d\r\n", nbox);
  // Boxes first, numbered from 0; a line right after them.
  for (int i = 0; i < nbox; ++i) {
    // A box's number must equal its place, because the code uses the two interchangeably: source
    // and destination numbers index the table directly, and a box's own index is used to find its
    // lines.
    if (t.item(std::size_t(i)).item_type == ITEMTYPE_LINE || t.item(std::size_t(i)).item_id != i) {
      Trace("[FileAnalize]:BOX-IDが不正\r\n");
      return kErrDamaged;
    }
  }
  // A definition of boxes alone is refused too: with no line behind the last box, nbox equals
  // count.
  if (nbox >= int(count) || t.item(std::size_t(nbox)).item_type != ITEMTYPE_LINE) {
    Trace("[FileAnalize]:BOX-IDが不正\r\n");
    return kErrDamaged;
  }
  for (int i = nbox; i < int(count); ++i)
    if (t.item(std::size_t(i)).item_type != ITEMTYPE_LINE) {
      Trace("[FileAnalize]:BOX-IDが不正\r\n");
      return kErrDamaged;
    }
  // Placement check: every box reached from a start box, no cycles, no
  // event box at an end, every destination backed by a line.
  std::vector<int> state(std::size_t(nbox), 0);  // 0 new, 1 open, 2 checked
  // The drawn lines and the destination lists are stored separately in the text, so each
  // destination is matched against a line with the same two ends. At run time FindLine would
  // otherwise find nothing and the transition would silently not happen.
  auto has_line = [&](int from, int to) {
    for (int i = nbox; i < int(count); ++i) {
      const ITEMDETAIL* d = t.item(std::size_t(i)).detail;
      if (d->prop0 && d->prop1 && std::atoi(d->prop0) == from && std::atoi(d->prop1) == to) return true;
    }
    return false;
  };
  // Walks depth first along the destinations. A box met again while still open lies on the current
  // path, so 0 → 1 → 0 is reported as closed, while two branches that join at one box are fine
  // because that box is already marked 2. An action may end a path, an event may not.
  std::function<bool(int)> check = [&](int b) -> bool {
    if (state[std::size_t(b)] == 2) return true;
    if (state[std::size_t(b)] == 1) {
      Trace("[CheckIllegalBox]:ボックスが閉じている\r\n");
      return false;
    }
    ALLINFO& a = t.item(std::size_t(b));
    std::vector<int> dst = IdList(a.detail->prop1);
    if (dst.empty()) {
      if (a.item_type == ITEMTYPE_ACTION) {
        state[std::size_t(b)] = 2;
        return true;
      }
      Trace("[CheckIllegalBox]:イベントボックスで終了している\r\n");
      return false;
    }
    state[std::size_t(b)] = 1;
    // The loop variable hides the table of the same name, so only box numbers are meant inside.
    // Every destination is checked for range before the recursion uses it as an index into state.
    for (int t : dst)
      if (t < 0 || t >= nbox || !has_line(b, t)) {
        Trace("[CheckIllegalBox]:遷移先が不正です\r\n");
        return false;
      }
    for (int t : dst)
      if (!check(t)) return false;
    state[std::size_t(b)] = 2;
    return true;
  };
  // The walk starts from each box without sources, and such a box has to be an event, since
  // nothing else would ever trigger a run of an action placed there.
  for (int i = 0; i < nbox; ++i) {
    ALLINFO& a = t.item(std::size_t(i));
    if (HasSources(a)) continue;
    if (a.item_type != ITEMTYPE_EVENT) {
      Trace("[FileAnalize]:アクションから起動している\r\n");
      return kErrDamaged;
    }
    if (!check(i)) {
      Trace("[FileAnalize]:ボックス配置が不正です\r\n");
      return kErrDamaged;
    }
  }
  // Whatever no start box leads to was never visited. This also catches a definition in which
  // every box has sources, such as a pure loop: no walk starts there at all, so all states are
  // still 0.
  for (int i = 0; i < nbox; ++i)
    if (state[std::size_t(i)] != 2) {
      Trace("[FileAnalize]:チェックされていないボックス = %d\r\n", i);
      return kErrDamaged;
    }
  return 0;
}

// ---- runs ----------------------------------------------------------------------

std::shared_ptr<Run> Server::FindRun(std::uint32_t id) {
  // The returned reference keeps the run alive after the lock is released, even if the run ends
  // and takes itself out of the map meanwhile.
  std::lock_guard l(runs_m_);
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second;
}

std::uint32_t Server::StartRun(const std::string& params, std::shared_ptr<Signal> replied) {
  // "N;id;mode;connection;name", the name being the rest.
  std::size_t p[4];
  // Only the first four semicolons separate fields, so "5;12;0;7;A;B" gives n 5, id 12, mode 0,
  // connection 7 and the name "A;B". Each numeric conversion gets the whole rest of the text and
  // stops by itself at the next semicolon. Fewer than four separators make the request damaged.
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    p[i] = params.find(';', at);
    if (p[i] == std::string::npos) return kErrDamaged;
    at = p[i] + 1;
  }
  Run::Params rp;
  rp.n = std::uint32_t(std::strtoul(params.substr(0, p[0]).c_str(), nullptr, 10));
  rp.id = std::uint32_t(std::strtoul(params.substr(p[0] + 1).c_str(), nullptr, 10));
  rp.mode = std::atoi(params.substr(p[1] + 1).c_str());
  rp.conn = std::uint32_t(std::strtoul(params.substr(p[2] + 1).c_str(), nullptr, 10));
  rp.name = params.substr(p[3] + 1);
  auto run = std::make_shared<Run>(this, std::move(rp));
  Trace("[RunningThread]:パラメータ = %s\r\n", params.c_str());
  try {
    std::lock_guard l(run_threads_m_);
    // Ended runs are joined here; the rest at the server's close.
    run_threads_.remove_if([](const ConnectionThread& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    ++threads_;
    run_threads_.push_back(ConnectionThread{done, {}});
    run_threads_.back().thread = std::jthread([this, run, replied, done] {
      RunningThread(run, replied);
      --threads_;
      done->store(true);
    });
  } catch (...) {
    --threads_;
    return kErrNoThread;
  }
  return 0;
}

// Writes one log entry for a box with the people and computers of the parent record, so
// RunningThread stores that record in the table before it starts the first box. The fixed-size
// fields are read with a length limit because they need not be terminated. The result code is
// taken from the box as it stands at the call.
void Server::BoxLog(Run::Table& t, ALLINFO& a, int kind, const std::string& message) {
  const ParentRecord& p = t.parent();
  std::string reg_c(p.reg_computer, strnlen(p.reg_computer, 16));
  std::string reg_u(p.reg_user, strnlen(p.reg_user, 41));
  std::string ed_c(p.edit_computer, strnlen(p.edit_computer, 16));
  std::string ed_u(p.edit_user, strnlen(p.edit_user, 42));
  InfoLogout(kind, a.detail->result_code, t.id(), std::uint32_t(a.item_id),
             {reg_c.c_str(), reg_u.c_str(), ed_c.c_str(), ed_u.c_str(), t.name().c_str(), message.c_str(),
              a.detail->log_comment});
}

// The life of one run on its own thread. Mode 2 is the start by the service, which has nobody to
// answer and marks the definition inactive on failure; mode 1 resumes from saved states and must
// find them; any other mode starts afresh. After loading, the thread registers the run, starts its
// first boxes, then sleeps on signals and works through the table until an end is requested.
void Server::RunningThread(std::shared_ptr<Run> run, std::shared_ptr<Signal> replied) {
  auto reply = [&](std::uint32_t code, std::uint32_t id, std::uint32_t status) {
    // The signal is set whether or not a message was sent, so whoever waits for the outcome is
    // released in every mode.
    if (run->mode() != 2 && run->conn() != 0) SendReply(run->conn(), code, id, status);
    if (replied) replied->Set();
  };
  auto inactive = [&] {
    ParentRewrite(run->id(), [&](ParentRecord& x) {
      x.state = kNoActive;
      x.items = run->n();
    });
  };
  // An item count the table cannot hold (or none) fails as the load of a
  // damaged definition does.
  if (run->n() == 0 || run->n() > 9999) {
    Trace("[RunningThread]:ファイルの解析に失敗しました。\r\n");
    ReportEvent(1, 0xE0001A33, {kDisplayName, "イベント定義：" + run->name()});
    run->mode() == 2 ? inactive() : reply(0, 0, kErrDamaged);
    return;
  }
  ParentRecord parent{};
  if (GetFileLogData(run->id(), &parent) != 0) {
    run->mode() == 2 ? inactive() : reply(0, 0, kErrNoDef);
    return;
  }
  // The registered user becomes the run's owner, and StartHost starts every module under that
  // name. An empty name makes each module start fail.
  run->SetUp(std::string(parent.reg_user, strnlen(parent.reg_user, 41)));
  int boxes = 0;
  std::uint32_t rc = FileAnalize(DefinitionPath(run->id()), *run, &boxes);
  if (rc == 0 && boxes > 128) rc = kErrDamaged;
  if (rc != 0) {
    Trace("[RunningThread]:ファイルの解析に失敗しました。\r\n");
    if (rc == kErrMemory) ReportEvent(1, 0xE0001A34, {kDisplayName});
    if (rc == kErrDamaged) ReportEvent(1, 0xE0001A33, {kDisplayName, "イベント定義：" + run->name()});
    run->mode() == 2 ? inactive() : reply(0, 0, rc);
    return;
  }
  std::uint32_t reread = 0;
  {
    Run::Table t = run->LockTable();
    t.set_boxes(boxes);
    if (run->mode() == 2 || run->mode() == 1) {
      // With mode 1 or 2 the saved statuses are read into the freshly loaded table, so this must
      // come after FileAnalize. Waiting and running become reserved because no thread exists yet;
      // the start loop below turns reserved boxes into started ones.
      reread = BoxStatusReRead(t, true, true);
      // What was waiting or running starts again; the rest from the start.
      for (std::uint32_t i = 0; reread == 0 && i < t.n() && t.item(i).item_type != 0; ++i) {
        int& st = t.item(i).status;
        st = (st == BOXSTATUS_EVTWAIT || st == BOXSTATUS_RUNNING) ? BOXSTATUS_RESERVED : 0;
      }
    }
  }
  if (run->mode() == 2) {
    if (reread != 0) {
      Trace("[RunningThread]:サービス起動ですが情報は読めませんでした\r\n");
      inactive();
      return;
    }
  } else if (run->mode() == 1) {
    if (reread != 0) {
      reply(0, 0, kErrResume);
      return;
    }
  } else {
    // The old states go before the new ones are written; the other way round the deletion would
    // take the new records with it.
    if (EntryDelete(run->id()) != 0) Trace("[RunningThread]:DataLog削除失敗\r\n");
    Run::Table t = run->LockTable();
    BoxDataWrite(t);
  }
  {
    std::lock_guard l(runs_m_);
    // The run is entered in the map and its record set to active before the reply is sent. An
    // operator action needs both, so one that arrives right after the reply is accepted.
    runs_[run->id()] = run;
  }
  ParentRewrite(run->id(), [&](ParentRecord& x) {
    x.state = kActiveRun;
    x.items = run->n();
  });
  ParentStatusRewrite(run->id(), kHeaderRunState);
  ParentRecord current{};
  GetFileLogData(run->id(), &current);
  ++running_;
  reply(102, run->id(), 0);

  {
    Run::Table t = run->LockTable();
    t.set_parent(current);
    for (int i = 0; i < boxes && !t.fatal(); ++i) {
      ALLINFO& a = t.item(std::size_t(i));
      // Boxes with sources and status 0 stay idle here; Pass2 starts them when their lines fire. A
      // fatal start failure ends the loop, as the run is then about to end anyway.
      if (a.status == 0 && !HasSources(a)) {
        a.queued_runs = 0;
        Trace("[RunningThread]:イベント起動(%d)。\r\n", a.item_id);
        // The status is set only after the thread is started, yet the thread cannot see the old
        // one: it has to wait for the table lock held here.
        if (StartBox(run, t, i)) {
          a.status = BOXSTATUS_EVTWAIT;
          BoxStatusRewrite(a);
        }
      } else if (a.status == BOXSTATUS_RESERVED) {
        if (a.item_type == ITEMTYPE_EVENT) {
          Trace("[RunningThread]:予約イベント起動(%d)。\r\n", a.item_id);
          if (StartBox(run, t, i)) {
            a.status = BOXSTATUS_EVTWAIT;
            BoxStatusRewrite(a);
          }
        } else {
          Trace("[RunningThread]:即時アクション起動。\r\n");
          // One queued run stands for the run being started. ActionThread takes it off afterwards,
          // reaches 0 and ends.
          a.queued_runs = 1;
          a.status = BOXSTATUS_RUNNING;
          StartBox(run, t, i);
          BoxStatusRewrite(a);
        }
      }
    }
  }

  for (;;) {
    const Run::Signals sig = run->WaitSignals();
    bool notify = sig.box_notify;
    // An end request outranks the other signals taken in the same wake-up; what they announced is
    // settled by the end loop below.
    if (sig.end_request || stopping_) {
      Trace("[RunningThread]:イベント定義終了通知されました。\r\n");
      break;
    }
    if (sig.state_change) {
      Trace("[RunningThread]:状態変更通知されました。\r\n");
      Run::Table t = run->LockTable();
      // Operator actions change the saved states and not the table, so the table is refreshed
      // first. Every item found reserved is then a request to carry out.
      BoxStatusReRead(t, true, false);
      for (std::uint32_t i = 0; i < t.n() && t.item(i).item_type != 0 && !t.fatal(); ++i) {
        ALLINFO& a = t.item(i);
        if (a.status != BOXSTATUS_RESERVED) continue;
        if (a.item_type == ITEMTYPE_ACTION) {
          Trace("[RunningThread]:即時実行アクション起動。\r\n");
          // With queueing on, an empty queue becomes 1, a queue of 1 stays, and 3 becomes 2, so
          // the count always covers at least the run now requested.
          if (settings_.actflag)
            a.queued_runs = a.queued_runs == 0 ? 1 : a.queued_runs > 1 ? a.queued_runs - 1 : a.queued_runs;
          else a.queued_runs = 0;
          a.status = BOXSTATUS_RUNNING;
          // A thread still alive is not replaced: it polls the status and picks up the running
          // state by itself.
          if (t.BoxThreadDone(int(i))) StartBox(run, t, int(i));
          BoxStatusRewrite(a);
        } else if (a.item_type == ITEMTYPE_LINE) {
          Trace("[RunningThread]:ITEMTYPE_LINE\r\n");
          // A forced line is marked just as if its source box had ended and the condition had
          // held, but no condition is checked. The notice set below makes Pass2 run in this same
          // round and start the destination.
          a.status = BOXSTATUS_FINISHED;
          a.detail->count++;
          BoxStatusRewrite(a);
          int from = a.detail->prop0 ? std::atoi(a.detail->prop0) : 0;
          int to = a.detail->prop1 ? std::atoi(a.detail->prop1) : 0;
          if (from >= 0 && from < boxes && to >= 0 && to < boxes) {
            ALLINFO& src = t.item(std::size_t(from));
            char msg[400];
            std::snprintf(msg, sizeof msg, "%s から %s へ強制遷移しました。", src.detail->name,
                          t.item(std::size_t(to)).detail->name);
            // BoxLog writes the box's current result code. It is set to 0 for this one entry, as a
            // forced transition has no code, and put back because the source box is still in use.
            std::uint32_t keep = src.detail->result_code;
            src.detail->result_code = 0;
            BoxLog(t, src, 2, msg);
            src.detail->result_code = keep;
          }
          notify = true;
        }
      }
    }
    // The order matters: Pass1 turns ended boxes into fired lines and idle boxes, and Pass2 starts
    // boxes from those lines. One lock covers both, so no box thread changes a status in between.
    if (notify) {
      Run::Table t = run->LockTable();
      Pass1(t);
      Pass2(run, t);
    }
  }

  // End of the run: statuses to keep, lines saved, box threads stopped.
  Trace("[RunningThread]:for lItem\r\n");
  std::vector<std::shared_ptr<BoxThread>> threads;
  bool fatal = false;
  {
    Run::Table t = run->LockTable();
    for (std::uint32_t i = 0; i < t.n() && t.item(i).item_type != 0; ++i) {
      ALLINFO& a = t.item(i);
      if (a.item_type == ITEMTYPE_LINE) {
        if (a.status == BOXSTATUS_RESERVED || a.status == BOXSTATUS_INVALID) a.status = 0;
        Trace("[RunningThread]:線ステータスを保存します。\r\n");
        BoxStatusRewrite(a);
        continue;
      }
      switch (a.status) {
        // This box ended after the last pass. Its lines are fired now so the result is not lost,
        // and since lines come behind all boxes, this same loop saves them afterwards.
        case BOXSTATUS_FINISHED:
          LineAftStatusChange(t, int(i));
          a.status = 0;
          break;
        case BOXSTATUS_EVTWAIT:
          Trace("[RunningThread]:イベントを終了しステータスを実行予約にします。\r\n");
          a.status = BOXSTATUS_RESERVED;
          break;
        case BOXSTATUS_RUNNING:
          Trace("[RunningThread]:アクションを強制終了しステータスを実行予約にします。\r\n");
          a.status = BOXSTATUS_RESERVED;
          break;
        case BOXSTATUS_TRIGGERED: a.status = BOXSTATUS_RESERVED; break;
        case BOXSTATUS_RESERVED:
        case BOXSTATUS_ERROREND:
        case BOXSTATUS_INVALID:
        case BOXSTATUS_RETRYWAIT: a.status = 0; break;
        default: break;
      }
      // Saved at the end, so a restart resumes the waiting boxes.
      BoxStatusRewrite(a);
      t.StopBox(int(i));
    }
    // The thread entries are copied out so the lock can be released before the join; the threads
    // need it to end.
    threads = t.BoxThreads();
    fatal = t.fatal();
  }
  run->JoinBoxThreads(threads);
  run->LockTable().FreeResults();
  ParentRewrite(run->id(), [&](ParentRecord& x) {
    // Only a record still marked as running is changed. The stopped state tells RestartEvent to
    // start this definition again, unlike kNoActive.
    if (x.state == kActiveRun) x.state = kActiveStop;
    x.items = run->n();
  });
  {
    std::lock_guard l(runs_m_);
    auto it = runs_.find(run->id());
    // A newer run of the same definition may have taken the place in the map, and its entry must
    // not be removed by the older one.
    if (it != runs_.end() && it->second == run) runs_.erase(it);
  }
  // Comes after the record and the map are settled, because ChangeToNoActive and EntryFileDelete
  // wait for this mark and then rewrite or delete the record.
  run->MarkEnded();
  Trace("[RunningThread]:hdStatusChange\r\n");
  if (fatal) ReportEvent(1, 0xE0001A36, {kDisplayName, run->name()});
  --running_;
  Trace("[RunningThread]:イベント定義は終了しました。\r\n");
}

// Must be called with the table lock held, and leaves the status to the caller. A failure here is
// not limited to the box: the run is marked fatal and asked to end, since a definition with a box
// that cannot run would stall. RunningThread reports the fatal end once everything is stopped.
bool Server::StartBox(const std::shared_ptr<Run>& run, Run::Table& t, int index) {
  std::shared_ptr<BoxThread> b = t.NewBoxThread(index);
  if (!b) {
    Trace("[RunningThread]:CreateEvent failed\r\n");
    ReportEvent(1, 0xE0001A34, {kDisplayName});
    t.SetFatal();
    run->RequestEnd();
    return false;
  }
  const bool event = t.item(std::size_t(index)).item_type == ITEMTYPE_EVENT;
  // Counted before the thread exists, because the thread takes itself off the count in its finish
  // step and may get there early. If it could not be created, the count is taken back here.
  ++threads_;
  // The thread keeps its entry alive while it runs.
  bool spawned = t.SpawnBoxThread(index, b, [this, run, index, b, event] {
    if (event) EventThread(run, index, *b);
    else ActionThread(run, index, *b);
  });
  if (!spawned) {
    --threads_;
    Trace("[RunningThread]:スレッド生成エラー\r\n");
    ReportEvent(1, 0xE0001A35, {kDisplayName});
    t.SetFatal();
    run->RequestEnd();
    return false;
  }
  return true;
}

namespace {

// A box's result code when its module's host ended under a call.
constexpr std::uint32_t kModuleLost = 16;
// The longest a line condition's module may take.
constexpr int kHostLimitMs = 20000;

// Takes an event wait's results into the box's slots (box-table lock held).
void TakeResults(ALLINFO& a, const ModuleHost::Result& res) {
  ITEMDETAIL* d = a.detail;
  // The blocks of the previous wait are released before their slots are overwritten.
  FreeResults(d);
  std::size_t k = 0;
  for (const std::string& r : res.results) {
    // malloc is needed because FreeResults releases the slots with std::free. When memory runs out
    // the remaining slots stay null.
    char* block = static_cast<char*>(std::malloc(r.size() + 1));
    if (block == nullptr) break;
    std::memcpy(block, r.c_str(), r.size() + 1);
    d->result[k++] = block;
  }
  // The count is the number of occurrences the module reported. Pass1 logs once and
  // LineAftStatusChange fires lines once for each of them, so it is limited to the slots there
  // are.
  d->result_count = std::min<std::uint32_t>(res.result_count, EM_RESULT_SLOTS);
  a.save_at_stop = res.save_at_stop;
}

// Waits ms on the box's stop; true when stopped.
bool StopWait(const Run& run, BoxThread& b, int ms) {
  // Waits in slices of at most 10 ms although the stop event would wake the poll, because the
  // server's own stopping flag signals no descriptor and has to be looked at. The stop is tested
  // before the time, so a wait of 0 ms still notices it.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (b.stop_requested() || run.server().Stopping()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{b.stop_fd(), POLLIN, 0};
    ::poll(&p, 1, int(std::min<long>(left.count(), 10)));
  }
}

// Polls every 10 ms until the status is the one the call needs.
bool WaitStatus(Run& run, int index, BoxThread& b, int wanted) {
  // This is how a thread that stays alive hands over between runs: it leaves its box finished, and
  // the passes set the wanted status when the next run is due. The lock is taken for a single look
  // each time, so RunningThread can work in between.
  for (;;) {
    if (b.stop_requested() || run.server().Stopping()) return false;
    if (run.LockTable().item(std::size_t(index)).status == wanted) return true;
    StopWait(run, b, 10);
  }
}

}  // namespace

std::string Server::StartHost(ModuleHost& host, const std::string& owner, const std::string& path, const char* function,
                              int timeout_ms) {
  // Every module of a definition watches and acts as the definition's
  // owner, never with the server's rights.
  if (owner.empty()) return "the definition has no owner";
  // An empty text means that the host started; anything else is the reason to trace. Callers test
  // for empty, not for a code.
  return host.Start(HostProgram(), path, function, settings_.trace, owner, timeout_ms);
}

ModuleHost::Outcome Server::CallBox(Run& run, int index, BoxThread& b, std::uint32_t kind, ModuleHost::Result* r) {
  // The module sees a snapshot taken under the box-table lock; what it
  // hands back is taken under the lock again by the caller.
  ALLINFO snap;
  ITEMDETAIL detail;
  {
    Run::Table t = run.LockTable();
    snap = t.item(std::size_t(index));
    detail = *snap.detail;
  }
  // Without this the snapshot would still point at the shared detail, and the call would read it
  // while others change it. The texts it refers to are not copied; they belong to the run and
  // outlive the call.
  snap.detail = &detail;
  ModuleHost::CallOptions o;
  o.kind = kind;
  o.stop_fd = b.stop_fd();
  o.trace = [this](const std::string& t) { TraceText(t); };
  if (kind != wire::kCallEvtWait) return b.host().Call(snap, o, r);
  // A module that reports its watch waits from that report on; any other
  // from the call on.
  o.wait_set = [&b] { b.SetWatching(true); };
  // Set before the call, since the callback may come at any time during it. A module that reports
  // its watch starts as not watching, any other counts as watching right away, and both are
  // cleared when the call is over.
  b.SetWatching(!b.host().ReportsWaitSet());
  ModuleHost::Outcome out = b.host().Call(snap, o, r);
  b.SetWatching(false);
  return out;
}

// Waits for one event box. A start box normally keeps its thread and waits again after each
// occurrence; a box with sources ends its thread unless further runs are queued. Each way out goes
// through finish, which releases the host, the stop event and the thread count.
void Server::EventThread(const std::shared_ptr<Run>& run, int index, BoxThread& b) {
  // What the thread reads of its box outside the lock never changes.
  const Run::BoxFacts f = run->LockTable().Facts(index);
  auto finish = [&] {
    {
      Run::Table t = run->LockTable();
      ALLINFO& a = t.item(std::size_t(index));
      if (a.save_at_stop && stopping_) BoxStatusRewrite(a);
      if (!stopping_) a.save_at_stop = 0;
    }
    b.host().End();  // the module is unloaded with its host
    // EndBoxThread has to come before MarkDone. NewBoxThread joins a done thread while it holds
    // the table lock, so a thread must not need that lock any more once it shows as done. The
    // notice follows last, so the next pass sees the box as free for a new thread.
    run->LockTable().EndBoxThread(index, b);
    b.MarkDone();
    --threads_;
    if (!stopping_) run->NotifyBoxes();
  };
  // Only marks the box; whether it is retried, followed along its lines or left in error is
  // decided by Pass1. The caller must run finish afterwards, as that wakes the run for the pass.
  auto error_end = [&](std::uint32_t code, std::uint32_t event, const std::string& detail_text) {
    Run::Table t = run->LockTable();
    ALLINFO& a = t.item(std::size_t(index));
    FreeResults(a.detail);
    a.status = BOXSTATUS_ERROREND;
    a.detail->result_code = code;
    BoxStatusRewrite(a);
    if (event)
      ReportEvent(1, event,
                  {kDisplayName, detail_text, "ボックス名：" + f.name, "BOX-ID：" + std::to_string(f.item_id)});
  };
  // Sets the box's status and saves it.
  auto set_status = [&](int status) {
    Run::Table t = run->LockTable();
    ALLINFO& a = t.item(std::size_t(index));
    a.status = status;
    BoxStatusRewrite(a);
  };
  // A count above 0 means that Pass1 granted a retry and Pass2 started this thread for it. The box
  // shows as waiting for its retry during the interval, and then goes back to waiting for its
  // event, the status the main loop asks for.
  if (run->LockTable().item(std::size_t(index)).retries_done > 0) {
    set_status(BOXSTATUS_RETRYWAIT);
    if (StopWait(*run, b, int(f.retry_interval_ms))) {
      Trace("[EventThread]:起動リトライ中を停止します\r\n");
      return finish();
    }
    set_status(BOXSTATUS_EVTWAIT);
  }
  // The valid flag is read under the lock: an operator may switch it.
  bool valid = false;
  {
    Run::Table t = run->LockTable();
    ALLINFO& a = t.item(std::size_t(index));
    valid = a.detail->valid != 0;
    if (!valid) {
      Trace("[EventThread]:このイベントは無効です。\r\n");
      a.status = BOXSTATUS_INVALID;
      a.detail->result_code = 0;
      BoxStatusRewrite(a);
    }
  }
  if (!valid) return finish();
  const std::string& name = f.module;
  if (name.empty()) {
    Trace("[EventThread]:ロードモジュールがありません。\r\n");
    error_end(16, 0xE0001A2F, name);
    return finish();
  }
  std::string path = ModulePath(name);
  std::string why = path.empty() ? "not a module file name" : StartHost(b.host(), run->owner(), path, "EvtWait");
  if (!why.empty()) {
    Trace("[EventThread]:%s(Error = %d)のロードモジュールに失敗しました。%s\r\n", name.c_str(), 126, why.c_str());
    error_end(16, 0xE0001A30, name);
    return finish();
  }
  bool first = true;
  for (;;) {
    // The delay is skipped only for the first wait of a start box. A box with sources is delayed
    // from its first wait on, and a start box before each later one.
    if (f.delay_ms > 0 && !(first && !f.has_sources) && StopWait(*run, b, f.delay_ms)) break;
    first = false;
    // After an occurrence the box stays finished until Pass1 has logged it and Pass2 has set it to
    // wait again, so the next result cannot overwrite one not yet handled.
    if (!WaitStatus(*run, index, b, BOXSTATUS_EVTWAIT)) break;
    ModuleHost::Result res;
    ModuleHost::Outcome out = CallBox(*run, index, b, wire::kCallEvtWait, &res);
    std::uint32_t rc = res.code;
    // A call cut short by a stop request is no crash; the status test below ends the thread
    // quietly in that case.
    if (out != ModuleHost::Outcome::kReturned && !b.stop_requested()) {
      // The host ended under the module (it crashed): an error end.
      Trace("[EventThread]:モジュールのプロセスが終了しました。\r\n");
      rc = kModuleLost;
    }
    bool end_thread = false;
    {
      Run::Table t = run->LockTable();
      ALLINFO& a = t.item(std::size_t(index));
      ITEMDETAIL* d = a.detail;
      if (out == ModuleHost::Outcome::kReturned) TakeResults(a, res);
      d->result_code = 0;
      // The status may have been changed while the module was waiting. The results then belong to
      // a wait nobody expects any more, so they are dropped together with their count.
      if (a.status != BOXSTATUS_EVTWAIT || b.stop_requested()) {
        FreeResults(d);
        d->result_count = 0;
        break;
      }
      d->result_code = rc;
      if (rc == EM_EVT_OCCURRED) {
        a.status = BOXSTATUS_FINISHED;
        a.retries_done = 0;
      } else if (rc == EM_EVT_NONE) {
        a.retries_done = 0;
        // The module's request to be saved holds only for a stop under way.
        if (a.save_at_stop && stopping_) BoxStatusRewrite(a);
        if (!stopping_) a.save_at_stop = 0;
      } else if (rc == EM_EVT_SHUTDOWN) {
        Trace("[EventThread]:シャットダウン中\r\n");
        // Only the saved record is to read as reserved. The table gets its status back, because
        // RunningThread's end loop decides by it what to save for the box.
        int keep = a.status;
        a.status = BOXSTATUS_RESERVED;
        BoxStatusRewrite(a);
        a.status = keep;
      } else {
        FreeResults(d);
        a.status = BOXSTATUS_ERROREND;
        BoxStatusRewrite(a);
        Trace("[EventThread]:BoxID = %d はエラー終了しました(Error = %08x)。\r\n", a.item_id, rc);
        if (rc >= EM_EVT_NO_PRODUCT && rc <= EM_EVT_NO_CLUSTER) {
          Trace("[EventThread]:ステータスエラー終了セット。\r\n");
          ReportEvent(1, 0xE0001A31,
                      {kDisplayName, "ORVEX/TAVO", "ボックス名：" + f.name, "BOX-ID：" + std::to_string(a.item_id)});
        }
        end_thread = true;
      }
      if (!end_thread) {
        // With queueing on, a queue of 3 becomes 2 and the thread goes round again; 1 or 0 ends it
        // with the queue cleared. An occurrence in a start box passes neither branch, so that
        // thread lives on and waits for its status.
        if (rc == EM_EVT_NONE || f.has_sources) {
          if (a.queued_runs <= 1 || !settings_.evtflag) {
            a.queued_runs = 0;
            Trace("[EventThread]:実行待ちイベントがないのでスレッド終了\r\n");
            end_thread = true;
          } else {
            --a.queued_runs;
          }
        } else if (rc == EM_EVT_SHUTDOWN) {
          Trace("[EventThread]:シャットダウン処理中なのでスレッド終了\r\n");
          end_thread = true;
        }
      }
    }
    // A thread about to end sends no notice here. finish does so after marking it done, so the
    // pass does not count on a thread that is leaving.
    if (end_thread) break;
    run->NotifyBoxes();
  }
  finish();
}

// Runs an action once for each queued request on the same thread and module host. Unlike an event
// box, a failed action is still marked finished, with module_error set, so Pass1 logs it as an
// error but its lines are checked as usual.
void Server::ActionThread(const std::shared_ptr<Run>& run, int index, BoxThread& b) {
  // What the thread reads of its box outside the lock never changes.
  const Run::BoxFacts f = run->LockTable().Facts(index);
  auto finish = [&] {
    b.host().End();  // the module is unloaded with its host
    run->LockTable().EndBoxThread(index, b);
    b.MarkDone();
    --threads_;
    run->NotifyBoxes();
  };
  // The valid flag is read under the lock: an operator may switch it.
  bool valid = false;
  {
    Run::Table t = run->LockTable();
    ALLINFO& a = t.item(std::size_t(index));
    valid = a.detail->valid != 0;
    if (!valid) {
      Trace("[ActionThread]:このアクションは無効です。\r\n");
      a.status = BOXSTATUS_INVALID;
      a.detail->result_code = 0;
      BoxStatusRewrite(a);
    }
  }
  if (!valid) return finish();
  const std::string& name = f.module;
  std::string path = ModulePath(name);
  std::string why = path.empty() ? "no module" : StartHost(b.host(), run->owner(), path, "ActionExec");
  if (!why.empty()) {
    if (name.empty()) Trace("[ActionThread]:ロードモジュールがありません。\r\n");
    else Trace("[ActionThread]:ロードモジュールに失敗しました。%s\r\n", why.c_str());
    {
      Run::Table t = run->LockTable();
      ALLINFO& a = t.item(std::size_t(index));
      // The box counts as one ended run with code 16. The result count of 1 makes
      // LineAftStatusChange go over the lines once, so a line whose condition accepts code 16
      // still starts the next box. Queued runs are dropped, as they would fail the same way.
      a.status = BOXSTATUS_FINISHED;
      a.detail->result_code = 16;
      a.detail->result_count = 1;
      a.detail->module_error = 1;
      a.queued_runs = 0;
      BoxStatusRewrite(a);
    }
    ReportEvent(1, name.empty() ? 0xE0001A2F : 0xE0001A30,
                {kDisplayName, name, "ボックス名：" + f.name, "BOX-ID：" + std::to_string(f.item_id)});
    return finish();
  }
  for (;;) {
    // The delay applies before every queued run, not just the first, and a stop during it ends the
    // thread without running the module.
    if (f.delay_ms > 0 && StopWait(*run, b, f.delay_ms)) break;
    if (!WaitStatus(*run, index, b, BOXSTATUS_RUNNING)) break;
    // A host lost under an earlier run of the box is started again.
    if (b.host().Lost() && !StartHost(b.host(), run->owner(), path, "ActionExec").empty()) {
      Trace("[ActionThread]:ロードモジュールに失敗しました。\r\n");
      Run::Table t = run->LockTable();
      ALLINFO& a = t.item(std::size_t(index));
      a.status = BOXSTATUS_FINISHED;
      a.detail->result_code = kModuleLost;
      a.detail->result_count++;
      a.detail->module_error = 1;
      a.queued_runs = 0;
      BoxStatusRewrite(a);
      break;
    }
    Trace("[ActionThread]:プロセスID:%d の%sを実行します。\r\n", int(b.host().pid()), f.name.c_str());
    ModuleHost::Result res;
    ModuleHost::Outcome out = CallBox(*run, index, b, wire::kCallActionExec, &res);
    std::uint32_t rc = res.code;
    bool lost = out != ModuleHost::Outcome::kReturned;
    if (lost) {
      // Killed at a stop: cut short; otherwise the host crashed under it.
      rc = b.stop_requested() ? EM_ACT_STOPPED : kModuleLost;
      if (!b.stop_requested()) Trace("[ActionThread]:モジュールのプロセスが終了しました。\r\n");
    }
    bool end_thread = false;
    {
      Run::Table t = run->LockTable();
      ALLINFO& a = t.item(std::size_t(index));
      ITEMDETAIL* d = a.detail;
      // A module that was cut short by a stop is no module error; only a host that went away by
      // itself makes Pass1 log the run as failed.
      if (lost && !b.stop_requested()) d->module_error = 1;
      d->result_code = rc;
      d->result_count++;
      // If the box was made invalid during the run, as Pass2 does when an operator switches it
      // off, that status must stay. Only a box still marked as running becomes finished and uses
      // up a queued run.
      if (a.status == BOXSTATUS_RUNNING) {
        a.status = BOXSTATUS_FINISHED;
        if (a.queued_runs > 0) --a.queued_runs;
        if (rc >= EM_EVT_NO_PRODUCT && rc <= EM_EVT_NO_CLUSTER)
          ReportEvent(1, 0xE0001A31,
                      {kDisplayName, "ORVEX/TAVO", "ボックス名：" + f.name, "BOX-ID：" + std::to_string(a.item_id)});
      }
      BoxStatusRewrite(a);
      Trace("[ActionThread]:実行待ちアクション数 = %u\r\n", a.queued_runs);
      // A queue of 2 is now 1, so the thread stays and waits until a pass sets the box running
      // again. With queueing off the thread ends after a single run, whatever the count says.
      if (a.queued_runs == 0 || !settings_.actflag) {
        Trace("[ActionThread]:実行待ちアクションがないのでスレッド終了\r\n");
        end_thread = true;
      } else if (rc == EM_ACT_STOPPED) {
        a.queued_runs = 0;
        Trace("[ActionThread]:イベント停止中なのでスレッド終了\r\n");
        end_thread = true;
      }
    }
    if (end_thread) break;
    run->NotifyBoxes();
  }
  finish();
}

// ---- passes of a box notice --------------------------------------------------------

void Server::Pass1(Run::Table& t) {
  // Settles every box that ended since the last pass: logs it, fires its lines and returns it to
  // idle. It starts nothing itself; boxes left idle with fired lines or a retry due are picked up
  // by Pass2.
  for (int i = 0; i < t.boxes(); ++i) {
    ALLINFO& a = t.item(std::size_t(i));
    ITEMDETAIL* d = a.detail;
    char msg[400];
    if (a.status == BOXSTATUS_FINISHED) {
      if (a.item_type == ITEMTYPE_EVENT) {
        a.last_end = 1;
        // One module call may report several occurrences, and each gets its own log entry, sound
        // and audit record.
        for (std::uint32_t k = 0; k < d->result_count; ++k) {
          Trace("[RunningThread]:イベントが発生しました。\r\n");
          std::snprintf(msg, sizeof msg, "%s イベントが発生しました。(終了コード = %08x)", d->name, d->result_code);
          BoxLog(t, a, 2, msg);
          NoticeSound(d->sound, settings_.evt_sound);
          Audit("", t.name(), "イベント検出", d->name);
        }
      } else if (d->module_error) {
        a.last_end = 6;
        std::snprintf(msg, sizeof msg, "%s エラーが発生しました。(終了コード = %08x)", d->name, d->result_code);
        BoxLog(t, a, 3, msg);
        NoticeSound(d->sound, settings_.err_sound);
      } else {
        a.last_end = 1;
        std::snprintf(msg, sizeof msg, "%s アクションが実行されました。(終了コード = %08x)", d->name, d->result_code);
        BoxLog(t, a, 3, msg);
        NoticeSound(d->sound, settings_.act_sound);
        Audit("", t.name(), "アクション実行", d->name);
      }
      // Has to come before the results are freed and the status is reset, since a line condition
      // may hand the box with its results to the module.
      LineAftStatusChange(t, i);
      if (a.item_type == ITEMTYPE_EVENT) FreeResults(d);
      a.status = 0;
      BoxStatusRewrite(a);
    } else if (a.status == BOXSTATUS_ERROREND && !(!HasSources(a) && a.retries_done > a.retry_limit)) {
      // (A start box past its retries stays in error; it was handled once.)
      a.last_end = 6;
      std::snprintf(msg, sizeof msg, "%s エラーが発生しました。(終了コード = %08x)", d->name, d->result_code);
      // A box with sources is not retried. It goes back to idle and gets its next chance when its
      // lines fire again.
      if (HasSources(a)) {
        Trace("[RunningThread]:エラーが発生しました。\r\n");
        BoxLog(t, a, 2, msg);
        NoticeSound(d->sound, settings_.err_sound);
        a.status = 0;
        BoxStatusRewrite(a);
      } else if (a.retries_done < a.retry_limit) {
        a.retries_done++;
        ReportEvent(2, 0xA00019CA,
                    {kDisplayName, "イベント定義：" + t.name(), std::string("ボックス名：") + d->name,
                     "BOX-ID：" + std::to_string(a.item_id), "リトライ回数：" + std::to_string(a.retries_done)});
        a.status = 0;
        BoxLog(t, a, 2, msg);
        NoticeSound(d->sound, settings_.err_sound);
        Trace("[RunningThread]:このBOXはエラーのため起動リトライします。\r\n");
        BoxStatusRewrite(a);
      } else {
        BoxLog(t, a, 2, msg);
        NoticeSound(d->sound, settings_.err_sound);
        Trace("[RunningThread]:このBOXはリトライオーバーしました。\r\n");
        // With a limit of 2, the first two errors give counts 1 and 2 and a retry each; the third
        // gives 3, which is limit + 1, and is reported as final. The status stays in error, so
        // Pass2 does not start the box.
        a.retries_done++;
        if (a.retries_done == a.retry_limit + 1)
          ReportEvent(1, 0xE0001A39,
                      {kDisplayName, "イベント定義：" + t.name(), std::string("ボックス名：") + d->name,
                       "BOX-ID：" + std::to_string(a.item_id)});
        BoxStatusRewrite(a);
      }
      // Holds for a box with sources, whose count stays 0, and for a start box on each failure up
      // to the final one. Unless the box forbids it, its lines are therefore followed on every
      // failed attempt and not just on the last.
      if (a.retries_done == 0 || a.retries_done - 1 <= a.retry_limit) {
        if (d->no_transition_on_error == 1) {
          Trace("[RunningThread]:イベントはエラーの場合遷移しません。\r\n");
        } else {
          // An error leaves no occurrences, but LineAftStatusChange goes round once per
          // occurrence; a count of 1 makes it check each line once against the error code.
          d->result_count = 1;
          LineAftStatusChange(t, i);
          FreeResults(d);
          Trace("[RunningThread]:イベントはエラーの場合遷移します。\r\n");
        }
      }
      // Steps past limit + 1, in the example from 3 to 4, to record that the final error has been
      // dealt with.
      if (a.retries_done == a.retry_limit + 1) a.retries_done++;
      if (!d->valid) {
        Trace("[RunningThread]:エラーエンドしたＢＯＸが無効になりました\r\n");
        a.status = BOXSTATUS_INVALID;
        BoxStatusRewrite(a);
      }
    }
  }
}

// Starts or queues whatever is due after Pass1. Idle boxes start from fired lines, from a granted
// retry or, for start boxes, simply to wait again; running actions are stopped if switched off, or
// collect further requests. Where a box's thread is still alive, setting the status is enough and
// no second thread is made.
void Server::Pass2(const std::shared_ptr<Run>& run, Run::Table& t) {
  for (int i = 0; i < t.boxes() && !t.fatal(); ++i) {
    ALLINFO& a = t.item(std::size_t(i));
    bool thread_alive = !t.BoxThreadDone(i);
    if (a.status == 0 && HasSources(a)) {
      int rule = GetStartRule(t, a.item_id);
      std::uint32_t fires = 0;
      bool may = StartCheck(t, i, rule, &fires) == 0;
      bool event = a.item_type == ITEMTYPE_EVENT;
      bool queue = event ? settings_.evtflag : settings_.actflag;
      if (!may) {
        // No line fired anew, but earlier requests are still queued and the thread is waiting for
        // its status, so the box is released for the next of them.
        if (a.queued_runs > 0 && queue && thread_alive) {
          if (!event) Trace("[RunningThread]:アクション起動中で連続実行1\r\n");
          a.status = event ? BOXSTATUS_EVTWAIT : BOXSTATUS_RUNNING;
          BoxStatusRewrite(a);
        }
        continue;
      }
      if (a.queued_runs > 0 && queue && thread_alive) {
        if (!event) Trace("[RunningThread]:アクション起動中で連続実行\r\n");
        a.queued_runs += fires;
        a.status = event ? BOXSTATUS_EVTWAIT : BOXSTATUS_RUNNING;
      } else {
        Trace(event ? "[RunningThread]:イベント起動(%d)。\r\n" : "[RunningThread]:アクション起動。\r\n", a.item_id);
        if (queue) {
          // The queue covers the run being started plus any further lines that fired: from 0 with
          // three fires it becomes 1 and then 3.
          a.queued_runs = a.queued_runs == 0 ? 1 : a.queued_runs > 1 ? a.queued_runs - 1 : a.queued_runs;
          if (fires > 1) a.queued_runs += fires - 1;
        } else {
          a.queued_runs = 0;
        }
        a.status = event ? BOXSTATUS_EVTWAIT : BOXSTATUS_RUNNING;
        // When the start fails the lines are left as they are, not used up for a run that never
        // happened.
        if (!StartBox(run, t, i)) continue;
      }
      BoxStatusRewrite(a);
      // Uses up the lines that caused this start; otherwise the next pass would find them fired
      // and start the box again.
      LineBefStatusChange(t, i);
    } else if (a.status == 0 && a.item_type == ITEMTYPE_EVENT && a.retries_done > 0 &&
               a.retries_done <= a.retry_limit) {
      Trace("[RunningThread]:イベント起動(%d)。\r\n", a.item_id);
      if (a.queued_runs > 0) --a.queued_runs;
      a.status = BOXSTATUS_EVTWAIT;
      if (StartBox(run, t, i)) BoxStatusRewrite(a);
    } else if (a.status == 0 && a.item_type == ITEMTYPE_EVENT && !HasSources(a) && a.retries_done == 0) {
      a.status = BOXSTATUS_EVTWAIT;
      // A start box's thread outlives its occurrence and only needs the status. A new one is made
      // when the old one has ended, for example after the box was handled as an error.
      if (!thread_alive) StartBox(run, t, i);
      BoxStatusRewrite(a);
    } else if (a.status == BOXSTATUS_RUNNING) {
      if (!a.detail->valid) {
        Trace("[RunningThread]:アクション実行中に無効になりました\r\n");
        a.status = BOXSTATUS_INVALID;
        // The status is changed before ActionThread comes back from its stopped call, so it finds
        // the box no longer running and leaves the status invalid.
        t.StopBox(i);
        BoxStatusRewrite(a);
      } else if (settings_.actflag && HasSources(a)) {
        std::uint32_t fires = 0;
        if (StartCheck(t, i, GetStartRule(t, a.item_id), &fires) == 0) {
          Trace("[RunningThread]:アクション実行中に実行要求がきました\r\n");
          // Adds the number of fired lines, at least one: a single fire adds 1, three add 2 + 1.
          // The queue is held at 999. The lines are used up right after, so one firing is not
          // counted again by the next pass.
          a.queued_runs = std::min<std::uint32_t>(999, a.queued_runs + (fires > 1 ? fires - 1 : 0) + 1);
          LineBefStatusChange(t, i);
        }
      }
    }
  }
}

// ---- line conditions ----------------------------------------------------------

namespace {
// Takes the first line in table order that joins the two boxes, or null when there is none. The
// pointer goes into the run's table and is good only while the caller holds its lock.
ALLINFO* FindLine(Run::Table& t, int from, int to) {
  for (std::uint32_t i = 0; i < t.n() && t.item(i).item_type != 0; ++i) {
    ALLINFO& l = t.item(i);
    if (l.item_type != ITEMTYPE_LINE || !l.detail->prop0 || !l.detail->prop1) continue;
    if (std::atoi(l.detail->prop0) == from && std::atoi(l.detail->prop1) == to) return &l;
  }
  return nullptr;
}
}  // namespace

// The rule belongs to the box but is stored on its incoming lines, and the first one found speaks
// for all. Rule 1 needs every line to have fired, any other value needs one; a box without an
// incoming line gets 2.
int Server::GetStartRule(Run::Table& t, int box_id) {
  for (std::uint32_t i = 0; i < t.n() && t.item(i).item_type != 0; ++i) {
    ALLINFO& l = t.item(i);
    if (l.item_type == ITEMTYPE_LINE && l.detail->prop1 && std::atoi(l.detail->prop1) == box_id)
      return l.detail->param[0] ? std::atoi(l.detail->param[0]) : 0;
  }
  return 2;
}

// Returns 0 when the box may start. Take sources 1, 2 and 3 with the lines from 1 and 3 fired:
// under rule 1 the idle line from 2 forbids the start, under any other rule the box may start with
// fires at 2. A source with no line to this box is passed over.
int Server::StartCheck(Run::Table& t, int index, int rule, std::uint32_t* fires) {
  ALLINFO& a = t.item(std::size_t(index));
  *fires = 0;
  if (!HasSources(a)) {
    *fires = 1;
    return 0;
  }
  std::uint32_t count = 0;
  for (int src : IdList(a.detail->prop0)) {
    ALLINFO* l = FindLine(t, src, a.item_id);
    if (!l) continue;
    if (rule == 1 && l->status == 0) {
      Trace("[StartCheck]:1\r\n");
      return 1;
    }
    if (l->status == BOXSTATUS_FINISHED || l->status == BOXSTATUS_RESERVED) ++count;
  }
  if (rule != 1) {
    if (count > 0) {
      Trace("[StartCheck]:StartCount = %u\r\n", count);
      *fires = count;
      return 0;
    }
    Trace("[StartCheck]:111\r\n");
    return 1;
  }
  // Under rule 1 no line was idle, but that is also so when no line was found at all, and then
  // nothing has fired. All lines together make one start, so fires is 1 however many there are.
  if (count == 0) {
    Trace("[StartCheck]:11\r\n");
    return 1;
  }
  *fires = 1;
  return 0;
}

void Server::LineBefStatusChange(Run::Table& t, int index) {
  ALLINFO& a = t.item(std::size_t(index));
  for (int src : IdList(a.detail->prop0)) {
    ALLINFO* l = FindLine(t, src, a.item_id);
    if (!l) continue;
    // A line that fired three times before it was used is finished with 2 queued. The first two
    // calls lower the queue and leave it fired, the third sets it idle, so each firing leads to a
    // start of its own.
    if (l->queued_runs > 0) {
      --l->queued_runs;
    } else if (l->status == BOXSTATUS_FINISHED || l->status == BOXSTATUS_RESERVED) {
      l->status = 0;
      BoxStatusRewrite(*l);
    }
  }
}

// Goes over every outgoing line once per occurrence and fires those whose condition holds. The
// condition sees the occurrence's index, so two occurrences of one wait may take different lines.
void Server::LineAftStatusChange(Run::Table& t, int index) {
  ALLINFO& a = t.item(std::size_t(index));
  std::vector<int> dst = IdList(a.detail->prop1);
  if (dst.empty()) {
    Trace("[LineAftStatusChange]:遷移先がない\r\n");
    return;
  }
  for (std::uint32_t k = 0; k < a.detail->result_count; ++k) {
    for (int to : dst) {
      ALLINFO* l = FindLine(t, a.item_id, to);
      if (!l || LinePropCheck(t, *l, a, k) != 0) continue;
      // A line not yet used keeps its status and counts the extra firing, stopping just below the
      // largest value instead of wrapping to 0.
      if (l->status == 0) l->status = BOXSTATUS_FINISHED;
      else if (l->queued_runs < 0xFFFFFFFEu) ++l->queued_runs;
      l->detail->count++;
      BoxStatusRewrite(*l);
    }
  }
  // The occurrences are now passed on; a second call for the same box fires nothing until a new
  // result comes in.
  a.detail->result_count = 0;
}

// Turns the compare text into a number and returns 0, or returns 1 and leaves the code at 0. A
// small leading 'h' means hexadecimal, so "h1F" is 31, with one to eight digits; without it only
// decimal digits are accepted. Messages are collected for the caller, and trace may be null.
int CodeChange(const char* text, std::uint32_t* code, std::vector<std::string>* trace) {
  auto note = [trace](const char* line) {
    if (trace != nullptr) trace->push_back(line);
  };
  *code = 0;
  if (text == nullptr || *text == '\0') return 1;
  std::string t(text);
  if (t[0] == 'h') {
    note("[CodeChange]:コードは16進数\r\n");
    if (t.size() < 2 || t.size() > 9) {
      note("[CodeChange]:コードの長さが不正\r\n");
      return 1;
    }
    for (std::size_t i = 1; i < t.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
        note("[CodeChange]:16進数以外の文字がある\r\n");
        return 1;
      }
    *code = std::uint32_t(std::strtoul(t.c_str() + 1, nullptr, 16));
  } else {
    note("[CodeChange]:コードは10進数\r\n");
    if (t.size() > 10) {
      note("[CodeChange]:コードが長すぎる\r\n");
      return 1;
    }
    for (char c : t)
      if (c < '0' || c > '9') {
        note("[CodeChange]:10進数以外の文字がある\r\n");
        return 1;
      }
    unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
    // Ten digits can still exceed 32 bits: "4294967295" is accepted and "4294967296" is refused,
    // not cut down.
    if (v > 0xFFFFFFFFull) {
      note("[CodeChange]:コードが長すぎる\r\n");
      return 1;
    }
    *code = std::uint32_t(v);
  }
  if (trace != nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, "[CodeChange]:変換コード = %u\r\n", *code);
    trace->push_back(line);
  }
  return 0;
}

// Returns 0 when the line may be followed. An action's result code is compared here, whatever the
// condition's kind; an event's is compared for kind 1 and otherwise its module is asked. A
// condition that cannot be evaluated counts as not met, so a broken line never starts a box.
int Server::LinePropCheck(Run::Table& t, ALLINFO& line, ALLINFO& box, std::uint32_t index) {
  const ITEMDETAIL* d = line.detail;
  auto zero = [](const char* s) { return s == nullptr || std::atoi(s) == 0; };
  // The condition needs all three parts. If the item or operator is null, 0 or no number, or there
  // is no compare text, the line is followed unconditionally.
  if (zero(d->param[1]) || zero(d->param[2]) || d->param[3] == nullptr) {
    Trace("[LinePropCheck]:遷移条件はありません。\r\n");
    return 0;
  }
  Trace("[LinePropCheck]:遷移条件Check\r\n");
  int kind = std::atoi(d->param[1]);
  int op = std::atoi(d->param[2]);
  if (box.item_type == ITEMTYPE_ACTION || (box.item_type == ITEMTYPE_EVENT && kind == 1)) {
    std::uint32_t v = 0;
    std::vector<std::string> steps;
    const int converted = CodeChange(d->param[3], &v, &steps);
    for (const std::string& line : steps) TraceText(line);
    if (converted != 0) {
      Trace("[LinePropCheck]:遷移条件（戻り値）が不正\r\n");
      return 1;
    }
    // Both sides are unsigned. A result code of 16 with operator 3 and the text "h0F" compares 16
    // > 15 and holds; an operator outside 1 to 6 always holds.
    std::uint32_t x = box.detail->result_code;
    bool holds;
    switch (op) {
      case 1: holds = x == v; break;
      case 2: holds = x != v; break;
      case 3: holds = x > v; break;
      case 4: holds = x < v; break;
      case 5: holds = x >= v; break;
      case 6: holds = x <= v; break;
      default: holds = true;
    }
    static const char* const kOperators[] = {"?", "==", "!=", ">", "<", ">=", "<="};
    Trace("[LinePropCheck]:遷移条件-> %08x %s %08x\r\n", x, op >= 1 && op <= 6 ? kOperators[op] : "?", v);
    Trace(holds ? "[LinePropCheck]:遷移条件を満たしました。\r\n" : "[LinePropCheck]:遷移条件を満していません。\r\n");
    return holds ? 0 : 1;
  }
  if (box.item_type == ITEMTYPE_EVENT) {
    std::string name(box.detail->module, strnlen(box.detail->module, 32));
    std::string path = ModulePath(name);
    // The check runs in a host of its own, loaded for this one check, and
    // holds no longer than a box may take to stop.
    ModuleHost host;
    std::string why = path.empty() ? "no module" : StartHost(host, t.owner(), path, "MoveConditionCheck", kHostLimitMs);
    if (!why.empty()) {
      Trace("[LinePropCheck]:%s のロードモジュールに失敗しました。%s\r\n", name.c_str(), why.c_str());
      return 1;
    }
    // The module gets the line and the index of the occurrence along with the box, so it can judge
    // the one result in question. The caller holds the table lock meanwhile, hence a time limit on
    // the start as well as on the call.
    ModuleHost::CallOptions o;
    o.kind = wire::kCallCondition;
    o.line = &line;
    o.index = index;
    o.timeout_ms = kHostLimitMs;
    o.trace = [this](const std::string& t) { TraceText(t); };
    ModuleHost::Result res;
    if (host.Call(box, o, &res) != ModuleHost::Outcome::kReturned) {
      Trace("[LinePropCheck]:%s の遷移条件チェックが終了しませんでした。\r\n", name.c_str());
      host.Kill();
      return 1;
    }
    return res.code == 0 ? 0 : 1;
  }
  return 0;
}

// ---- operator actions ----------------------------------------------------------------------

std::uint32_t Server::OperatorAction(std::uint32_t id, const char* tag,
                                     const std::function<std::uint32_t(std::vector<StateRecord>&)>& change) {
  // Operators act on a run through the saved states: the change is made in the state log and the
  // run is told to read it again, so only RunningThread starts boxes. The definition must be
  // marked as running and also have a live run, as a record alone could be left from a run that
  // has ended.
  ParentRecord p{};
  auto run = FindRun(id);
  if (GetFileLogData(id, &p) != 0 || p.state != kActiveRun || !run) {
    Trace("%sこの定義ファイルは起動していません。\r\n", tag);
    return kErrNotRunning;
  }
  std::uint32_t rc;
  {
    // The lock covers reading, changing and writing back, so two actions cannot undo each other's
    // change. When change returns an error nothing is written and the run is not disturbed.
    std::lock_guard l(state_m_);
    std::vector<StateRecord> v;
    if (ReadStates(&v) != 0) {
      Trace("%sデータログファイルのアクセスに失敗しました。\r\n", tag);
      return kErrItem;
    }
    rc = change(v);
    if (rc == 0 && WriteStates(v) != 0) rc = kErrItem;
  }
  if (rc == 0) run->NotifyStateChange();
  return rc;
}

// Fires a line by hand while its source event is still waiting. In a state record f[0] is the
// definition, f[1] the item number, f[2] the type and f[4] the status; header records share the id
// and must be skipped. The destination number is only traced, since the line itself decides where
// it leads.
std::uint32_t Server::LineTrigger(std::uint32_t id, std::uint32_t line, std::uint32_t from, std::uint32_t to) {
  Trace("[LineTrigger]:ステータス変更－ファイルＩＤ = %u, 遷移元 = %u,  遷移先 = %u\r\n", id, from, to);
  return OperatorAction(id, "[LineTrigger]:", [&](std::vector<StateRecord>& v) -> std::uint32_t {
    for (auto& r : v) {
      if (r.f[0] != id || r.f[2] == kHeaderType || r.f[1] != from) continue;
      if (r.f[2] != ITEMTYPE_EVENT) {
        Trace("[LineTrigger]:遷移元がイベントボックスでない\r\n");
        return kErrItem;
      }
      if (r.f[4] != BOXSTATUS_EVTWAIT) {
        Trace("[LineTrigger]:遷移元がイベント待ちしていない\r\n");
        return kErrNotWaiting;
      }
      break;
    }
    Trace("[LineTrigger]:遷移元ＢＯＸチェック終了\r\n");
    for (auto& r : v) {
      if (r.f[0] != id || r.f[2] == kHeaderType || r.f[1] != line) continue;
      if (r.f[2] != ITEMTYPE_LINE) {
        Trace("[LineTrigger]:このＩＤは線じゃありません\r\n");
        return kErrItem;
      }
      // Reserved is the request itself: the run finds it after the re-read, marks the line
      // finished and lets Pass2 start the destination.
      r.f[4] = BOXSTATUS_RESERVED;
      Trace("[LineTrigger]:実行予約ステータスリライト終了\r\n");
      return 0;
    }
    Trace("[LineTrigger]:該当するＢＯＸがありませんでした。\r\n");
    return kErrItem;
  });
}

// Only an idle action can be reserved. One already running gets its own error code so the caller
// can tell the cases apart, and any other type or status is refused. The first record with the
// box's number decides.
std::uint32_t Server::ActNowRun(std::uint32_t id, std::uint32_t box) {
  Trace("[ActNowRun]:ステータス変更－ファイルＩＤ = %u, BoxID = %u\r\n", id, box);
  return OperatorAction(id, "[ActNowRun]:", [&](std::vector<StateRecord>& v) -> std::uint32_t {
    for (auto& r : v) {
      if (r.f[0] != id || r.f[2] == kHeaderType || r.f[1] != box) continue;
      if (r.f[2] == ITEMTYPE_ACTION && r.f[4] == 0) {
        r.f[4] = BOXSTATUS_RESERVED;
        Trace("[ActNowRun]:実行予約ステータスリライト終了\r\n");
        return 0;
      }
      if (r.f[2] == ITEMTYPE_ACTION && r.f[4] == BOXSTATUS_RUNNING) {
        Trace("[ActNowRun]:アクションは実行中です\r\n");
        return kErrActRunning;
      }
      return kErrItem;
    }
    Trace("[ActNowRun]:該当するＢＯＸがありませんでした。\r\n");
    return kErrItem;
  });
}

// Switches a box on or off in the saved states; asking for the state it already has is an error.
// The effect comes later: a box thread reads the flag when it starts, and Pass2 stops a running
// action that has lost it.
std::uint32_t Server::BoxEffectChange(std::uint32_t id, std::uint32_t box, std::uint8_t valid) {
  Trace("[BoxEffectChange]:有効無効変更－ファイルＩＤ = %u, BoxID = %u\r\n", id, box);
  return OperatorAction(id, "[BoxEffectChange]:", [&](std::vector<StateRecord>& v) -> std::uint32_t {
    for (auto& r : v) {
      if (r.f[0] != id || r.f[2] == kHeaderType || r.f[1] != box || r.f[2] == ITEMTYPE_LINE) continue;
      if (r.f[6] == valid) {
        Trace(valid ? "[BoxEffectChange]:このＢＯＸはすでに有効です。\r\n"
                    : "[BoxEffectChange]:このＢＯＸはすでに無効です。\r\n");
        return kErrItem;
      }
      if (r.f[6] != 0 && r.f[6] != 1) continue;
      if (valid) {
        Trace("[BoxEffectChange]:このＢＯＸを有効にします。\r\n");
        Trace("[BoxEffectChange]:status = %ld\r\n", long(r.f[4]));
      } else {
        Trace("[BoxEffectChange]:このＢＯＸを無効にします。\r\n");
      }
      r.f[6] = valid;
      return 0;
    }
    Trace("[BoxEffectChange]:該当するＢＯＸがありませんでした。\r\n");
    return kErrItem;
  });
}

// ---- stop, delete, restart --------------------------------------------------------

std::uint32_t Server::ChangeToNoActive(std::uint32_t id) {
  // The run is asked to end and waited for, so on return none of its boxes is being served by it
  // any more. Must not be called from the run's own thread, which would wait for itself.
  ParentRecord p{};
  std::uint32_t rc = GetFileLogData(id, &p);
  if (rc != 0) return rc;
  if (p.state != kActiveRun) return kErrNotRunning;
  auto run = FindRun(id);
  if (!run) return kErrNoDef;
  Trace("[ChangeToNoActive]:定義ファイル（FileID:%u）に終了通知を送る。\r\n", id);
  run->RequestEnd();
  run->WaitEnded(-1);
  // RunningThread leaves the record as stopped, which would make the next service start run it
  // again. Written after the wait, kNoActive has the last word.
  return ParentRewrite(id, [&](ParentRecord& x) { x.state = kNoActive; });
}

std::uint32_t Server::EntryFileDelete(std::uint32_t id) {
  ParentRecord p{};
  std::uint32_t rc = GetFileLogData(id, &p);
  if (rc != 0) {
    Trace("[EntryFileDelete]:該当データがない\r\n");
    return rc;
  }
  // A live run is ended first; it writes states and its parent record while closing, which would
  // otherwise happen during or after the deletion.
  if (p.state == kActiveRun) {
    if (auto run = FindRun(id)) {
      Trace("[EntryFileDelete]:定義ファイル（FileID:%u）に終了通知を送る。\r\n", id);
      run->RequestEnd();
      run->WaitEnded(-1);
    }
  }
  // The registration goes first: once it is gone the definition is no
  // longer listed, and a crash before its saved states and files are gone
  // leaves only leftovers that the next start removes (RemoveCutLeftovers),
  // never a listed definition without its content. A state log that
  // cannot be read stops the deletion before anything is removed.
  {
    std::lock_guard l(state_m_);
    std::vector<StateRecord> states;
    if (ReadStates(&states) != 0) {
      Trace("[EntryFileDelete]:データログファイルのアクセスに失敗しました。\r\n");
      return kErrFile;
    }
  }
  if (ParentDelete(id) != 0) return kErrFile;
  if (EntryDelete(id) != 0) Trace("[EntryFileDelete]:定義ファイル（FileID:%u）の状態は次の起動で削除します。\r\n", id);
  ::unlink(DefinitionPath(id).c_str());
  char prefix[16];
  // The id is padded to nine digits, so id 12 gives "000000012_". The underscore keeps a longer
  // number that begins with the same digits from matching, and only names that also end in ".tmp"
  // are removed.
  std::snprintf(prefix, sizeof prefix, "%09u_", id);
  if (DIR* dir = ::opendir(def_dir_.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
        ::unlink((def_dir_ + n).c_str());
    }
    ::closedir(dir);
  }
  return 0;
}

// Brings back the definitions that were active when the server last ended. Counts itself in
// threads_ while it works, so every return path has to take that back.
void Server::RestartEvent() {
  ++threads_;
  std::vector<ParentRecord> v;
  if (ReadParents(&v) != 0) {
    Trace("[RestartEvent]:データログファイルのアクセスに失敗しました。\r\n");
    --threads_;
    return;
  }
  for (const auto& r : v) {
    if (stopping_) break;
    // A lock held when the server last ended belongs to nobody now.
    if (r.state == kEdit) {
      ParentRewrite(r.id, [](ParentRecord& x) { x.state = kNoActive; });
      continue;
    }
    if (r.state != kActiveRun && r.state != kActiveStop) continue;
    std::uint32_t size = 0, time = 0;
    bool have = FileInfo(DefinitionPath(r.id), &size, &time);
    // Saved states fit only the content they were made for, so a run is resumed only if size and
    // time of the file are still those on record.
    if (have && size == r.size && time == r.time) {
      Trace("[RestartEvent]:再スタートイベント = %u\r\n", r.id);
      char params[400];
      // Builds the text StartRun takes apart: 5 items, id 12 and name N give "5;12;2;0;N", where
      // mode 2 is the service start and connection 0 means that nobody gets a reply.
      std::snprintf(params, sizeof params, "%u;%u;2;0;%s", r.items, r.id, r.name);
      if (StartRun(params, nullptr) != 0) ReportEvent(1, 0xE0001A35, {kDisplayName});
      // Leaves up to a second between two starts, and serves at the same time as the check for a
      // stop request.
      if (stop_event_.Wait(1000)) {
        Trace("[RestartEvent]:サービス停止要求がきました。\r\n");
        break;
      }
    } else {
      Trace("[RestartEvent]:%u の定義ファイルは更新されています %u %u %u %u\r\n", r.id, size, r.size, time, r.time);
      Trace("[RestartEvent]:データを削除します。\r\n");
      // The old states refer to boxes that may no longer exist. The record takes over the file's
      // present size and time, so the definition is known in its new form but stays inactive until
      // someone starts it.
      EntryDelete(r.id);
      ParentRewrite(r.id, [&](ParentRecord& x) {
        x.state = kNoActive;
        x.items = 0;
        if (have) {
          x.size = size;
          x.time = time;
        }
      });
    }
  }
  --threads_;
}

void Server::StopAllEvent() {
  std::vector<std::shared_ptr<Run>> all;
  {
    std::lock_guard l(runs_m_);
    // The runs are copied so the lock is free while waiting: each run needs it to take itself out
    // of the map before it can report its end.
    for (auto& [id, r] : runs_) all.push_back(r);
  }
  for (auto& r : all) {
    Trace("[StopAllEvent]:File:%uに停止要求\r\n", r->id());
    // All runs are asked first and waited for afterwards, so they close side by side and share one
    // limit of 20 s. If the first needs 15 s, 5 s are left for the others; once the time is up
    // each remaining one is only looked at.
    r->RequestEnd();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& r : all) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    r->WaitEnded(int(std::max<long>(0, left.count())));
  }
  std::vector<ParentRecord> v;
  ReadParents(&v);
  for (const auto& p : v) {
    if (p.state == kEdit) ParentRewrite(p.id, [](ParentRecord& x) { x.state = kNoActive; });
    // A run that did not end in time could not change its own record. Marked as stopped here, it
    // is among those RestartEvent starts again.
    if (p.state == kActiveRun) ParentRewrite(p.id, [](ParentRecord& x) { x.state = kActiveStop; });
  }
}

void Server::WriteNextId() {
  // The lock keeps this write apart from other uses of the settings file. Storing the counter lets
  // ids continue after a restart where they left off.
  std::lock_guard l(ini_m_);
  platform::WritePrivateProfileString("FILEID", "FILEID", std::to_string(settings_.next_id).c_str(), ini_path_.c_str());
}

}  // namespace evsrv
