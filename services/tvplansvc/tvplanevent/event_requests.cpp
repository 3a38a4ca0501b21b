// The event-start records of the schedule pipe. Each handler reads its
// body, works on the data file under the file lock, and answers once.
// A plain user acts on the entries that user registered only; the service
// account on every entry. The job of an entry runs as its registrar.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "libs/plancommon/file_copy.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "platform/error/error.h"
#include "services/tvplansvc/tvplanevent/event_engine.h"

namespace tvss {
namespace {

// Returned when the pipe itself failed while receiving or sending. Errors of a request travel
// inside the reply instead, and the handler then returns 0.
constexpr int kBroken = 16;
// The smallest entry ParseEntry can read: 18 bytes up to the end date, 8 for flags, timeout and
// start type, and six empty strings of one zero byte each, 18 + 8 + 6 = 32.
constexpr std::size_t kMinEntry = 32;
// Counts the two-byte entry number too, which leaves at most 146 bytes for the message.
constexpr std::int32_t kMaxRunNowBody = 148;

// A null writer turns the operation log off, because Audit tests the pointer before calling it.
EventAuditFn g_audit = &TvAuditWrite;

using Bytes = std::vector<std::uint8_t>;

// Low byte first, and bits above the sixteenth are dropped: 0x12345 goes out as 45 23.
void Put16(Bytes& b, std::uint32_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); }
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void PutStr(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// An identifier takes a fixed slot of five bytes: up to four characters, the rest zero. "EV1"
// becomes E V 1 0 0, and the fifth byte stays zero even for four characters, as Parser::Id
// expects.
void PutId(Bytes& b, const std::string& id) {
  char slot[5] = {};
  std::memcpy(slot, id.data(), std::min<std::size_t>(4, id.size()));
  b.insert(b.end(), slot, slot + 5);
}

bool Read16(TvssSession& s, std::uint16_t* v) {
  std::uint8_t b[2];
  if (!s.ReceiveData(b, 2)) return false;
  *v = std::uint16_t(b[0] | (b[1] << 8));
  return true;
}

// The result tells only whether the pipe took the reply. A refused request is still a reply sent,
// so it also gives 0; its code goes in the error argument.
int Send(EventEngine& en, TvssSession& s, std::int32_t id, std::int32_t error, const Bytes& body = {}) {
  if (!s.SendRecord(id, std::int32_t(body.size()), error, body.empty() ? nullptr : body.data())) {
    en.trace().Trace(3, "応答送信失敗\r\n");
    return kBroken;
  }
  return 0;
}

// The writer's result is dropped on purpose: the request's answer does not depend on whether its
// log line was written.
void Audit(const TvssSession& s, const std::string& target, const char* action, const std::string& detail) {
  if (g_audit) (void)g_audit(s.user.c_str(), target.c_str(), action, detail.c_str());
}

// Compares with the registrar stored in the entry, so it can be asked only after the entry has
// been read, and under the same lock as the change that follows.
bool MayTouch(const TvssSession& s, const CTvssEventEntry& e) { return s.service_account || e.user == s.user; }

std::string Joined(const tvarray<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : "-") + id;
  return out;
}
// Shows the first ten names at most, the same limit ReplyForm puts on the names it sends.
std::string JoinedNames(const tvlist<std::string>& names) {
  std::string out;
  int k = 0;
  for (const auto& n : names)
    if (k++ < 10) out += (out.empty() ? "" : "-") + n;
  return out;
}

// Reads a request entry; false when it runs past its size.
struct Parser {
  // Points into the caller's bytes without owning them; the body must outlive the parser.
  const std::uint8_t* p;
  // at never passes n, so n - at is the number of bytes left and cannot wrap round.
  std::size_t n, at = 0;
  // Once false it stays false: each later read gives 0 or an empty string and moves nothing. A
  // caller can therefore read a whole entry in sequence and test ok once at the end.
  bool ok = true;
  std::uint32_t U(int bytes) {
    if (!ok || n - at < std::size_t(bytes)) return ok = false, 0;
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t(p[at + i]) << (8 * i);
    at += bytes;
    return v;
  }
  std::string Str() {
    if (!ok) return {};
    const void* end = std::memchr(p + at, 0, n - at);
    // A string must have its closing zero inside the entry; one that runs to the end without it
    // fails the whole entry rather than being taken as cut.
    if (end == nullptr) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(p + at), static_cast<const std::uint8_t*>(end) - (p + at));
    at += s.size() + 1;
    return s;
  }
  std::string Id() {
    if (!ok || n - at < 5) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(p + at), strnlen(reinterpret_cast<const char*>(p + at), 4));
    at += 5;
    return s;
  }
};

