// Handlers of the schedule pipe's requests. Each reads its whole body first,
// then takes the data-file mutex for its work on the files, releases it, and
// only then sends its reply.
#include "services/tvplansvc/tvplanlib/requests.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "libs/tvauditlog/tvauditlog.h"
#include "platform/base/admin_file.h"
#include "platform/base/unique_fd.h"
#include "platform/text/text.h"
#include "services/tvplansvc/tvplanlib/engine.h"

namespace tvss {
namespace {

using namespace common;

AuditWriteFn g_audit = &TvAuditWrite;

// A request body larger than this is refused (error 8) rather than held.
constexpr std::size_t kMaxBody = 16u << 20;
constexpr int kBroken = 16;

struct Reply {
  Reply(std::int32_t reply_id, std::int32_t code = 0) : id(reply_id), error(code) {}
  std::int32_t id;
  std::int32_t error;
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> after;  // list items sent after the reply
};

int Send(TvssSession& s, ScheduleEngine& en, const Reply& r) {
  if (!s.SendRecord(r.id, std::int32_t(r.body.size()), r.error, r.body.empty() ? nullptr : r.body.data())) {
    en.trace().Trace(3, "応答送信失敗\r\n");
    return kBroken;
  }
  if (!r.after.empty() && !s.SendData(r.after.data(), r.after.size())) return kBroken;
  return 0;
}

void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

bool Read16(TvssSession& s, std::uint16_t* v) {
  std::uint8_t b[2];
  if (!s.ReceiveData(b, 2)) return false;
  *v = std::uint16_t(b[0] | (b[1] << 8));
  return true;
}

// A body part read; a failed read is traced with the field it was for.
bool ReadField(ScheduleEngine& en, TvssSession& s, const char* what, void* buffer, std::size_t n) {
  if (s.ReceiveData(buffer, n)) return true;
  en.trace().Trace(3, "要求受信[%s]失敗\r\n", what);
  return false;
}

// The u16 that most bodies begin with; a failed read is traced here.
bool ReadNumber(ScheduleEngine& en, TvssSession& s, const char* what, std::uint16_t* v) {
  if (Read16(s, v)) return true;
  en.trace().Trace(3, "要求受信[%s]失敗\r\n", what);
  return false;
}

// The body of a setting that is its u16 value alone: false, with *rc the
// handler's result, when the body has another size (answered with error 1
// after dropping it) or the read failed.
bool SettingWord(ScheduleEngine& en, TvssSession& s, std::int32_t reply_id, const char* what, std::uint16_t* v,
                 int* rc) {
  if (s.data_size != 2) {  // no more than 2 bytes are ever stored
    *rc = s.DrainData() ? Send(s, en, {reply_id, 1}) : kBroken;
    return false;
  }
  if (!ReadNumber(en, s, what, v)) {
    *rc = kBroken;
    return false;
  }
  return true;
}

void Audit(const TvssSession& s, const std::string& target, const char* action, const std::string& detail) {
  if (g_audit) (void)g_audit(s.user.c_str(), target.c_str(), action, detail.c_str());
}

// A plain user acts on the entries registered by that user only; the
// service account acts on every entry.
bool MayTouch(const TvssSession& s, const CTvssScheduleEntry& e) { return s.service_account || e.user == s.user; }

// The request's changes to the schedule file committed, and the backup
// refreshed; a commit that fails drops every change since the last one, so
// nothing of a request answered with an error is saved later.
// A failed commit is traced with the file and its code before it is
// thrown on to the request, which answers with its error.
template <typename File>
void CommitOrTrace(ScheduleEngine& en, File& f) {
  try {
    f.CommitOrDiscard();
  } catch (const tvexception& ex) {
    en.trace().Trace(3, "データファイル保存失敗[%s](%08x)\r\n", platform::Cp932FromSystem(f.path()).c_str(),
                     unsigned(ex.code));
    throw;
  }
}

void CommitSchedules(ScheduleEngine& en) {
  CommitOrTrace(en, en.schedules());
  en.Backup(false);
}

// Back to the last commit; the file was read whole before, so this does
// not fail in practice, and a failure leaves nothing worse.
void Discard(tventryfile<CTvssCalendar>& f) {
  try {
    f.DiscardChanges();
  } catch (const tvexception&) {
  }
}

// The same for the calendar file.
void CommitCalendars(ScheduleEngine& en) {
  CommitOrTrace(en, en.calendars());
  en.Backup(true);
}

// Stored entries other than `self` whose deletion is not reserved and that
// bear the business name.
int Bearers(ScheduleFile& f, const std::string& title, std::uint16_t self) {
  int n = 0;
  for (const auto& [no, b] : f.Businesses())
    if (no != self && b.title == title && !f.Reserved(no)) ++n;
  return n;
}

// Rewrites one stored entry through fn (which answers whether it changed it).
template <typename Fn>
void Rewrite(ScheduleFile& f, std::uint16_t no, Fn fn) {
  CTvssScheduleEntry e;
  tvfindex r;
  f.Read(no, e, r);
  if (fn(e)) f.Write(no, e, r);
}

std::uint32_t DeleteOrReserve(ScheduleEngine& en, std::uint16_t no, const tvtime& now) {
  auto& f = en.schedules();
  CTvssScheduleEntry e;
  tvfindex rec;
  try {
    f.Read(no, e, rec);
  } catch (const tvexception& ex) {
    return ex.code == platform::STG_E_FILENOTFOUND ? 2 : 15;
  }
  e.ReserveDeletion(now);
  rec.deleted = 1;
  try {
    // Itself included, while its deletion is not reserved yet.
    int bearers = Bearers(f, e.title, no) + (f.Reserved(no) ? 0 : 1);
    if (bearers < 2) {
      std::vector<std::uint16_t> naming;
      for (const auto& [other, b] : f.Businesses())
        if (other != no && !f.Reserved(other) && b.exclusive.Contains(e.title)) naming.push_back(other);
      for (auto other : naming)
        Rewrite(f, other, [&](CTvssScheduleEntry& o) {
          o.exclusive.Remove(e.title);
          return true;
        });
    }
    if (e.IsDeletable()) f.DeleteEntry(no);
    else f.Write(no, e, rec);
  } catch (const tvexception& ex) {
    en.reporter().ErrorReport(ex.code);
    return 14;
  }
  return 0;
}

// The other stored entries' exclusive lists brought in line with a new
// entry n: only those that bear its business name or that it names.
void AlignExclusive(ScheduleEngine& en, const CTvssScheduleEntry& n) {
  auto& f = en.schedules();
  std::vector<std::uint16_t> concerned;
  for (const auto& [no, b] : f.Businesses())
    if (no != n.number_ && !f.Reserved(no) && (b.title == n.title || n.exclusive.Contains(b.title)))
      concerned.push_back(no);
  for (auto no : concerned)
    Rewrite(f, no, [&](CTvssScheduleEntry& e) {
      if (e.title == n.title) {
        if (e.exclusive == n.exclusive) return false;
        e.exclusive = n.exclusive;
        return true;
      }
      if (n.exclusive.Contains(e.title) && !e.exclusive.Contains(n.title)) {
        e.exclusive.Append(n.title);
        return true;
      }
      return false;
    });
}

// What a request records in the operation log once its changes are saved.
struct AuditLine {
  std::string target;
  const char* action;
  std::string detail;
};

void AuditRules(std::vector<AuditLine>* out, const CTvssScheduleEntry& e, int no, const char* action) {
  for (std::size_t k = 0; k < e.rules.size() && k < 31; ++k) {
    char d[256];
    std::snprintf(d, sizeof d, "%d %zu (%s)", no, k + 1, RuleText(e.rules[k]).c_str());
    out->push_back({e.path, action, d});
  }
}

// ---- 1000 to 1102, 11000, 11002 ---------------------------------------------------

int SavePeriodSet(ScheduleEngine& en, TvssSession& s) {
  std::uint16_t v;
  int rc;
  if (!SettingWord(en, s, 1001, "SAVEPERIOD", &v, &rc)) return rc;
  Reply r{1001};
  std::uint16_t old = en.settings().save_period;
  if (v > 10) r.error = 1;
  else if (en.params().WriteDword("SavePeriod", v) != 0) r.error = 3;
  else {
    en.settings().save_period = v;
    if (v != old) {
      char d[128];
      std::snprintf(d, sizeof d, "スケジュール保存期間(%d⇒%d)", old, v);
      Audit(s, "", "TavoPlanサービス環境設定", d);
    }
  }
  return Send(s, en, r);
}

int NotifySet(ScheduleEngine& en, TvssSession& s) {
  std::uint8_t b[8];
  if (!ReadField(en, s, "ALERTTYPE", b, 8)) return kBroken;
  std::uint32_t bits, time;
  std::memcpy(&bits, b, 4);
  std::memcpy(&time, b + 4, 4);
  Reply r{1101};
  std::uint32_t old_bits = en.settings().alert_type, old_time = en.settings().check_time;
  if (en.params().WriteDword("AlertType", bits) != 0) return Send(s, en, {1101, 3});
  en.settings().alert_type = bits;
  if (en.params().WriteDword("CheckTime", time) != 0) return Send(s, en, {1101, 3});
  en.settings().check_time = time & 0xFFFFFF;
  auto yn = [](bool v) { return v ? "する" : "しない"; };
  struct Bit {
    std::uint32_t bit;
    const char* fmt;
  };
  const Bit kBits[] = {{0x1, "投入成功通知(%s⇒%s)"},
                       {0x2, "投入失敗通知(%s⇒%s)"},
                       {0x10000, "サービス起動時に通知(%s⇒%s)"},
                       {0x20000, "指定時刻に通知(%s⇒%s)"}};
  char d[128];
  for (const auto& k : kBits)
    if ((old_bits ^ bits) & k.bit) {
      std::snprintf(d, sizeof d, k.fmt, yn(old_bits & k.bit), yn(bits & k.bit));
      Audit(s, "", "TavoPlanサービス環境設定", d);
    }
  if ((old_time & 0xFFFFFF) != (time & 0xFFFFFF)) {
    std::snprintf(d, sizeof d, "通知指定時刻(%02u:%02u⇒%02u:%02u)", (old_time >> 16) & 0xFF, (old_time >> 8) & 0xFF,
                  (time >> 16) & 0xFF, (time >> 8) & 0xFF);
    Audit(s, "", "TavoPlanサービス環境設定", d);
  }
  return Send(s, en, r);
}

int PowerCheckSet(ScheduleEngine& en, TvssSession& s) {
  std::uint16_t v;
  int rc;
  if (!SettingWord(en, s, 11001, "CHECKKLV", &v, &rc)) return rc;
  Reply r{11001};
  if (en.params().WriteDword("CheckKLV", v) != 0) r.error = 3;
  else en.settings().check_klv = v;
  return Send(s, en, r);
}

// ---- 2000 to 2006 --------------------------------------------------------------------

// The bodies of a 2000 (or 2008) request, read whole before the data-file
// mutex is taken: false when the pipe broke; *error 1 (an entry size too
// small) or 8 (the body too large) with the rest drained. With keep_read
// the entries read before the error stay in *bodies, to be stored as a
// registration stores the entries before its error.
bool ReadEntryBodies(ScheduleEngine& en, TvssSession& s, std::uint16_t n,
                     std::vector<std::vector<std::uint8_t>>* bodies, std::int32_t* error, bool keep_read) {
  std::size_t total = 0;
  for (std::uint16_t i = 0; i < n && *error == 0; ++i) {
    std::uint16_t size;
    if (!ReadNumber(en, s, "ENTRYSIZE", &size)) return false;
    if (size < kTvssMinEntrySize) {
      en.trace().Trace(3, "エントリサイズが不正[ENTRYSIZE=%d]\r\n", size);
      *error = 1;
      break;
    }
    total += size;
    if (total > kMaxBody) {
      *error = 8;
      break;
    }
    bodies->emplace_back(size);
    if (!ReadField(en, s, "ENTRY", bodies->back().data(), size)) return false;
  }
  if (*error != 0) {
    if (!keep_read) bodies->clear();
    return s.DrainData();
  }
  return true;
}

// Stores one packed entry of a registration (the caller holds the data-file
// mutex): 0 with *stored its new number, or the request's error code. The
// power calendar is checked for the last entry of the request only.
std::int32_t StoreEntry(ScheduleEngine& en, TvssSession& s, const std::vector<std::uint8_t>& body, bool last,
                        const tvtime& now, std::uint16_t* stored, std::vector<AuditLine>* audits) {
  auto& f = en.schedules();
  auto& st = en.settings();
  EntryLimits lim{st.max_rules, st.max_calendars, st.max_exclusive};
  CTvssScheduleEntry e;
  if (DecodeEntry(body.data(), body.size(), lim, s.user, s.computer, &e) == 0) return 8;
  e.max_same_time = st.max_same_time;
  en.LoadCalendars(e);
  if (last && st.check_klv && (e.flags & kEntryPowerCheck)) {
    // Every run from now up to the end of the last stop period.
    tvtime end = en.power().LastOnTime();
    for (std::uint32_t n = 1; n <= e.rules.size(); ++n) {
      tvtime from = now;
      for (int k = 0; k < 100000; ++k) {
        CTvssSchedulePoint run;
        if (!e.FindCandidate(from, n, tvtime(), run) || run.RunTime() > end || !(run.RunTime() > from)) break;
        if (en.power().IsInStopPeriod(run.RunTime())) return 13;
        from = run.RunTime();
      }
    }
  }
  CTvssScheduleEntry old;
  bool change = false;
  const std::uint16_t old_no = e.number_;
  if (old_no != 0) {
    tvfindex rec;
    try {
      f.Read(old_no, old, rec);
      change = true;
      if (!MayTouch(s, old)) {
        en.trace().Trace(3, "他ユーザのエントリは変更できない[ENTRYNO=%d]\r\n", old_no);
        return 15;
      }
    } catch (const tvexception& ex) {
      if (ex.code != platform::STG_E_FILENOTFOUND) return 15;
      old = CTvssScheduleEntry();
    }
  }
  // A changed entry whose list names the old business name follows a change
  // of that name: the old name goes when no other entry bears it, and the
  // new one is added.
  const bool names_old = change && e.exclusive.Contains(old.title);
  if (names_old && old.title != e.title && Bearers(f, old.title, old_no) == 0) e.exclusive.Remove(old.title);
  if (names_old && !e.exclusive.Contains(e.title)) e.exclusive.Append(e.title);
  if (f.CountEntries() - (change ? 1 : 0) >= st.max_sch_entries) {
    en.trace().Trace(3, "エントリ数が上限に達した[NUMFENTRY=%zu]\r\n", f.CountEntries());
    return 5;
  }
  try {
    // The new entry is stored and the old one removed before the request's
    // one commit, so a failure never leaves the change half made.
    std::uint16_t no = f.NewEntryNumber();
    e.number_ = no;
    e.PlanRuns(now, false);
    tvtime next = now;
    e.NextRunTime(next);
    tvfindex rec{};
    rec.next_date = next.DateWord();
    rec.next_time = next.TimeWord(false);
    f.Write(no, e, rec);
    AlignExclusive(en, e);
    if (change) {
      std::uint32_t d = DeleteOrReserve(en, old_no, now);
      if (d != 0 && d != 2) throw tvexception{platform::STG_E_CANTSAVE};
    }
    *stored = no;
    en.trace().Trace(5, "エントリ保存[ENTRYNO=%d]\r\n", no);
    if (old_no != 0) {
      for (auto& d : EntryChangeTexts(no, old, e, &en.calendars()))
        audits->push_back({e.path, "スケジュールジョブ変更", d});
    } else {
      AuditRules(audits, e, no, "スケジュールジョブ登録");
    }
  } catch (const tvexception& ex) {
    en.trace().Trace(3, "エントリ保存失敗(%08x)\r\n", ex.code);
    en.reporter().ErrorReport(ex.code);
    // What this entry changed cannot be told apart from what the request
    // changed before it: the file goes back to its last commit.
    try {
      f.DiscardChanges();
    } catch (const tvexception&) {
    }
    return 14;
  }
  return 0;
}

// Deletes (or reserves the deletion of) every entry the session may touch,
// with the all-deleted lines of the operation log: 0 or the first error.
std::int32_t DeleteAll(ScheduleEngine& en, TvssSession& s, const tvtime& now, std::vector<AuditLine>* audits) {
  auto& f = en.schedules();
  std::vector<std::uint16_t> todo;
  for (auto pos = f.First(); pos != f.End(); ++pos)
    if (!pos->deleted) todo.push_back(pos->entry_no);
  for (auto no : todo) {
    CTvssScheduleEntry e;
    tvfindex rec;
    bool read = true;
    try {
      f.Read(no, e, rec);
    } catch (const tvexception&) {
      read = false;
    }
    if (read && !MayTouch(s, e)) continue;  // a plain user clears only that user's entries
    if (read) AuditRules(audits, e, no, "スケジュールジョブ全削除");
    std::uint32_t rc = DeleteOrReserve(en, no, now);
    if (rc != 0 && rc != 2) return std::int32_t(rc);
  }
  return 0;
}

// Copies the schedule file as last committed to ".old" beside it. The
// copy holds every user's commands as the data file does: it is the
// administrators' file too, never another file reached through a link.
bool KeepOldCopy(ScheduleEngine& en) {
  const std::string path = en.schedules().path();
  FILE* src = std::fopen(path.c_str(), "rbe");
  platform::UniqueFd out(platform::OpenAdminFile(path + ".old", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC));
  FILE* dst = out.ok() ? ::fdopen(out.get(), "wb") : nullptr;
  if (dst != nullptr) (void)out.release();
  bool ok = src && dst;
  char buf[65536];
  std::size_t k;
  while (ok && (k = std::fread(buf, 1, sizeof buf, src)) > 0) ok = std::fwrite(buf, 1, k, dst) == k;
  if (src) std::fclose(src);
  if (dst) ok = std::fclose(dst) == 0 && ok;
  return ok;
}

// 2000 registers the entries of the body; entries stored before an error
// stay, and the request's changes are committed together once. 2008 (the
// whole set replaced) deletes every entry the session may touch and
// registers the body's entries in one commit: any error leaves the old set
// as it was.
int EntryRegister(ScheduleEngine& en, TvssSession& s, bool replace_all) {
  const std::int32_t reply_id = replace_all ? TVSS_RECID_ENTRY_REPLACE + 1 : TVSS_RECID_ENTRY_REGISTER + 1;
  std::uint16_t n;
  if (!ReadNumber(en, s, "NUMENTRY", &n)) return kBroken;
  en.trace().Trace(5, "要求受信[NUMENTRY=%d]\r\n", n);
  Reply r{reply_id};
  if (n == 0 && !replace_all) return Send(s, en, {reply_id, 2});
  std::vector<std::vector<std::uint8_t>> bodies;
  // A registration stores the entries before a bad entry size and answers
  // its error; a replacement of the whole set stores nothing then.
  std::int32_t read_error = 0;
  if (!ReadEntryBodies(en, s, n, &bodies, &read_error, !replace_all)) return kBroken;
  if (replace_all) r.error = read_error;
  std::vector<std::uint16_t> numbers(n, 0);
  tvtime now = s.received.IsZero() ? en.Now() : s.received;
  std::vector<AuditLine> audits;
  {
    std::lock_guard lock(en.data_mutex());
    auto& f = en.schedules();
    if (!f.IsOpen() && (!bodies.empty() || replace_all)) r.error = 15;
    bool changed = false;
    if (replace_all && r.error == 0) {
      if (!KeepOldCopy(en)) r.error = 14;
      else r.error = DeleteAll(en, s, now, &audits);
      changed = true;
    }
    for (std::size_t i = 0; i < bodies.size() && r.error == 0; ++i) {
      r.error = StoreEntry(en, s, bodies[i], i + 1 == n, now, &numbers[i], &audits);
      changed = changed || numbers[i] != 0;
    }
    if (r.error == 0) r.error = read_error;
    if (r.error == 14) {
      audits.clear();  // the changes were dropped with the failure
    } else if (replace_all && r.error != 0 && changed) {
      // The whole set or nothing: the old one stays.
      f.DiscardChanges();
      audits.clear();
    } else if (changed) {
      try {
        CommitSchedules(en);
      } catch (const tvexception& ex) {
        en.trace().Trace(3, "コミット失敗(%08x)\r\n", ex.code);
        en.reporter().ErrorReport(ex.code);
        r.error = 14;
        audits.clear();  // nothing of it was saved
      }
    }
  }
  for (const auto& a : audits) Audit(s, a.target, a.action, a.detail);
  if (r.error == 0) {
    Put16(r.body, n);
    for (auto no : numbers) Put16(r.body, no);
  }
  if (!audits.empty()) en.RequestPass();
  return Send(s, en, r);
}

int EntryDelete(ScheduleEngine& en, TvssSession& s) {
  std::uint16_t no;
  if (!ReadNumber(en, s, "ENTRYNO", &no)) return kBroken;
  Reply r{2003};
  CTvssScheduleEntry e;
  bool read = false;
  {
    std::lock_guard lock(en.data_mutex());
    tvfindex rec;
    try {
      en.schedules().Read(no, e, rec);
      read = true;
    } catch (const tvexception&) {
    }
    if (read && !MayTouch(s, e)) {
      r.error = 15;
    } else {
      std::uint32_t rc = DeleteOrReserve(en, no, s.received.IsZero() ? en.Now() : s.received);
      r.error = rc == 2 ? 0 : std::int32_t(rc);
      if (rc == 0) {
        try {
          CommitSchedules(en);
        } catch (const tvexception& ex) {
          en.reporter().ErrorReport(ex.code);
          r.error = 14;
        }
      } else if (rc == 14) {
        en.schedules().DiscardChanges();
      }
    }
  }
  if (r.error == 0 && read) {
    std::vector<AuditLine> lines;
    AuditRules(&lines, e, no, "スケジュールジョブ削除");
    for (const auto& a : lines) Audit(s, a.target, a.action, a.detail);
  }
  return Send(s, en, r);
}

int EntryGet(ScheduleEngine& en, TvssSession& s) {
  std::uint16_t no;
  if (!ReadNumber(en, s, "ENTRYNO", &no)) return kBroken;
  Reply r{2005};
  {
    std::lock_guard lock(en.data_mutex());
    auto& f = en.schedules();
    if (!f.IsOpen()) {
      r = Reply(2004, 15);
    } else if (no != 0) {
      CTvssScheduleEntry e;
      tvfindex rec;
      try {
        f.Read(no, e, rec);
        r.body = EncodeEntry(e, rec.deleted != 0);
        r.body.push_back(0), r.body.push_back(0);
      } catch (const tvexception& ex) {
        r.error = ex.code == platform::STG_E_INSUFFICIENTMEMORY ? 8 : 15;
      }
    } else if (f.IndexEmpty()) {
      r.error = 2;
    } else {
      // The list is built under the mutex and sent after it is released.
      Put16(r.body, std::uint16_t(f.IndexCount()));
      for (auto pos = f.First(); pos != f.End(); ++pos) {
        CTvssScheduleEntry e;
        tvfindex rec;
        try {
          f.ReadAt(e, rec, pos);
          auto b = EncodeEntry(e, rec.deleted != 0);
          r.after.insert(r.after.end(), b.begin(), b.end());
        } catch (const tvexception&) {
          Put16(r.after, 0);
        }
      }
    }
  }
  return Send(s, en, r);
}

int EntryNewStart(ScheduleEngine& en, TvssSession& s) {
  Reply r{2007};
  std::vector<AuditLine> audits;
  {
    std::lock_guard lock(en.data_mutex());
    auto& f = en.schedules();
    if (!f.IsOpen()) r.error = 15;
    // The copy is the file as last committed, which is what the disk holds.
    else if (!KeepOldCopy(en)) r.error = 14;
    tvtime now = s.received.IsZero() ? en.Now() : s.received;
    if (r.error == 0) r.error = DeleteAll(en, s, now, &audits);
    if (r.error == 0) {
      try {
        CommitSchedules(en);
      } catch (const tvexception& ex) {
        en.reporter().ErrorReport(ex.code);
        r.error = 14;
      }
    } else if (f.IsOpen()) {
      f.DiscardChanges();
    }
    if (r.error != 0) audits.clear();
  }
  for (const auto& a : audits) Audit(s, a.target, a.action, a.detail);
  return Send(s, en, r);
}

// ---- 2100, 2104 ------------------------------------------------------------------------

std::uint32_t RunType(std::uint32_t f) {
  if (f & kRunOnRestDay) return 5;
  if (f & kRunShiftPrev) return 4;
  if (f & kRunShiftNext) return 3;
  if (f & kRunNow) return 2;
  if (f & kRunMoved) return 1;
  return 0;
}

// The trace of one item of a day list (level 7, a block of labelled lines).
void TraceDayItem(ScheduleEngine& en, const TVSS_DAYITEM2& it, bool long_items) {
  const std::uint32_t t = it.item.time;
  const unsigned entry = unsigned(it.item.entry_no), rule = unsigned(it.item.rule_no),
                 type = unsigned(it.item.type_status >> 16), status = unsigned(it.item.type_status & 0xFFFF);
  if (!long_items) {
    en.trace().Trace(7,
                     "投入済み/積み残しエントリ\nENTRY NO       : %u\nSCH NO         : %u\nTYPE           : %u\n"
                     "STATUS         : %u\nTIME           : %02u:%02u:%02u\r\n",
                     entry, rule, type, status, (t >> 16) & 0xFF, (t >> 8) & 0xFF, t & 0xFF);
    return;
  }
  std::string freq;
  if ((it.rule_flags & (kRuleRepeatCount | kRuleRepeatEnd)) == 0) freq = "[時間周期なし]";
  if (it.rule_flags & kRuleRepeatCount) freq += "[回数による時間周期]";
  if (it.rule_flags & kRuleRepeatEnd) freq += "[終了時刻による時間周期]";
  if (it.rule_flags & kRuleWatchAll) freq += "[周期ジョブを全て監視する]";
  char end[32];
  if (it.rule_flags & kRuleRepeatEnd)
    std::snprintf(end, sizeof end, "%02u:%02u:%02u まで", (it.repeat >> 16) & 0xFF, (it.repeat >> 8) & 0xFF,
                  it.repeat & 0xFF);
  else std::snprintf(end, sizeof end, "%u 回", unsigned(it.repeat));
  // The format holds the block's lines; the arguments are numbers and the
  // service's own texts.
  en.trace().Trace(7,
                   "投入済み/積み残しエントリ\nENTRY NO       : %u\nSCH NO         : %u\nTYPE           : %u\n"
                   "STATUS         : %u\nTIME           : %02u:%02u:%02u\nFREQ           : %s\n"
                   "FREQ INTERVAL  : %u (sec)\nFREQ END       : %s\r\n",
                   entry, rule, type, status, (t >> 16) & 0xFF, (t >> 8) & 0xFF, t & 0xFF, freq.c_str(),
                   unsigned(it.interval), end);
}

int DayList(ScheduleEngine& en, TvssSession& s, bool long_items) {
  std::uint8_t b[4];
  if (!ReadField(en, s, "DATE", b, 4)) return kBroken;
  std::uint32_t date;
  std::memcpy(&date, b, 4);
  std::int32_t own = long_items ? 2104 : 2100;
  Reply r{own + 1};
  tvtime day(int(date >> 16), int((date >> 8) & 0xFF), int(date & 0xFF), 0, 0, 0);
  tvtime now = s.received.IsZero() ? en.Now() : s.received;
  int cmp = day.CompareDate(now);
  tvtime start = cmp == 0 ? now : day;
  if (cmp > 0) start.AddSeconds(-1);  // a run at 00:00:00 is included
  tvtime end = day;
  end.AddDays(1);
  std::uint32_t items = 0, limit = en.settings().max_sch_entries;
  std::vector<std::uint8_t> list;
  {
    std::lock_guard lock(en.data_mutex());
    auto& f = en.schedules();
    if (!f.IsOpen()) return Send(s, en, {own, 15});
    for (auto pos = f.First(); pos != f.End() && items < limit; ++pos) {
      CTvssScheduleEntry e;
      tvfindex rec;
      try {
        f.ReadAt(e, rec, pos);
        en.LoadCalendars(e);
      } catch (const tvexception&) {
        r.error = 15;
        break;
      }
      if (cmp >= 0 && !e.deletion_reserved) {
        for (std::uint32_t n = 1; n <= e.rules.size(); ++n) {
          tvtime from = start;
          for (int guard = 0; guard < 2000; ++guard) {
            CTvssSchedulePoint run;
            if (!e.FindCandidate(from, n, tvtime(), run) || !(run.RunTime() < end)) break;
            std::uint32_t rc = e.AddRun(run);
            if (rc != 0 && rc != 0xE0020001) break;
            tvtime next = run.RunTime();
            if (long_items && rc == 0xE0020001) next.AddMinutes(1);
            if (!(next > from)) break;  // the computation always moves on
            from = next;
          }
        }
      }
      for (const auto& run : e.runs) {
        if (items >= limit) break;
        if (run.RunTime().CompareDate(day) != 0 || (run.flags & kRunCancelled)) continue;
        TVSS_DAYITEM2 it{};
        it.item.entry_no = e.number_;
        it.item.rule_no = run.source_rule;
        std::uint32_t status = (run.flags & kRunFailed) ? 2 : (run.flags & kRunSubmitted) ? 1 : 0;
        it.item.type_status = (RunType(run.flags) << 16) | status;
        it.item.time = run.RunTime().TimeWord();
        it.rule_flags = run.rule.flags & 0x3300;
        it.interval = run.rule.repeat_interval;
        it.repeat = run.rule.repeat_word;
        const auto* p = reinterpret_cast<const std::uint8_t*>(&it);
        list.insert(list.end(), p, p + (long_items ? sizeof it : sizeof it.item));
        ++items;
        TraceDayItem(en, it, long_items);
      }
    }
  }
  if (items == 0) r.error = 2;
  if (r.error == 0) {
    Put16(r.body, std::uint16_t(items));
    r.body.insert(r.body.end(), list.begin(), list.end());
  }
  return Send(s, en, r);
}

// ---- 3000, 3002, 3004 ------------------------------------------------------------------

int Point(ScheduleEngine& en, TvssSession& s, std::int32_t id) {
  std::size_t size = id == 3000 ? kTvssPointChangeSize : id == 3002 ? kTvssPointRunNowSize : sizeof(TVSS_POINTREQ);
  std::uint8_t body[64] = {};
  if (!ReadField(en, s, "POINTREQ", body, size)) return kBroken;
  TVSS_POINTREQ req;
  std::memcpy(&req, body, sizeof req);
  TVSS_SCHRULE wire{};
  if (id != 3004) std::memcpy(&wire, body + sizeof req, sizeof wire);
  bool check = id == 3000 && body[42] == 1;
  tvtime now = s.received.IsZero() ? en.Now() : s.received;
  tvtime src;
  src.SetDateWord(req.date);
  src.SetTime(int((req.time >> 16) & 0xFF), int((req.time >> 8) & 0xFF), 0);
  src.ComputeWeekday();
  Reply r{id + 1};
  int outcome = 0;
  std::string target, detail;
  const char* action = id == 3000   ? "スケジュールジョブ日時変更"
                       : id == 3002 ? "スケジュールジョブ即時実行"
                                    : "スケジュールジョブ取り消し";
  {
    std::lock_guard lock(en.data_mutex());
    auto& f = en.schedules();
    CTvssScheduleEntry e;
    tvfindex rec;
    CTvssSchedule rule = DecodeRule(wire, req.rule_no);
    rule.flags &= ~kRuleWeekday;
    rule.time_type = tvtime();
    tvtime dest = rule.exec_time;
    dest.ComputeWeekday();
    rule.exec_time = dest;
    bool read = false;
    try {
      f.Read(req.entry_no, e, rec);
      en.LoadCalendars(e);
      read = true;
    } catch (const tvexception&) {
    }
    if (id == 3004 && src < now) r.error = 6;
    else if (id == 3000 && dest <= now) r.error = 6;
    else if (id == 3000 && check && en.settings().check_klv && en.power().IsInStopPeriod(dest)) r.error = 13;
    else if (!read) r.error = 15;
    else if (!MayTouch(s, e)) r.error = 15;
    else if (id == 3000 && e.IsRestDay(dest)) r.error = 10;
    if (r.error == 0) {
      e.max_same_time = en.settings().max_same_time;
      auto svc = en.services();
      std::uint32_t rc;
      if (id == 3000) rc = e.ChangeRun(now, src, req.rule_no, rule, check);
      else if (id == 3004) rc = e.CancelRun(now, src, req.rule_no);
      else {
        rule.exec_time = now;
        rc = e.RunNow(now, src, req.rule_no, rule, &outcome, en.settings().alert_type & 1, en.settings().alert_type & 2,
                      svc);
      }
      r.error = std::int32_t(rc);
      bool store = rc == 0 || (rc == 9 && id != 3004);
      if (!store) {
        en.trace().Trace(3,
                         id == 3000   ? "日時変更失敗(%d)\r\n"
                         : id == 3002 ? "即時実行失敗(%d)\r\n"
                                      : "取り消し失敗(%d)\r\n",
                         int(rc));
      } else {
        if (const CTvssSchedule* R = e.Rule(req.rule_no)) {
          tvtime to = id == 3000 ? dest : now;
          char d[512];
          std::snprintf(d, sizeof d, "%d %u (%s) (%04d/%02d/%02d %02d:%02d) (%04d/%02d/%02d %02d:%02d)", req.entry_no,
                        req.rule_no, RuleText(*R).c_str(), src.year_, src.month_, src.day_, src.hour_, src.minute_,
                        to.year_, to.month_, to.day_, to.hour_, to.minute_);
          target = e.path;
          detail = d;
        }
        if (!e.deletion_reserved) {
          tvtime next = now;
          e.NextRunTime(next);
          rec.next_date = next.DateWord();
          rec.next_time = next.TimeWord(false);
        }
        try {
          f.Write(req.entry_no, e, rec);
          CommitSchedules(en);
        } catch (const tvexception& ex) {
          en.reporter().ErrorReport(ex.code);
          f.DiscardChanges();
          r.error = 14;
          detail.clear();
        }
      }
    }
  }
  if (!detail.empty() && (r.error == 0 || (r.error == 9 && id != 3004))) Audit(s, target, action, detail);
  if (id == 3002 && (r.error == 0 || r.error == 9)) {
    Put16(r.body, std::uint16_t(outcome));
    Put32(r.body, now.TimeWord());
  }
  return Send(s, en, r);
}

// ---- 4000, 4002, 4004 ------------------------------------------------------------------

int CalendarRegister(ScheduleEngine& en, TvssSession& s) {
  std::uint16_t n;
  if (!ReadNumber(en, s, "NUMENTRY", &n)) return kBroken;
  Reply r{4001};
  std::vector<std::vector<std::uint8_t>> bodies;
  std::size_t total = 0;
  // The calendars before a bad size are still stored; the request then
  // answers the size's error.
  std::int32_t read_error = 0;
  for (std::uint16_t i = 0; i < n && read_error == 0; ++i) {
    std::uint16_t size;
    if (!ReadNumber(en, s, "CALSIZE", &size)) return kBroken;
    if (size < kTvssMinCalendarSize || (size - kTvssMinCalendarSize) % 12 != 0) {
      read_error = 1;
      break;
    }
    total += size;
    if (total > kMaxBody) {
      read_error = 8;
      break;
    }
    bodies.emplace_back(size);
    if (!ReadField(en, s, "CALENDAR", bodies.back().data(), size)) return kBroken;
  }
  if (read_error != 0 && !s.DrainData()) return kBroken;
  std::vector<std::uint16_t> numbers(n, 0);
  std::vector<std::pair<std::string, std::string>> audits;
  std::vector<const char*> actions;
  bool last_was_change = false;
  {
    std::lock_guard lock(en.data_mutex());
    auto& f = en.calendars();
    for (std::size_t i = 0; i < bodies.size() && r.error == 0; ++i) {
      CTvssCalendar c;
      if (DecodeCalendar(bodies[i].data(), bodies[i].size(), en.settings().max_holidays, &c) == 0) {
        r.error = 8;
        break;
      }
      bool change = c.number_ != 0 && f.Contains(c.number_);
      if (c.number_ == 0) {
        for (auto pos = f.First(); pos != f.End() && r.error == 0; ++pos) {
          CTvssCalendar o;
          tvfindex rec;
          try {
            f.ReadAt(o, rec, pos);
          } catch (const tvexception&) {
            continue;
          }
          if (o.name == c.name) {
            en.trace().Trace(3, "同名のカレンダがある[NAME=%s]\r\n", c.name.c_str());
            r.error = 14;
          }
        }
        if (r.error) break;
      }
      if (!change && f.CountEntries() >= en.settings().max_cal_entries) {
        r.error = 5;
        break;
      }
      CTvssCalendar old;
      if (change) {
        tvfindex rec;
        try {
          f.Read(c.number_, old, rec);
        } catch (const tvexception&) {
          old.Clear();
        }
      }
      try {
        std::uint16_t no = change ? c.number_ : f.NewEntryNumber();
        c.number_ = no;
        f.Write(no, c, tvfindex{});
        CommitCalendars(en);
        numbers[i] = no;
        last_was_change = change;
        char d[256];
        if (!change) {
          std::snprintf(d, sizeof d, "%d", no);
          audits.push_back({c.name, d}), actions.push_back("カレンダー登録");
        } else {
          auto yn = [](bool v) { return v ? "する" : "しない"; };
          if ((old.flags ^ c.flags) & kCalNationalRest) {
            std::snprintf(d, sizeof d, "%d 祝日を休止日(%s⇒%s)", no, yn(old.flags & 1), yn(c.flags & 1));
            audits.push_back({c.name, d}), actions.push_back("カレンダー変更");
          }
          if ((old.flags ^ c.flags) & kCalSubstituteRest) {
            std::snprintf(d, sizeof d, "%d 休日振替を休止日(%s⇒%s)", no, yn(old.flags & 2), yn(c.flags & 2));
            audits.push_back({c.name, d}), actions.push_back("カレンダー変更");
          }
          std::vector<bool> used(c.rules.size(), false);
          for (const auto& h : old.rules) {
            if (h.flags & kHolNational) continue;
            bool found = false;
            for (std::size_t k = 0; k < c.rules.size() && !found; ++k)
              if (!used[k] && static_cast<const STvssHoliday&>(c.rules[k]) == h) used[k] = found = true;
            if (!found) {
              std::snprintf(d, sizeof d, "%d 休止日削除(%s)", no, HolidayText(h).c_str());
              audits.push_back({c.name, d}), actions.push_back("カレンダー変更");
            }
          }
          for (std::size_t k = 0; k < c.rules.size(); ++k)
            if (!used[k] && !(c.rules[k].flags & kHolNational)) {
              std::snprintf(d, sizeof d, "%d 休止日登録(%s)", no, HolidayText(c.rules[k]).c_str());
              audits.push_back({c.name, d}), actions.push_back("カレンダー変更");
            }
        }
      } catch (const tvexception& ex) {
        en.reporter().ErrorReport(ex.code);
        Discard(f);  // a calendar written but not committed goes too
        r.error = 14;
      }
    }
    if (r.error == 0) r.error = read_error;
  }
  for (std::size_t k = 0; k < audits.size(); ++k) Audit(s, audits[k].first, actions[k], audits[k].second);
  if (r.error == 0) {
    Put16(r.body, n);
    for (auto no : numbers) Put16(r.body, no);
  }
  int rc = Send(s, en, r);
  if (last_was_change) en.RequestPass();
  return rc;
}

int CalendarGet(ScheduleEngine& en, TvssSession& s) {
  std::uint16_t no;
  if (!ReadNumber(en, s, "ENTRYNO", &no)) return kBroken;
  Reply r{4003};
  {
    std::lock_guard lock(en.data_mutex());
    auto& f = en.calendars();
    if (!f.IsOpen()) r.error = 15;
    else if (no != 0) {
      CTvssCalendar c;
      tvfindex rec;
      try {
        f.Read(no, c, rec);
        r.body = EncodeCalendar(c);
        r.body.push_back(0), r.body.push_back(0);
      } catch (const tvexception&) {
        r.error = 15;
      }
    } else if (f.IndexEmpty()) {
      r.error = 2;
    } else {
      Put16(r.body, std::uint16_t(f.IndexCount()));
      for (auto pos = f.First(); pos != f.End(); ++pos) {
        CTvssCalendar c;
        tvfindex rec;
        try {
          f.ReadAt(c, rec, pos);
          auto b = EncodeCalendar(c);
          r.after.insert(r.after.end(), b.begin(), b.end());
        } catch (const tvexception&) {
          Put16(r.after, 0);
        }
      }
    }
  }
  return Send(s, en, r);
}

int CalendarDelete(ScheduleEngine& en, TvssSession& s) {
  std::uint16_t no;
  if (!ReadNumber(en, s, "ENTRYNO", &no)) return kBroken;
  Reply r{4005};
  CTvssCalendar c;
  bool read = false, deleted = false;
  {
    std::lock_guard lock(en.data_mutex());
    auto& cal = en.calendars();
    auto& sch = en.schedules();
    tvfindex rec;
    try {
      cal.Read(no, c, rec);
      read = true;
    } catch (const tvexception&) {
    }
    for (auto pos = sch.First(); pos != sch.End() && r.error == 0; ++pos) {
      if (pos->deleted) continue;
      CTvssScheduleEntry e;
      tvfindex er;
      try {
        sch.ReadAt(e, er, pos);
      } catch (const tvexception&) {
        continue;
      }
      if (e.calendars.size() == 1 && e.calendars[0] == no) r.error = 18;
    }
    if (r.error == 0) {
      try {
        cal.DeleteEntry(no);
        CommitCalendars(en);
        deleted = true;
      } catch (const tvexception& ex) {
        en.reporter().ErrorReport(ex.code);
        Discard(cal);
        r.error = 14;
      }
    }
    if (deleted) {
      try {
        for (auto pos = sch.First(); pos != sch.End(); ++pos) {
          if (pos->deleted) continue;
          CTvssScheduleEntry e;
          tvfindex er;
          sch.ReadAt(e, er, pos);
          tvarray<std::uint16_t> kept;
          for (auto k : e.calendars)
            if (k != no) kept.push_back(k);
          if (kept.size() != e.calendars.size()) {
            e.calendars = kept;
            sch.Write(er.entry_no, e, er);
          }
        }
        CommitSchedules(en);
      } catch (const tvexception& ex) {
        en.reporter().ErrorReport(ex.code);
        sch.DiscardChanges();
      }
    }
  }
  if (deleted && read) Audit(s, c.name, "カレンダー削除", std::to_string(no));
  int rc = Send(s, en, r);
  if (deleted) en.RequestPass();
  return rc;
}

}  // namespace

void SetAuditWriter(AuditWriteFn fn) { g_audit = fn; }

int Dispatch(ScheduleEngine& en, TvssSession& s) {
  en.WaitFilesSettled();
  switch (s.record_id) {
    case TVSS_RECID_SAVEPERIOD_SET: return SavePeriodSet(en, s);
    case TVSS_RECID_SAVEPERIOD_GET: {
      Reply r{1003};
      Put16(r.body, en.settings().save_period);
      return Send(s, en, r);
    }
    case TVSS_RECID_EVLOGNOTIFY_SET: return NotifySet(en, s);
    case TVSS_RECID_EVLOGNOTIFY_GET: {
      Reply r{1103};
      Put32(r.body, en.settings().alert_type);
      Put32(r.body, en.settings().check_time);
      return Send(s, en, r);
    }
    case TVSS_RECID_ENTRY_REGISTER: return EntryRegister(en, s, false);
    case TVSS_RECID_ENTRY_REPLACE: return EntryRegister(en, s, true);
    case TVSS_RECID_ENTRY_DELETE: return EntryDelete(en, s);
    case TVSS_RECID_ENTRY_GET: return EntryGet(en, s);
    case TVSS_RECID_ENTRY_NEWSTART: return EntryNewStart(en, s);
    case TVSS_RECID_DAYLIST_GET: return DayList(en, s, false);
    case TVSS_RECID_DAYLIST_GET2: return DayList(en, s, true);
    case TVSS_RECID_POINT_CHANGE:
    case TVSS_RECID_POINT_RUNNOW:
    case TVSS_RECID_POINT_CANCEL: return Point(en, s, s.record_id);
    case TVSS_RECID_CALENDAR_REGISTER: return CalendarRegister(en, s);
    case TVSS_RECID_CALENDAR_GET: return CalendarGet(en, s);
    case TVSS_RECID_CALENDAR_DELETE: return CalendarDelete(en, s);
    case TVSS_RECID_POWERCHECK_SET: return PowerCheckSet(en, s);
    case TVSS_RECID_POWERCHECK_GET: {
      Reply r{11003};
      Put16(r.body, en.settings().check_klv);
      return Send(s, en, r);
    }
    default: return 1;
  }
}

}  // namespace tvss
