/*
 * Converts the ca_backup and cabatch forms to command lines and back, checks the forms, and stores
 * a finished command in a job box. The Build functions put quotes around values without looking
 * for quotes inside them; the Check functions refuse those, returning a message number, or 0 when
 * the form passes. The Parse functions write into a form the caller has set up and gather
 * unrecognised pieces as free options. StoreFixedCommandJob takes the parameter text ready-made
 * and adds the program name and the end codes.
 */
#include "gui/tvdesigner/core/backup_params.h"

#include <strings.h>

#include <algorithm>
#include <optional>

#include "gui/tvdesigner/core/service_control.h"
#include "platform/text/text.h"

namespace designer {

namespace {

std::string Trim(const std::string& s) { return std::string(platform::TrimBlanks(s)); }

// A piece as the parsers look at it: blanks, then the quotes at both ends
// removed.
std::string Bare(const std::string& piece) {
  // Only the ends are stripped: /RS="A" becomes /RS="A with one quote left inside, so values still
  // go through Unquoted.
  std::string t = Trim(piece);
  while (!t.empty() && t.front() == '"') t.erase(t.begin());
  while (!t.empty() && t.back() == '"') t.pop_back();
  return t;
}

std::string Unquoted(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  return s;
}

std::string Cut(std::string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

bool StartsNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The free options' lines joined by blanks.
std::string OneLine(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else if (s[i] == '\r' || s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Quoted(const std::string& option, const std::string& value) { return option + " \"" + value + "\" "; }

}  // namespace

// Group and tape may be on together, but neither goes with the media pool. Switching one side on
// switches the other off; switching it off changes nothing else.
void CabackupForm::SetGroup(bool on) {
  groupOn = on;
  if (on) poolOn = false;
}
void CabackupForm::SetTape(bool on) {
  tapeOn = on;
  if (on) poolOn = false;
}
void CabackupForm::SetPool(bool on) {
  poolOn = on;
  if (on) groupOn = tapeOn = false;
}

// Each option ends with a blank, which separates it from the free options or is removed when there
// are none. With user sa, pool P1, waiting, and all else empty or off, the result is -source
// localhost -username "sa" -mediapool "P1" -waitForJobStatus.
std::string BuildCabackupCommand(const CabackupForm& f, bool maskPassword) {
  std::string out;
  const std::string host = Trim(f.host), source = Trim(f.source), password = Trim(f.password);
  if (!host.empty()) out += Quoted("-cahost", host);
  out += source.empty() ? std::string("-source localhost ") : Quoted("-source", source);
  out += Quoted("-username", Trim(f.user));
  if (!password.empty()) out += Quoted("-password", maskPassword ? std::string(password.size(), '*') : password);
  if (std::string folder = Trim(f.folder); !folder.empty()) out += Quoted("-filesystem", folder);
  if (f.poolOn) {
    out += Quoted("-mediapool", Trim(f.pool));
  } else {
    if (f.groupOn) out += Quoted("-group", Trim(f.group));
    if (f.tapeOn) out += Quoted("-tape", Trim(f.tape));
  }
  if (f.fileOn) out += Quoted("-f", Trim(f.file));
  if (!f.noWait) out += "-waitForJobStatus ";
  if (f.freeOn) {
    out += OneLine(Trim(f.free));
  } else if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

// An option's value is either the next piece or the rest of its own piece after a blank. An empty
// text returns at once and leaves even noWait alone; any other text without -waitForJobStatus sets
// noWait.
void ParseCabackupCommand(const std::string& para, CabackupForm* f) {
  if (para.empty()) return;  // the template's state
  struct Option {
    const char* name;
    std::size_t limit;
  };
  static constexpr Option kOptions[] = {{"cahost", 15},    {"source", 15},      {"username", 20},
                                        {"password", 255}, {"filesystem", 255}, {"group", 8},
                                        {"tape", 23},      {"mediapool", 15},   {"f", 255}};
  // Indexed like kOptions; the numbers 5, 6 and 7 and the switch below depend on that order too.
  bool met[9] = {};
  bool wait = false;
  std::string free;
  const std::vector<std::string> pieces = SplitParameters(para);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string bare = Bare(pieces[i]);
    int which = -1;
    std::optional<std::string> value;
    bool dropped = false;
    if (bare.size() > 1 && (bare[0] == '-' || bare[0] == '/')) {
      const std::string word = bare.substr(1);
      for (int k = 0; k < 9 && which < 0; ++k) {
        const std::string name = kOptions[k].name;
        // The whole word must match, or the name plus a blank, so -filesystem is not taken for -f.
        if (strcasecmp(word.c_str(), name.c_str()) == 0) {
          which = k;
          // The index moves past the value here, so that it is not read as a piece of its own. An
          // option at the very end has no value and is left out, not even kept as a free option.
          if (i + 1 < pieces.size()) value = pieces[++i];
          else dropped = true;
        } else if (StartsNoCase(word, name + " ")) {
          which = k;
          value = word.substr(name.size() + 1);
        }
      }
    }
    if (dropped) continue;
    if (which >= 0) {
      const bool first = !met[which];
      const bool poolMet = met[7], groupOrTapeMet = met[5] || met[6];
      // An option counts as met even when its value is empty or ignored, so the first occurrence
      // decides and repeats are passed over with their values.
      met[which] = true;
      if (!first) continue;
      // A pool bars a later group or tape, and the reverse, so that the Set calls below do not
      // undo an earlier choice.
      if ((which == 5 || which == 6) && poolMet) continue;
      if (which == 7 && groupOrTapeMet) continue;
      const std::string v = Cut(Unquoted(*value), kOptions[which].limit);
      if (v.empty()) continue;
      switch (which) {
        case 0: f->host = v; break;
        case 1: f->source = v; break;
        case 2: f->user = v; break;
        case 3: f->password = v; break;
        case 4: f->folder = v; break;
        case 5:
          f->SetGroup(true);
          f->group = v;
          break;
        case 6:
          f->SetTape(true);
          f->tape = v;
          break;
        case 7:
          f->SetPool(true);
          f->pool = v;
          break;
        default:
          f->fileOn = true;
          f->file = v;
          break;
      }
      continue;
    }
    if (strcasecmp(bare.c_str(), "-waitForJobStatus") == 0 || strcasecmp(bare.c_str(), "/waitForJobStatus") == 0) {
      wait = true;
      continue;
    }
    free += pieces[i] + " ";
  }
  f->noWait = !wait;
  if (!free.empty()) {
    free.pop_back();
    f->freeOn = true;
    f->free = Cut(free, 255);
  }
}

// The first failing test decides the message. Fields whose switch is off are not looked at, and
// free options may hold quotes because they are written without added ones.
int CheckCabackupForm(const CabackupForm& f) {
  auto empty = [](const std::string& s) { return Trim(s).empty(); };
  auto quote = [](const std::string& s) { return s.find('"') != std::string::npos; };
  if (empty(f.user)) return 114;
  if (f.poolOn && empty(f.pool)) return 117;
  if (f.groupOn && empty(f.group)) return 115;
  if (f.tapeOn && empty(f.tape)) return 116;
  if (f.fileOn && empty(f.file)) return 118;
  if (f.freeOn && empty(f.free)) return 113;
  if (!f.groupOn && !f.tapeOn && !f.poolOn && !f.freeOn) return 120;
  if (quote(f.host) || quote(f.source) || quote(f.user) || quote(f.password) || quote(f.folder) ||
      (f.groupOn && quote(f.group)) || (f.tapeOn && quote(f.tape)) || (f.poolOn && quote(f.pool)) ||
      (f.fileOn && quote(f.file))) {
    return 119;
  }
  return 0;
}

// An empty server is written as a bare *, a named one in quotes. With no server, script a, waiting
// and nothing else on, the result is /MODE=Submit /H=* /S="a" /W /J.
std::string BuildCabatchCommand(const CabatchForm& f) {
  const std::string server = Trim(f.server);
  std::string out = "/MODE=Submit /H=";
  out += (server.empty() || server == "*") ? std::string("*") : "\"" + server + "\"";
  out += " /S=\"" + Trim(f.script) + "\" ";
  if (f.replaceSource) out += "/RS=\"" + Trim(f.source) + "\" ";
  if (f.replaceDest) out += "/RD=\"" + Trim(f.dest) + "\" ";
  if (!f.noWait) out += "/W /J ";
  if (f.freeOn) out += OneLine(Trim(f.free));
  return Trim(out);
}

void ParseCabatchCommand(const std::string& para, CabatchForm* f, std::string* rememberedScript) {
  if (para.empty()) return;
  bool serverTaken = false, scriptTaken = false, sourceTaken = false, destTaken = false, waitMet = false;
  std::string free;
  // "/X", "/X=value" or something else (nullopt): the rest after the
  // option's letters decides.
  auto take = [](const std::string& bare, std::size_t letters, bool* taken, std::string* value) -> bool {
    // letters counts the leading mark too: 2 for /S, 3 for /RS. /Submit leaves ubmit, which does
    // not begin with =, so it is not /S and ends up among the free options. A repeated option
    // returns true with the byte 1 as its value, so the caller swallows it and stores nothing; a
    // bare /S gives an empty value.
    const std::string rest = bare.substr(letters);
    if (!rest.empty() && rest[0] != '=') return false;
    value->clear();
    if (*taken) {
      *value = "\x01";  // dropped
      return true;
    }
    *taken = true;
    if (!rest.empty()) *value = Unquoted(bare.substr(letters + 1));
    return true;
  };
  for (const std::string& piece : SplitParameters(para)) {
    const std::string bare = Bare(piece);
    auto is = [&](const char* option) {
      return StartsNoCase(bare, std::string("/") + option) || StartsNoCase(bare, std::string("-") + option);
    };
    std::string v;
    // The mode is skipped whatever its value, because BuildCabatchCommand writes /MODE=Submit
    // itself. The length test lets longer words such as /MODEL through to the free options.
    if (bare.size() >= 5 && is("MODE") && (bare.size() == 5 || bare[5] == '=')) continue;
    if (is("H") && take(bare, 2, &serverTaken, &v)) {
      if (v != "\x01") f->server = v.empty() ? std::string("*") : Cut(v, 15);
      continue;
    }
    if (is("S") && take(bare, 2, &scriptTaken, &v)) {
      if (v != "\x01" && !v.empty()) {
        f->script = Cut(v, 255);
        if (rememberedScript) *rememberedScript = f->script;
      }
      continue;
    }
    if (is("RS") && take(bare, 3, &sourceTaken, &v)) {
      if (v != "\x01") {
        // An empty /RS still switches the replacement on, but keeps the source the form already
        // had.
        if (!v.empty()) f->source = Cut(v, 15);
        f->replaceSource = true;
      }
      continue;
    }
    if (is("RD") && take(bare, 3, &destTaken, &v)) {
      if (v != "\x01") {
        if (!v.empty()) f->dest = Cut(v, 15);
        f->replaceDest = true;
      }
      continue;
    }
    if (strcasecmp(bare.c_str(), "/W") == 0 || strcasecmp(bare.c_str(), "-W") == 0 ||
        strcasecmp(bare.c_str(), "/J") == 0 || strcasecmp(bare.c_str(), "-J") == 0) {
      // /W or /J alone is enough to mean waiting, though the builder writes both.
      waitMet = true;
      continue;
    }
    free += piece + " ";
  }
  free = Trim(free);
  if (!free.empty()) {
    f->freeOn = true;
    f->free = Cut(free, 255);
  }
  f->noWait = !waitMet;
}

int CheckCabatchForm(const CabatchForm& f) {
  auto empty = [](const std::string& s) { return Trim(s).empty(); };
  auto quote = [](const std::string& s) { return s.find('"') != std::string::npos; };
  if (empty(f.script)) return 111;
  if ((f.replaceSource && empty(f.source)) || (f.replaceDest && empty(f.dest))) return 112;
  if (f.freeOn && empty(f.free)) return 113;
  if (quote(f.server) || quote(f.script) || (f.replaceSource && quote(f.source)) || (f.replaceDest && quote(f.dest)))
    return 119;
  return 0;
}

std::string FixedCommandOpeningName(FixedCommand which) {
  switch (which) {
    case FixedCommand::Cabackup: return "ﾊﾞｯｸｱｯﾌﾟ（ca_backup）";
    case FixedCommand::Cabatch: return "ﾊﾞｯｸｱｯﾌﾟ（cabatch）";
    case FixedCommand::ServiceControl: break;
  }
  return "ｻｰﾋﾞｽ制御";
}

// The work is done on copies of the form and the record. The record is replaced only at the end,
// so a returned message number means it is unchanged.
int StoreFixedCommandJob(FixedCommand which, const JobBoxForm& job, bool directionChosen, bool noWait,
                         const std::string& para, jobnet::BoxRecord* r) {
  JobBoxForm f = job;
  const bool backup = which == FixedCommand::Cabackup;
  const bool service = which == FixedCommand::ServiceControl;
  // The backup batch job checks its time limit before the recovery job.
  if (which == FixedCommand::Cabatch) {
    // The probe runs without the end rule and into a scratch record, so that only the time limit
    // matters here; a message other than 68 is left for the real store below.
    JobBoxForm probe = f;
    probe.exec = "cabatch";
    probe.endRule = false;
    probe.action = EndAction::Continue;
    jobnet::BoxRecord scratch;
    if (StoreJobForm(probe, &scratch) == 68) return 68;
  }
  // The abnormal-end action's recovery job is checked next (first for the
  // other commands).
  if (f.endRule && static_cast<int>(f.action) >= 3) {
    // The mail and alert programs need parameters, so empty ones count as undefined; other
    // programs may have none.
    const bool tool = strcasecmp(f.recovery.rec_exec.c_str(), "TVMAILER") == 0 ||
                      strcasecmp(f.recovery.rec_exec.c_str(), "TVALERT") == 0;
    if (!f.recoveryDefined || f.recovery.rec_exec.empty() || (tool && f.recovery.rec_para.empty())) return 66;
  }
  f.exec = backup ? "ca_backup" : service ? "tvsvcctl2" : "cabatch";
  if (Trim(f.name).empty()) f.name = backup ? "ﾊﾞｯｸｱｯﾌﾟ(ca_backup)" : FixedCommandOpeningName(which);
  // With neither standard-output radio selected the backup and the
  // service-control jobs overwrite and the backup batch job appends.
  if (!directionChosen) f.append = which == FixedCommand::Cabatch;
  f.para = para;
  // The setting is saved before the flag is cleared for StoreJobForm, and returns as endcond
  // afterwards.
  const bool endRule = f.endRule;
  f.endRule = false;  // the end codes are the command's, set below
  jobnet::BoxRecord w = jobnet::CopyRecord(*r);
  if (int m = StoreJobForm(f, &w)) return m;
  w.endcond = endRule ? 1 : 0;
  w.codeRadix = 1;
  if (service) {
    // The service-control command ends normally with 0 to 10.
    w.norvForm = 2;
    w.norvLow = "0";
    w.norvHigh = "10";
  } else if (backup || !noWait) {
    w.norvForm = 2;
    w.norvLow = "0";
    // A ca_backup job that does not wait ends normally with 0 up to the largest signed 32-bit
    // number; a waiting job of either backup command does so with 0 alone.
    w.norvHigh = backup && noWait ? "2147483647" : "0";
  } else {
    w.norvForm = 0;
  }
  *r = std::move(w);
  return 0;
}

}  // namespace designer