// The order of the reads is the layout of the record: both counts stand at the front, while the
// lists they count come later. The user and computer are not part of the record; Register fills
// them in. The last-run fields stay as Clear leaves them, so a changed entry starts with an empty
// history.
bool ParseEntry(const Bytes& b, const EventSettings& cfg, CTvssEventEntry* e) {
  Parser r{b.data(), b.size()};
  e->Clear();
  e->number_ = std::uint16_t(r.U(2));
  std::uint32_t ne = r.U(2), nx = r.U(2);
  e->status = r.U(4);
  std::uint32_t begin = r.U(4), end = r.U(4);
  e->begin = tvtime();
  e->end = tvtime();
  // A zero date word means no limit on that side, and the tvtime then stays zero.
  if (begin != 0) {
    e->begin.SetDateWord(begin);
    e->begin.ComputeWeekday();
  }
  if (end != 0) {
    e->end.SetDateWord(end);
    // The end date is inclusive. An entry ending on 2026/12/15 gets 23:59:59 of that day, so an
    // event at 10:00 on the 15th still starts it.
    e->end.SetTime(23, 59, 59);
    e->end.ComputeWeekday();
  }
  for (std::uint32_t i = 0; i < ne; ++i) {
    std::string id = r.Id();
    // Slots over the limit are read all the same, or the flags would be taken from the wrong
    // place. With seven slots and a limit of five, the last two are consumed and dropped. The
    // limit counts slots, so an empty one among the first five uses up a place.
    if (i < cfg.max_ids && !id.empty()) e->ids.push_back(id);
  }
  e->flags = r.U(4);
  e->timeout = r.U(2);
  e->exec_type = std::uint16_t(r.U(2));
  e->title = r.Str();
  e->path = r.Str();
  e->parameters = r.Str();
  e->directory = r.Str();
  e->queue = r.Str();
  e->output_file = r.Str();
  for (std::uint32_t i = 0; i < nx; ++i) {
    std::string name = r.Str();
    // Without the test of ok, a list that breaks off would add an empty name for each one missing.
    if (i < cfg.max_names && r.ok) e->exclusive.Append(name);
  }
  return r.ok;
}

// Close to the layout ParseEntry reads, with the last run's date, time, identifier and message put
// in before the identifiers. A reader of the reply relies on this order, so a field moved here
// must move there as well.
Bytes ReplyForm(const CTvssEventEntry& e) {
  Bytes b;
  Put16(b, 0);  // size, set below
  // The limit of ten covers both lists together, the entry's own names first: seven own and five
  // adjusted names give all seven and the first three adjusted ones.
  std::size_t names = std::min<std::size_t>(10, e.exclusive.size() + e.adj_exclusive.size());
  Put16(b, e.number_);
  Put16(b, std::uint32_t(e.ids.size()));
  Put16(b, std::uint32_t(names));
  Put32(b, e.status);
  Put32(b, e.begin.IsZero() ? 0 : e.begin.DateWord());
  Put32(b, e.end.IsZero() ? 0 : e.end.DateWord());
  Put32(b, e.last_run.IsZero() ? 0 : e.last_run.DateWord());
  Put32(b, e.last_run.IsZero() ? 0 : e.last_run.TimeWord());
  PutId(b, e.last_id);
  PutStr(b, e.last_message);
  for (const auto& id : e.ids) PutId(b, id);
  Put32(b, e.flags);
  Put16(b, e.timeout);
  Put16(b, e.exec_type);
  for (const std::string* t : {&e.title, &e.path, &e.parameters, &e.directory, &e.queue, &e.output_file}) PutStr(b, *t);
  // k runs on across both lists, so the names written are as many as the count put at the front.
  std::size_t k = 0;
  for (const auto* list : {&e.exclusive, &e.adj_exclusive})
    for (const auto& n : *list)
      if (k++ < names) PutStr(b, n);
  // The size leaves out its own two bytes: a buffer of 102 bytes carries 100, stored as 64 00.
  std::size_t size = b.size() - 2;
  b[0] = std::uint8_t(size), b[1] = std::uint8_t(size >> 8);
  return b;
}

