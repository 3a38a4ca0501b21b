/*
 * Turns an event job's record into the form its dialog edits, and back again. EventFormFrom takes
 * the parameter text apart into options, event ID and message, remembers the spelling of the
 * options and clears parsed when a word cannot be taken. StoreEventForm checks the form in a fixed
 * order, builds a changed copy of the record and puts it in place only after the last check, so a
 * nonzero code leaves the record as it was. The quoting and unquoting functions must stay inverses
 * of each other, or a stored message would read back changed.
 */
#include "gui/tvdesigner/core/event_params.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "gui/tvdesigner/core/box_forms.h"
#include "gui/tvdesigner/core/service_control.h"
#include "platform/text/text.h"

namespace designer {

namespace {

bool Alnum(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast keeps a byte above 127 from reaching isalnum as a negative value, which is
    // undefined.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool Digits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// The time-out in seconds, as milliseconds, must fit 32 bits: at most
// 4294967. An empty time-out waits without limit.
bool TimeoutAccepted(const std::string& t) {
  if (t.empty()) return true;
  // The length and digit tests come first so that stoul can neither overflow nor throw. 4294967 s
  // is 4294967000 ms and fits; 4294968 s does not.
  if (t.size() > 7 || !Digits(t)) return false;
  return std::stoul(t) <= 4294967UL;
}

// The value after the first colon, and whether the long spelling was used.
std::string ValueOf(const std::string& w, bool* longForm) {
  // "/T:30" has its colon at 2 and is short, "/TIMEOUT:30" has it at 8 and is long. Without a
  // colon, more than two characters count as long and the value is empty.
  std::size_t colon = w.find(':');
  *longForm = colon == std::string::npos ? w.size() > 2 : colon > 2;
  return colon == std::string::npos ? std::string() : w.substr(colon + 1);
}

// A value that does not open with a quote passes unchanged; a lone quote gives an empty value.
std::string Dequote(std::string v) {
  if (!v.empty() && v.front() == '"') v = v.size() >= 2 ? v.substr(1, v.size() - 2) : std::string();
  return v;
}

}  // namespace

std::string QuoteStringParameter(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  // A closing quote must not read as an escaped one.
  if (!text.empty() && out.back() == '\\') out.push_back('\\');
  return out + "\"";
}

// On false, *text is left untouched; an empty input counts as an empty text.
bool UnquoteStringParameter(const std::string& q, std::string* text) {
  if (q.empty()) {
    text->clear();
    return true;
  }
  // The size test keeps a single quote character from serving as both the opening and the closing
  // one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  std::string inner = q.substr(1, q.size() - 2);
  // Takes back the extra end backslash that QuoteStringParameter added.
  if (inner.size() >= 2 && inner.compare(inner.size() - 2, 2, "\\\\") == 0) inner.pop_back();
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // Drops only the backslash; the quote after it is copied on the next pass.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') continue;
    out.push_back(inner[i]);
  }
  *text = out;
  return true;
}

std::vector<QuotedWord> SplitQuotedWords(const std::string& text) {
  std::vector<QuotedWord> words;
  QuotedWord w;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Runs of blanks give no empty words, because a word is pushed only when it has text.
    if (!quoted && c == ' ') {
      if (!w.text.empty()) words.push_back(w);
      w = QuotedWord{};
      continue;
    }
    // The offset lets the caller cut the untouched rest of the text from where this word starts.
    if (w.text.empty()) w.at = i;
    if (c == '"') {
      // A quote opens a quoted part; one followed by a blank (or the end)
      // closes it.
      if (!quoted) quoted = true;
      else if (i + 1 == text.size() || text[i + 1] == ' ') quoted = false;
    }
    w.text.push_back(c);
  }
  if (!w.text.empty()) words.push_back(w);
  return words;
}

EventForm EventFormFrom(const jobnet::BoxRecord& r) {
  EventForm f;
  f.send = (r.kind & jobnet::kKindEventSend) != 0;
  f.name = r.name.empty() ? std::string(f.send ? "ｲﾍﾞﾝﾄ送信" : "ｲﾍﾞﾝﾄ受信") : r.name;
  f.abnormalEnd = r.endcond != 0;
  ReadOutFlags(r.outFlags, &f.watch, &f.append);
  f.outfile = r.outfile;
  // A start method above 2 has no list position and shows as 0.
  f.startMethod = r.exectype <= 2 ? r.exectype : 0;
  // The list position of the stored action: a recovery action whose
  // recovery job is the alert or the mail command shows as that.
  const std::string rec = r.extension ? platform::UpperAscii(r.extension->rec_exec) : std::string();
  switch (r.errv) {
    case 0:
    case 1:
    case 2: f.action = r.errv; break;
    case 5: f.action = rec == "TVALERT" ? 6 : rec == "TVMAILER" ? 5 : 3; break;
    case 6: f.action = rec == "TVALERT" ? 6 : rec == "TVMAILER" ? 5 : 4; break;
    default: f.action = 0; break;
  }
  if (!f.send) {
    f.queue = r.que;
    // Receive parameters are split at any white space and know no quoted parts. A later plain word
    // replaces an earlier one: "A1 B2" leaves B2.
    std::istringstream in(r.para);
    for (std::string w; in >> w;) {
      if (platform::StartsWithNoCase(w, "/N")) {
        f.noLog = true;
        f.longNoLog = w.size() > 2;
      } else if (platform::StartsWithNoCase(w, "/T")) {
        std::string v = ValueOf(w, &f.longTimeout);
        // Digits is false for an empty value, so "/T" and "/T:" clear parsed as well.
        if (v.size() > 7 || !Digits(v)) {
          v.clear();
          f.parsed = false;
        }
        f.timeout = v;
      } else if (w.size() > 4) {
        f.eventId.clear();
        f.parsed = false;
      } else {
        f.eventId = w;
      }
    }
    return f;
  }
  // The box's own queue stands until a /Q option replaces it.
  f.queue = r.que;
  const std::vector<QuotedWord> words = SplitQuotedWords(r.para);
  bool seenId = false;
  for (const QuotedWord& word : words) {
    const std::string& w = word.text;
    // Cutting from r.para instead of using the split word keeps double blanks, and a quote
    // followed by a blank, inside the message.
    if (seenId) {
      // The rest of the text from its first non-blank is the message.
      std::string rest = r.para.substr(word.at);
      // A message of 64 double quotes takes 2 * 64 + 2 = 130 characters in its quoted form, so
      // that length still passes whole.
      if (rest.size() > 130) rest.resize(128);
      std::string text;
      if (UnquoteStringParameter(rest, &text) && text.size() <= 64) {
        f.message = text;
      } else {
        f.parsed = false;
      }
      break;
    }
    if (platform::StartsWithNoCase(w, "/N")) {
      f.noLog = true;
      f.longNoLog = w.size() > 2;
    } else if (platform::StartsWithNoCase(w, "/S")) {
      std::string v = Dequote(ValueOf(w, &f.longServer));
      if (v.size() > 15) {
        v.clear();
        f.parsed = false;
      }
      f.server = v;
    } else if (platform::StartsWithNoCase(w, "/Q")) {
      std::string v = Dequote(ValueOf(w, &f.longQueue));
      if (v.size() > 15) {
        v.clear();
        f.parsed = false;
      }
      f.queue = v;
    } else {
      if (w.size() > 4) f.parsed = false;
      else f.eventId = w;
      // An ID that is too long stays empty but still ends the options, so what follows it is read
      // as the message.
      seenId = true;
    }
  }
  return f;
}