// ---- the operation-log texts of a change ------------------------------------------

const char* kPriority[] = {"REALTIME", "HIGH", "NORMAL", "IDLE"};
// Indexed by the start type, which a request can set to any 16-bit value; AuditChange shows values
// of 3 and more with the first text.
const char* kStart[] = {"「指定なし」", "「サービスアカウントで起動」", "「ログオンユーザアカウントで起動」"};

// Joins the watch flag, the file and the overwrite flag into one text, so a change of any of them
// while watching gives a single log item. With watching off on both sides the texts are equal and
// nothing is written.
std::string WatchText(const CTvssEventEntry& e) {
  if (!(e.flags & kJobWatchOutput)) return "しない";
  return "する " + (e.output_file.empty() ? std::string("自動") : e.output_file) +
         ((e.flags & kJobOverwrite) ? " 上書" : " 追加");
}
// Splits the value by 60: 125 is shown as 02:05, and 0 means no timeout.
std::string TimeoutText(std::uint32_t m) {
  if (m == 0) return "しない";
  char b[32];
  std::snprintf(b, sizeof b, "する %02u:%02u", m / 60, m % 60);
  return b;
}
std::string PeriodText(const CTvssEventEntry& e) {
  if (e.begin.IsZero() && e.end.IsZero()) return "しない";
  char b[64];
  std::snprintf(b, sizeof b, "する %04d/%02d/%02d-%04d/%02d/%02d", e.begin.year_, e.begin.month_, e.begin.day_,
                e.end.year_, e.end.month_, e.end.day_);
  return b;
}

// Compares the entry before and after a change and writes one log record for each item that
// differs, each under the new entry's path. The texts are compared rather than the fields, so a
// new item needs a text that shows its difference, or the forced form.
void AuditChange(const TvssSession& s, const CTvssEventEntry& o, const CTvssEventEntry& n) {
  const int no = n.number_;
  // Written when the texts differ, or (forced) when the values do.
  auto item = [&](const char* fmt, const std::string& a, const std::string& b, bool forced = false) {
    if (a == b && !forced) return;
    char d[1200];
    // Each format must take the number and then the two texts, in that order; longer results are
    // cut to the buffer.
    std::snprintf(d, sizeof d, fmt, no, a.c_str(), b.c_str());
    Audit(s, n.path, "イベント起動ジョブ変更", d);
  };
  item("%d 業務名(%s⇒%s)", o.title, n.title);
  item("%d ジョブ名(%s⇒%s)", o.path, n.path);
  item("%d パラメータ(%s⇒%s)", o.parameters, n.parameters);
  item("%d 実行ディレクトリ(%s⇒%s)", o.directory, n.directory);
  item("%d ジョブキュー名(%s⇒%s)", o.queue, n.queue);
  // The mask keeps the index inside the four names: flags ending in binary 10 give NORMAL.
  item("%d 優先順位(%s⇒%s)", kPriority[o.flags & 3], kPriority[n.flags & 3]);
  item("%d 標準出力の監視(%s⇒%s)", WatchText(o), WatchText(n));
  item("%d 実行経過時間タイムアウト(%s⇒%s)", TimeoutText(o.timeout), TimeoutText(n.timeout));
  item("%d ジョブ起動方式(%s⇒%s)", kStart[o.exec_type < 3 ? o.exec_type : 0],
       kStart[n.exec_type < 3 ? n.exec_type : 0]);
  item("%d イベントID(%s⇒%s)", Joined(o.ids), Joined(n.ids));
  // The status word and the period compare whole, though their texts show
  // only the enabled bit and the dates.
  if (o.status != n.status)
    item("%d イベント起動の有効(%s⇒%s)", o.IsEnabled() ? "する" : "しない", n.IsEnabled() ? "する" : "しない", true);
  if (o.begin != n.begin || o.end != n.end) item("%d 期間設定(%s⇒%s)", PeriodText(o), PeriodText(n), true);
  item("%d 排他業務(%s⇒%s)", JoinedNames(o.exclusive), JoinedNames(n.exclusive));
}

std::string IdDetail(int no, const CTvssEventEntry& e) {
  char d[256];
  std::snprintf(d, sizeof d, "%d イベントID(%s)", no, Joined(e.ids).c_str());
  return d;
}

// ---- the handlers -------------------------------------------------------------------

int Register(EventEngine& en, TvssSession& s) {
  // Entries are received, checked and saved one at a time, and the first error ends the loop.
  // Those saved before it stay saved and are logged, though the reply then holds only the error
  // and no numbers.
  en.trace().Trace(5, "要求受信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ登録]\r\n");
  std::uint16_t n;
  if (!Read16(s, &n)) return en.trace().Trace(3, "要求受信[NUMENTRY]失敗\r\n"), kBroken;
  en.trace().Trace(7, "要求受信[NUMENTRY=%d]\r\n", n);
  std::int32_t error = 0;
  Bytes reply;
  if (n == 0) {
    en.trace().Trace(5, "エントリが無い[NUMENTRY=%d]\r\n", n);
    error = 2;
  }
  // This count is sent only when error is 0, and then each of the n entries has added its number
  // behind it.
  Put16(reply, n);
  // Collected under the lock and written after it is released, so the operation log does not hold
  // up other users of the file.
  std::vector<std::pair<CTvssEventEntry, CTvssEventEntry>> audits;  // old, new
  std::vector<bool> changes;
  {
    // Held over the whole request, so its entries are numbered and saved with no other request in
    // between.
    std::lock_guard lock(en.file_mutex());
    auto& f = en.events();
    // Counted once and then kept by hand: a change takes one off and each save adds one.
    std::size_t stored = f.IsOpen() ? f.CountEntries() : 0;
    for (std::uint16_t i = 0; i < n && error == 0; ++i) {
      std::uint16_t size;
      if (!Read16(s, &size)) return en.trace().Trace(3, "要求受信[ENTRYSIZE]失敗\r\n"), kBroken;
      if (size < kMinEntry) {
        en.trace().Trace(3, "エントリサイズが不正[ENTRYSIZE=%d]\r\n", size);
        error = 1;
        break;
      }
      Bytes body(size);
      if (!s.ReceiveData(body.data(), size)) return kBroken;
      CTvssEventEntry e;
      if (!ParseEntry(body, en.settings(), &e)) {
        error = 1;
        break;
      }
      // The job runs as the connection's user, from the connection's computer.
      e.user = s.user;
      e.machine = s.computer;
      if (!f.IsOpen()) {
        error = 15;
        break;
      }
      CTvssEventEntry old;
      bool changed = false;
      if (e.number_ != 0) {
        tvfindex rec;
        try {
          f.Read(e.number_, old, rec);
          if (!MayTouch(s, old)) {
            en.trace().Trace(3, "他ユーザのエントリは変更できない[ENTRYNO=%d]\r\n", e.number_);
            error = 15;
            break;
          }
          changed = true;
        } catch (const tvexception& ex) {
          // A number that is not stored is no error: changed stays false and the entry is added
          // under a new number. Any other failure stops here, because the owner of the stored
          // entry could not be checked.
          if (ex.code != platform::STG_E_FILENOTFOUND) {
            en.trace().Trace(3, "変更前エントリ読込失敗(%08x)\r\n", ex.code);
            error = 15;
            break;
          }
        }
      }
      // A change adds no entry, so it is allowed even when the file is full.
      if (!changed && stored >= en.settings().max_entries) {
        en.trace().Trace(5, "エントリ数が上限に達した[NUMFENTRY=%zu]\r\n", stored);
        error = 5;
        break;
      }
      if (changed) {
        // The old entry goes only once the new one can take its place.
        std::uint32_t rc = en.DeleteEntry(e.number_);
        if (rc != 0) {
          error = std::int32_t(rc);
          break;
        }
        --stored;
        // An entry may name its own business as exclusive, and a rename must carry that name
        // along. The old entry is already deleted, so the scan counts only other bearers of the
        // old title. With none left, an entry renamed from A to B has A in its list replaced by B;
        // while another entry still bears A, the name stays.
        if (e.exclusive.Contains(old.title)) {
          int bearers = 0;
          for (auto pos = f.First(); pos != f.End(); ++pos) {
            CTvssEventEntry o;
            tvfindex r;
            f.ReadAt(o, r, pos);
            if (o.title == old.title) ++bearers;
          }
          if (bearers == 0) {
            e.exclusive.Remove(old.title);
            if (!e.exclusive.Contains(e.title)) e.exclusive.Append(e.title);
          }
        }
        en.trace().Trace(7, "変更モードでエントリ保存[ENTRYNO=%d]\r\n", e.number_);
      } else {
        e.number_ = f.NewEntryNumber();
        en.trace().Trace(7, "追加モードでエントリ保存[ENTRYNO=%d]\r\n", e.number_);
      }
      try {
        // Inside the try, so a tvexception from the adjustment is handled like a failed save.
        en.AlignExclusive(e);
        en.trace().Trace(7, "CONTENTS ... \r\n");
        // The level is tested first so that the dump text is not built when it would not be
        // traced.
        if (en.trace().level() >= 7) {
          std::istringstream lines(e.DumpText());
          for (std::string line; std::getline(lines, line);) en.trace().Trace(7, "%s\r\n", line.c_str());
        }
        en.trace().Trace(7, "エントリ保存\r\n");
        f.Write(e.number_, e, tvfindex{e.number_});
        // A refused commit is turned into an exception, so it takes the same path as a failed
        // write.
        if (!en.CommitAndBackup()) throw tvexception{platform::STG_E_CANTSAVE};
      } catch (const tvexception& ex) {
        en.trace().Trace(3, "エントリ保存失敗(%08x)\r\n", ex.code);
        en.reporter().ErrorReport(ex.code);
        // A change whose save failed puts the old entry back.
        if (changed) {
          try {
            // old is the full record as read, so its run history returns with it. The answer is 14
            // whatever comes of this second save.
            f.Write(old.number_, old, tvfindex{old.number_});
            en.CommitAndBackup();
          } catch (const tvexception&) {
          }
        }
        error = 14;
        break;
      }
      Put16(reply, e.number_);
      ++stored;
      // For an added entry old is still empty, and changes tells the two kinds apart.
      audits.emplace_back(old, e);
      changes.push_back(changed);
    }
  }
  for (std::size_t k = 0; k < audits.size(); ++k) {
    if (changes[k]) AuditChange(s, audits[k].first, audits[k].second);
    else
      Audit(s, audits[k].second.path, "イベント起動ジョブ登録", IdDetail(audits[k].second.number_, audits[k].second));
  }
  // The loop may have stopped in the middle of the body, so the rest is taken off the pipe before
  // the answer goes out.
  if (error != 0 && !s.DrainData()) return kBroken;
  en.trace().Trace(7, "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ登録, ERROR=%d, DATA]\r\n", error);
  return Send(en, s, 2201, error, error == 0 ? reply : Bytes{});
}