int StoreEventForm(const EventForm& f, jobnet::BoxRecord* r) {
  // A recovery action needs its recovery job (the receive box does not ask
  // for its command); the alert and mail jobs their parameters.
  if (f.abnormalEnd && f.action >= 3) {
    const std::string rec = r->extension ? platform::UpperAscii(r->extension->rec_exec) : std::string();
    const bool tool = rec == "TVALERT" || rec == "TVMAILER";
    // tool can be true only when there is an extension, so the last test never follows a null
    // pointer.
    if (!(r->kind & jobnet::kKindRecoveryDefined) || (f.send && rec.empty()) ||
        (tool && r->extension->rec_para.empty()))
      return 66;
  }
  if (f.eventId.empty()) return 62;
  if (!f.send && !TimeoutAccepted(f.timeout)) return 64;
  if (!(Alnum(f.eventId) || (!f.send && f.eventId == "*")) || f.eventId.size() > 4) return 63;
  // Working on a copy lets the length check further down (67) still leave *r unchanged.
  jobnet::BoxRecord w = jobnet::CopyRecord(*r);
  // Both direction bits are cleared before one is set, since the record may carry the other one.
  w.kind = (w.kind & ~(jobnet::kKindEventSend | jobnet::kKindEventReceive | jobnet::kKindRecoveryRun)) |
           (f.send ? jobnet::kKindEventSend : jobnet::kKindEventReceive);
  w.exec = f.send ? "TVEMIT" : "TVCATCH";
  w.name = std::string(
      platform::CutToBytes(f.name.empty() ? (f.send ? "ｲﾍﾞﾝﾄ送信" : "ｲﾍﾞﾝﾄ受信") : f.name, jobnet::kWidthName - 1));
  std::string p;
  auto add = [&p](const std::string& s) { p += (p.empty() ? "" : " ") + s; };
  if (f.noLog) add(f.longNoLog ? "/NOLOG" : "/N");
  // Options go before the ID and the message after it, because EventFormFrom stops looking for
  // options at the first plain word.
  if (f.send) {
    if (!f.server.empty()) add((f.longServer ? "/SERVER:" : "/S:") + f.server);
    if (!f.queue.empty()) add((f.longQueue ? "/QUEUE:" : "/Q:") + f.queue);
    add(f.eventId);
    if (!f.message.empty()) add(QuoteStringParameter(f.message));
    // A queue left here would show again in the form once the user has emptied the field and no /Q
    // is written.
    w.que.clear();
  } else {
    if (!f.timeout.empty()) add((f.longTimeout ? "/TIMEOUT:" : "/T:") + f.timeout);
    add(f.eventId);
    w.que = std::string(platform::CutToBytes(f.queue, jobnet::kWidthQueue - 1));
  }
  if (p.size() > 255) return 67;
  w.para = p;
  // Stored code by list position: 3 gives 5 and 4 gives 6. Positions 5 and 6 both give 5, and on
  // reading the recovery command tells them apart.
  static constexpr std::int32_t kErrv[] = {0, 1, 2, 5, 6, 5, 5};
  w.endcond = f.abnormalEnd ? 1 : 0;
  // Makes exit code 0 the one normal code, in decimal, so that other codes take the action.
  w.norvForm = f.abnormalEnd ? 1 : 0;
  w.codeRadix = 1;
  w.norvLow = f.abnormalEnd ? "0" : "";
  w.norvHigh.clear();
  w.errv = kErrv[std::clamp(f.action, 0, 6)];
  if (f.action >= 3) w.kind |= jobnet::kKindRecoveryRun;
  w.outFlags = OutFlags(f.watch, f.append);
  w.outfile = std::string(platform::CutToBytes(f.outfile, jobnet::kWidthText - 1));
  w.exectype = static_cast<std::uint16_t>(std::clamp(f.startMethod, 0, 2));
  *r = std::move(w);
  return 0;
}

}  // namespace designer