int Delete(EventEngine& en, TvssSession& s) {
  en.trace().Trace(5, "要求受信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ削除]\r\n");
  std::uint16_t no;
  if (!Read16(s, &no)) return en.trace().Trace(3, "要求受信[ENTRYNO]失敗\r\n"), kBroken;
  std::int32_t error = 0;
  CTvssEventEntry e;
  bool read = false;
  {
    std::lock_guard lock(en.file_mutex());
    tvfindex rec;
    try {
      en.events().Read(no, e, rec);
      read = true;
    } catch (const tvexception&) {
    }
    if (read && !MayTouch(s, e)) {
      error = 15;
    } else {
      std::uint32_t rc = en.DeleteEntry(no);
      // Code 2 is answered as 0: an entry that is already absent counts as deleted, so a repeated
      // request gets the same answer as the first.
      error = rc == 2 ? 0 : std::int32_t(rc);
    }
  }
  if (error == 0 && read) Audit(s, e.path, "イベント起動ジョブ削除", IdDetail(no, e));
  en.trace().Trace(7, "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ削除, ERROR=%d]\r\n", error);
  return Send(en, s, 2203, error);
}

int Get(EventEngine& en, TvssSession& s) {
  en.trace().Trace(7, "要求受信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ参照]\r\n");
  std::uint16_t no;
  if (!Read16(s, &no)) return en.trace().Trace(3, "要求受信[ENTRYNO]失敗\r\n"), kBroken;
  // body goes out with the reply itself; after holds the records of a full listing, which follow
  // as plain data.
  Bytes body, after;
  std::int32_t id = 2205, error = 0;
  {
    std::lock_guard lock(en.file_mutex());
    auto& f = en.events();
    if (!f.IsOpen()) {
      en.trace().Trace(7, "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ参照, NUMENTRY=NOTOPENFILE]\r\n");
      id = no == 0 ? 2205 : 2204;
      error = 15;
    } else if (no != 0) {
      en.trace().Trace(7, "要求受信[ENTRYNO=%d]\r\n", no);
      en.trace().Trace(7, "エントリ読込[ENTRYNO=%d]\r\n", no);
      CTvssEventEntry e;
      tvfindex rec;
      try {
        f.Read(no, e, rec);
        body = ReplyForm(e);
        // A size word of zero closes the single record, so the reply is the record's size plus
        // four bytes.
        body.push_back(0), body.push_back(0);
      } catch (const tvexception& ex) {
        en.trace().Trace(3, "エントリ読込失敗(%08x)\r\n", ex.code);
        error = 15;
      }
      en.trace().Trace(7, "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ参照, ERROR=%d, DATA]\r\n", error);
    } else {
      en.trace().Trace(7, "要求受信[ENTRYNO=すべて]\r\n");
      if (f.IndexEmpty()) {
        en.trace().Trace(7, "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ参照, NUMENTRY=NOTHING]\r\n");
        error = 2;
      } else {
        en.trace().Trace(7, "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ参照, NUMENTRY=%zu]\r\n", f.IndexCount());
        Put16(body, std::uint32_t(f.IndexCount()));
        for (auto pos = f.First(); pos != f.End(); ++pos) {
          CTvssEventEntry e;
          tvfindex rec;
          en.trace().Trace(7, "エントリ読込[ENTRYNO=%d]\r\n", pos->entry_no);
          try {
            f.ReadAt(e, rec, pos);
            Bytes b = ReplyForm(e);
            after.insert(after.end(), b.begin(), b.end());
          } catch (const tvexception& ex) {
            en.trace().Trace(3, "エントリ読込失敗(%08x)\r\n", ex.code);
            // An unreadable entry is sent as a record of size zero, which keeps the number of
            // records equal to the count already announced.
            Put16(after, 0);
          }
          // The records go out in one write once the file is let go.
          en.trace().Trace(7, "応答送信[ENTRYNO=%d CONTENTS]\r\n", pos->entry_no);
        }
      }
    }
  }
  int rc = Send(en, s, id, error, error == 0 ? body : Bytes{});
  if (rc == 0 && !after.empty() && !s.SendData(after.data(), after.size())) {
    en.trace().Trace(3, "応答送信失敗\r\n");
    return kBroken;
  }
  return rc;
}

int NewStart(EventEngine& en, TvssSession& s) {
  en.trace().Trace(5, "要求受信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ新規登録開始]\r\n");
  // This request uses no body; whatever came with it is discarded before the answer.
  if (s.data_size > 0 && !s.DrainData()) return kBroken;
  std::int32_t error = 0;
  std::vector<CTvssEventEntry> gone;
  {
    std::lock_guard lock(en.file_mutex());
    auto& f = en.events();
    std::vector<std::uint16_t> mine;
    for (auto pos = f.First(); pos != f.End(); ++pos) {
      CTvssEventEntry e;
      tvfindex rec;
      en.trace().Trace(7, "エントリ読込[ENTRYNO=%d]\r\n", pos->entry_no);
      try {
        f.ReadAt(e, rec, pos);
      } catch (const tvexception& ex) {
        en.trace().Trace(3, "エントリ読込失敗(%08x)\r\n", ex.code);
        if (s.service_account) mine.push_back(pos->entry_no);
        // Its owner is unknown, so for a plain user it is neither logged nor deleted.
        continue;
      }
      if (!MayTouch(s, e)) continue;  // a plain user clears only that user's entries
      gone.push_back(e);
      mine.push_back(rec.entry_no);
    }
    for (const auto& e : gone) Audit(s, e.path, "イベント起動ジョブ全削除", IdDetail(e.number_, e));
    if (s.service_account) {
      // The whole file is replaced by an empty one; the old one stays as .old.
      std::string path = f.path().empty() ? en.DataPath() : f.path();
      try {
        // The order matters: closing commits the file, the copy is taken from the closed file, and
        // only then is the original name removed so that Open begins an empty one.
        f.Close();
        CopyFileAtomic(path, path + ".old");
        ::unlink(path.c_str());
        f.Open(path, kEntryFileMode);
      } catch (const tvexception&) {
        error = 14;
      }
    } else {
      // The numbers were gathered first so that no entry is deleted while the walk over the index
      // is under way. One failure does not stop the others, and code 2 means the entry was already
      // absent.
      for (std::uint16_t no : mine) {
        std::uint32_t rc = en.DeleteEntry(no);
        if (rc != 0 && rc != 2) error = 14;
      }
    }
  }
  en.trace().Trace(7, "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ新規登録開始, ERROR=%d]\r\n", error);
  return Send(en, s, 2207, error);
}

int Switch(EventEngine& en, TvssSession& s) {
  en.trace().Trace(5, "要求受信[ID=有効無効設定]\r\n");
  std::uint16_t no, on;
  if (!Read16(s, &no) || !Read16(s, &on)) return kBroken;
  en.trace().Trace(7, "要求受信[ENTRYNO=%d, SWITCH=%d]\r\n", no, on);
  std::int32_t error = 0;
  CTvssEventEntry e;
  std::uint32_t old_status = 0;
  {
    std::lock_guard lock(en.file_mutex());
    tvfindex rec;
    try {
      en.trace().Trace(7, "エントリ読込[ENTRYNO=%d]\r\n", no);
      en.events().Read(no, e, rec);
    } catch (const tvexception&) {
      en.trace().Trace(3, "ファイルアクセス失敗(%d)\r\n", 15);
      error = 15;
    }
    if (error == 0 && !MayTouch(s, e)) error = 15;
    if (error == 0) {
      // Kept for the log: enabling an entry that is already enabled saves it and answers 0 but
      // writes no log line.
      old_status = e.status;
      if (on != 0) en.trace().Trace(7, "有効化\r\n"), e.Enable();
      else en.trace().Trace(7, "無効化\r\n"), e.Disable();
      try {
        en.trace().Trace(7, "エントリ保存\r\n");
        en.events().Write(no, e, rec);
        if (!en.CommitAndBackup()) throw tvexception{platform::STG_E_CANTSAVE};
      } catch (const tvexception& ex) {
        en.trace().Trace(3, "エントリ保存失敗(%08x)\r\n", ex.code);
        en.reporter().ErrorReport(ex.code);
        error = 14;
      }
    }
  }
  if (error == 0 && old_status != e.status) {
    char d[128];
    std::snprintf(d, sizeof d, "%d イベント起動の有効(%s⇒%s)", no, (old_status & 1) ? "する" : "しない",
                  e.IsEnabled() ? "する" : "しない");
    Audit(s, e.path, "イベント起動ジョブ有効無効設定", d);
  }
  en.trace().Trace(7, "応答送信[ID=有効無効設定, ERROR=%d]\r\n", error);
  return Send(en, s, 2209, error);
}

int RunNow(EventEngine& en, TvssSession& s) {
  // One time serves the run, the log line, the stored entry and the reply, so all four agree.
  tvtime now = s.received.IsZero() ? en.Now() : s.received;
  en.trace().Trace(5, "要求受信[ID=即時実行]\r\n");
  // A body over 148 bytes is refused, never cut or overrun.
  if (s.data_size < 2 || s.data_size > kMaxRunNowBody) {
    if (!s.DrainData()) return kBroken;
    return Send(en, s, 3101, 1);
  }
  Bytes body(std::size_t(s.data_size));
  if (!s.ReceiveData(body.data(), body.size())) return kBroken;
  std::uint16_t no = std::uint16_t(body[0] | (body[1] << 8));
  // The message ends at its first zero or at the end of the body, so the closing zero may be
  // missing. A body of two bytes gives an empty message.
  std::string message(reinterpret_cast<const char*>(body.data()) + 2,
                      strnlen(reinterpret_cast<const char*>(body.data()) + 2, body.size() - 2));
  en.trace().Trace(7, "要求受信[ENTRYNO=%d, MSG=%s]\r\n", no, message.c_str());
  std::int32_t error = 0;
  CTvssEventEntry e;
  Bytes reply;
  {
    std::lock_guard lock(en.file_mutex());
    tvfindex rec;
    try {
      en.trace().Trace(7, "エントリ読込[ENTRYNO=%d]\r\n", no);
      en.events().Read(no, e, rec);
    } catch (const tvexception& ex) {
      en.trace().Trace(3, "エントリ読込失敗(%08x)\r\n", ex.code);
      error = 15;
    }
    if (error == 0 && !MayTouch(s, e)) error = 15;
    if (error == 0) {
      en.trace().Trace(7, "即時実行\r\n");
      // Does not ask whether the entry is enabled. It must come before the save, because it fills
      // in the last-run fields that Write then stores.
      std::uint32_t rc = e.RunNow(now, message, en.thrower());
      if (rc != 0) {
        en.trace().Trace(3, "即時実行失敗(%d)\r\n", int(rc));
        error = std::int32_t(rc);
      } else {
        char d[128];
        std::snprintf(d, sizeof d, "%d 実行日時(%04d/%02d/%02d %02d:%02d:%02d)", no, now.year_, now.month_, now.day_,
                      now.hour_, now.minute_, now.second_);
        // Logged before the save: the job has been submitted by now, and the line stays even if
        // storing the entry fails.
        Audit(s, e.path, "イベント起動ジョブ即時実行", d);
        try {
          en.trace().Trace(7, "エントリ保存\r\n");
          en.events().Write(no, e, rec);
          if (!en.CommitAndBackup()) throw tvexception{platform::STG_E_CANTSAVE};
        } catch (const tvexception&) {
          en.trace().Trace(3, "エントリ保存失敗(%d)\r\n", 14);
          // Here 14 means that the job was submitted but its last run was not stored.
          error = 14;
        }
      }
    }
  }
  if (error == 0) {
    // Seventeen bytes: status, date and time of four each, then the identifier slot of five, which
    // starts at offset 12.
    Put32(reply, e.status);
    Put32(reply, now.DateWord());
    Put32(reply, now.TimeWord());
    PutId(reply, kRunNowId);
  }
  en.trace().Trace(7, "応答送信[ID=即時実行, ERROR=%d]\r\n", error);
  return Send(en, s, 3101, error, reply);
}

}  // namespace

void SetEventAuditWriter(EventAuditFn fn) { g_audit = fn; }

// Returns 0 when a reply was sent, 16 when the pipe failed, and 1 for an unknown record, whose
// body is left unread and unanswered. Each reply's number is normally the request's plus one, such
// as 2200 and 2201.
int DispatchEvent(EventEngine& en, TvssSession& s) {
  en.WaitFilesSettled();
  switch (s.record_id) {
    case 2200: return Register(en, s);
    case 2202: return Delete(en, s);
    case 2204: return Get(en, s);
    case 2206: return NewStart(en, s);
    case 2208: return Switch(en, s);
    case 3100: return RunNow(en, s);
    default: return 1;
  }
}

}  // namespace tvss
