/*
 * Parses the command line into Options, then applies one search and replacement to the job-net
 * files of one folder whose names match the pattern. ReplaceInMatchingFiles drives the work: it
 * lists the matches first, then for each file asks if required, makes a backup, reads the model,
 * lets ReplaceInBoxes edit it in memory and writes the result back. ReplaceInBoxes sends plain
 * fields to ReplaceField and structured parameters to helpers that take them apart, replace inside
 * the values and reassemble them. Those helpers return the parameter untouched when it does not
 * parse or the result would break its rules. Text is handled as CP932 bytes, and system calls get
 * names in the system's own encoding.
 */
#include "commands/tvnetedit/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commands/common/command.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace tvnetedit {

using platform::DWORD;

namespace {

using jobnet::BoxRecord;

constexpr std::size_t kStringLimit = 259;
// Applied after FullPath has added the working folder, so a short relative pattern can still be
// refused when that folder's path is long.
constexpr std::size_t kPatternLimit = 256;

struct ItemCode {
  const char* code;
  int item;
};
// Number 0 must stay unused: ParseReplaceOptions reads it as an unknown code, and ReplaceInBoxes
// takes it as a request for all items.
const ItemCode kItems[] = {{"tl", 1},  {"jn", 2},  {"jp", 3},  {"dr", 4},  {"qn", 5},  {"of", 6},
                           {"rt", 7},  {"rn", 8},  {"rp", 9},  {"rd", 10}, {"rq", 11}, {"ro", 12},
                           {"se", 13}, {"sf", 14}, {"et", 15}, {"re", 16}};

// The pattern as a full CP932 path: a relative one joined to the working
// folder, which the system names in its own characters. False when that
// folder has no faithful CP932 form (the pattern would name another one).
bool FullPath(const std::string& pattern, std::string* full) {
  *full = pattern;
  if (!pattern.empty() && pattern[0] == '/') return true;
  char cwd[PATH_MAX];
  // Without a working folder the pattern stays relative, and the later opendir resolves it by
  // itself.
  if (!::getcwd(cwd, sizeof cwd)) return true;
  std::string base;
  if (!platform::SystemToCp932(cwd, &base)) return false;
  if (base.back() != '/') base.push_back('/');
  *full = base + pattern;
  return true;
}

// Tokens at blanks outside double quotes: a quote opens a quoted part, a
// quote followed by a blank (or the end) closes it. Each token keeps its
// quotes and where it starts.
struct Token {
  std::string text;
  std::size_t at;
};
// Bytewise scanning works on CP932 because blank and quote lie below 0x40, where no second byte of
// a double-byte character falls. An unclosed quote makes the token run to the end of the string.
std::vector<Token> QuotedTokens(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    std::size_t start = i;
    bool quoted = false;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!quoted) {
          quoted = true;
        } else if (i + 1 >= s.size() || s[i + 1] == ' ') {
          quoted = false;
        }
      } else if (c == ' ' && !quoted) {
        break;
      }
      ++i;
    }
    out.push_back({s.substr(start, i - start), start});
  }
  return out;
}

std::vector<std::string> BlankTokens(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Only the slash and one letter are compared, in either case, so /n and /NOLOG both pass. Callers
// tell the long form by the length or by the place of the colon.
bool Starts(const std::string& t, char upper) {
  return t.size() >= 2 && t[0] == '/' && std::toupper(static_cast<unsigned char>(t[1])) == upper;
}

// The text after the first colon of an option, without surrounding quotes;
// *long_form when the colon stands after the third character.
bool OptionValue(const std::string& t, std::string* value, bool* long_form) {
  // "/S:srv" has its colon at index 2 and is the short form; "/SERVER:srv" has it at 7 and is the
  // long one. As the first colon counts, the value may hold further colons.
  std::size_t colon = t.find(':');
  if (colon == std::string::npos) return false;
  *long_form = colon >= 3;
  std::string v = t.substr(colon + 1);
  // The size test keeps a value that is a single quote from making size() - 2 wrap around.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  *value = v;
  return true;
}

// A quoted message: its inside with \" as " and a doubled backslash before
// the closing quote as one.
bool Unquote(const std::string& q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  std::string inner = q.substr(1, q.size() - 2);
  std::string r;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
      r.push_back('"');
      ++i;
    } else if (inner[i] == '\\' && i + 2 == inner.size() && inner[i + 1] == '\\') {
      r.push_back('\\');
      ++i;
    } else {
      r.push_back(inner[i]);
    }
  }
  *out = r;
  return true;
}

std::string Quote(const std::string& text) {
  std::string r = "\"";
  for (char c : text) {
    if (c == '"') r += "\\\"";
    else r.push_back(c);
  }
  // A final backslash would otherwise stand right before the closing quote and read as an escaped
  // quote.
  if (!text.empty() && text.back() == '\\') r.push_back('\\');
  return r + "\"";
}

// Empty parts are left out along with their blank, so callers can pass "" for an absent option.
std::string Join(const std::vector<std::string>& parts) {
  std::string r;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!r.empty()) r.push_back(' ');
    r += p;
  }
  return r;
}

// The unsigned char matters, since the ctype functions are undefined for negative values. An empty
// string passes, which is why callers test for emptiness separately.
bool AllOf(const std::string& s, int (*pred)(int)) {
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

bool IsFindJob(const BoxRecord& r) { return platform::EqualsNoCase(r.exec, "FIND"); }

bool IsStartDigit(const std::string& s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '2'; }

}  // namespace

std::uint32_t ParseReplaceOptions(int argc, char** argv, Options* out) {
  *out = Options{};
  bool seen_q = false, seen_i = false;
  std::vector<std::string> strings;
  if (argc < 2) return kCommandLineError;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A repeated /q or /i is an error even when it says the same thing. Options may stand before,
    // between or after the three strings.
    if (tvcmd::IsOptionWord(a)) {
      if (platform::EqualsNoCase(a, "/q")) {
        if (seen_q) return kCommandLineError;
        seen_q = true;
        out->confirm = true;
      } else if (a.size() > 3 && platform::EqualsNoCase(a.substr(0, 3), "/i:")) {
        if (seen_i) return kCommandLineError;
        seen_i = true;
        std::string code = a.substr(3);
        for (const auto& c : kItems)
          if (platform::EqualsNoCase(code, c.code)) out->item = c.item;
        // Still 0 after the loop means that no table entry matched the code.
        if (out->item == 0) return kCommandLineError;
      } else {
        return kCommandLineError;
      }
      continue;
    }
    strings.push_back(a);
  }
  if (strings.size() != 3) return kCommandLineError;
  out->search = strings[0];
  out->replacement = strings[1];
  if (!FullPath(strings[2], &out->pattern)) return kCommandLineError;
  // The typed pattern is tested for emptiness, not the full one: FullPath turns "" into the
  // working folder's path, which would look like a usable pattern.
  if (out->search.empty() || strings[2].empty() || out->search.size() > kStringLimit ||
      out->replacement.size() > kStringLimit || out->pattern.size() > kPatternLimit) {
    return kCommandLineError;
  }
  if (out->replacement.empty()) return kCommandLineError;
  return 0;
}

// Replaces from left to right and continues behind each hit, so inserted text is not searched
// again: "a" to "aa" turns "aab" into "aaaab" and ends. The capacity counts one byte more than the
// text may fill, so 16 leaves at most 15 bytes, and it must be at least 1. A longer result is cut
// without any report to the caller.
void ReplaceField(std::string* field, const std::string& search, const std::string& replacement, std::size_t capacity) {
  if (search.empty() || field->size() < search.size()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = field->find(search, pos);
    if (hit == std::string::npos) break;
    out.append(*field, pos, hit - pos);
    out += replacement;
    pos = hit + search.size();
  }
  out.append(*field, pos, std::string::npos);
  *field = std::string(platform::CutToBytes(out, capacity - 1));
}

// Replacing value by value keeps the switches out of reach of the search: "S" to "T" on "/S:S1 E1"
// gives "/S:T1 E1", not "/T:T1 E1". The parts are put back in a fixed order with single blanks,
// whatever the original layout, and each switch keeps its short or long form.
std::string ReplaceEventSendParameter(const std::string& para, const std::string& search,
                                      const std::string& replacement) {
  std::vector<Token> tokens = QuotedTokens(para);
  bool nolog = false, nolog_long = false, server_long = false, queue_long = false;
  std::string server, queue, id, message;
  bool have_message = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::string& t = tokens[k].text;
    if (Starts(t, 'N')) {
      nolog = true;
      nolog_long = t.size() > 2;
    } else if (Starts(t, 'S')) {
      if (!OptionValue(t, &server, &server_long)) return para;
    } else if (Starts(t, 'Q')) {
      if (!OptionValue(t, &queue, &queue_long)) return para;
    } else if (id.empty()) {
      id = t;
    } else {
      // The message is taken from the original string, not from the token, because an escaped
      // quote followed by a blank ends a token early. In "say \"hi\" now" the token stops after
      // hi\" and the rest would be lost. It also means that nothing after the message is read as
      // an option.
      std::string rest = para.substr(tokens[k].at);
      while (!rest.empty() && rest.back() == ' ') rest.pop_back();
      if (!Unquote(rest, &message)) return para;
      have_message = true;
      break;
    }
  }
  // These limits are one below the capacities used next, so a parameter that is already too long
  // is returned as it was instead of being cut.
  if (server.size() > 15 || queue.size() > 15 || id.empty() || id.size() >= 5 || message.size() > 64) return para;
  ReplaceField(&server, search, replacement, 16);
  ReplaceField(&id, search, replacement, 5);
  ReplaceField(&queue, search, replacement, 16);
  ReplaceField(&message, search, replacement, 65);
  // An id that is no longer purely alphanumeric cancels the whole change, including what was
  // already replaced in server, queue and message.
  if (id.empty() || !AllOf(id, std::isalnum)) return para;
  return Join({nolog ? (nolog_long ? "/NOLOG" : "/N") : "",
               server.empty() ? "" : (server_long ? "/SERVER:" : "/S:") + server,
               queue.empty() ? "" : (queue_long ? "/QUEUE:" : "/Q:") + queue, id, have_message ? Quote(message) : ""});
}

std::string ReplaceEventReceiveParameter(const std::string& para, const std::string& search,
                                         const std::string& replacement) {
  bool nolog = false, nolog_long = false, timeout_long = false, have_timeout = false;
  std::string timeout, id;
  for (const std::string& t : BlankTokens(para)) {
    if (Starts(t, 'N')) {
      nolog = true;
      nolog_long = t.size() > 2;
    } else if (Starts(t, 'T')) {
      // At most seven digits are accepted, matching the capacity of 8 used for the replacement.
      if (!OptionValue(t, &timeout, &timeout_long) || timeout.empty() || timeout.size() >= 8 ||
          !AllOf(timeout, std::isdigit)) {
        return para;
      }
      have_timeout = true;
    } else {
      if (!id.empty() || t.size() >= 5) return para;
      id = t;
    }
  }
  if (id.empty()) return para;
  ReplaceField(&id, search, replacement, 5);
  std::string new_timeout = timeout;
  ReplaceField(&new_timeout, search, replacement, 8);
  // The new timeout counts only if it is all digits and its thousandfold fits in 32 bits: 4294967
  // gives 4294967000 and passes, 4294968 gives 4294968000 and does not. On failure the old timeout
  // stays, yet the id is still replaced.
  if (!new_timeout.empty() && AllOf(new_timeout, std::isdigit) &&
      std::strtoull(new_timeout.c_str(), nullptr, 10) * 1000ull <= 0xFFFFFFFFull) {
    timeout = new_timeout;
  }
  // A star is accepted only as the entire id. The "A" below merely lets that one case through the
  // alphanumeric test.
  bool star_ok = id == "*" || id.find('*') == std::string::npos;
  if (id.empty() || !star_ok || !AllOf(id == "*" ? std::string("A") : id, std::isalnum)) return para;
  return Join({nolog ? (nolog_long ? "/NOLOG" : "/N") : "",
               have_timeout ? (timeout_long ? "/TIMEOUT:" : "/T:") + timeout : "", id});
}

std::string ReplaceFindParameter(const std::string& para, const std::string& search, const std::string& replacement) {
  bool v = false, c = false, n = false, ic = false;
  std::string text, file;
  int others = 0;
  for (const Token& tk : QuotedTokens(para)) {
    const std::string& t = tk.text;
    if (Starts(t, 'V')) v = true;
    else if (Starts(t, 'C')) c = true;
    else if (Starts(t, 'N')) n = true;
    else if (Starts(t, 'I')) ic = true;
    else if (others == 0) {
      // 66 is the 64 bytes allowed for the text plus its two quotes. The search text must be
      // quoted, or the parameter is left alone.
      if (t.size() > 66 || !Unquote(t, &text)) return para;
      ++others;
    } else if (others == 1) {
      file = t;
      if (file.size() >= 2 && file.front() == '"' && file.back() == '"') file = file.substr(1, file.size() - 2);
      if (file.size() > 256) return para;
      ++others;
    }
  }
  if (others == 0) return para;
  ReplaceField(&text, search, replacement, 65);
  ReplaceField(&file, search, replacement, 257);
  std::string r;
  if (v) r += "/V ";
  if (c) r += "/C ";
  if (n) r += "/N ";
  if (ic) r += "/I ";
  // The file name gets quotes only if it holds a blank after the replacement, so quotes it had
  // before may vanish and new ones may appear.
  r += Quote(text) + " " + (file.find(' ') != std::string::npos ? "\"" + file + "\"" : file);
  // Each piece can fit its own limit while the sum does not. The original is kept then, since
  // cutting the joined string could lose the end of the file name.
  if (r.size() > 256) return para;
  return r;
}

// The kind of a box decides what its fields mean, so the same member can belong to different
// items. In a branch box para and dir fall under item 13 and exec under item 14, while in other
// boxes para is item 3 and dir item 4. The numbers are those of kItems.
void ReplaceInBoxes(jobnet::JobNetModel& model, const Options& o) {
  const std::string& s = o.search;
  const std::string& r = o.replacement;
  auto wants = [&](int item) { return o.item == 0 || o.item == item; };
  for (auto& box : model.boxes) {
    BoxRecord& b = box->record;
    const std::uint32_t kind = b.Kind();
    const bool branch = kind == jobnet::kKindBranch;
    jobnet::BoxExtension* rec = b.extension.get();
    if (wants(1)) ReplaceField(&b.name, s, r, jobnet::kWidthName);
    if (wants(2) && kind == 0) ReplaceField(&b.exec, s, r, 257);
    if (wants(3) && !branch) {
      // Exec has been replaced by now, so with all items selected the FIND test sees the new
      // program name, not the one in the file.
      if (kind == jobnet::kKindEventSend) b.para = ReplaceEventSendParameter(b.para, s, r);
      else if (kind == jobnet::kKindEventReceive) b.para = ReplaceEventReceiveParameter(b.para, s, r);
      else if (kind == 0 && IsFindJob(b)) b.para = ReplaceFindParameter(b.para, s, r);
      else ReplaceField(&b.para, s, r, 257);
    }
    if (wants(4) && !branch) ReplaceField(&b.dir, s, r, 257);
    if (wants(5)) ReplaceField(&b.que, s, r, jobnet::kWidthQueue);
    if (wants(6)) ReplaceField(&b.outfile, s, r, 257);
    if (rec) {
      if (wants(7)) ReplaceField(&rec->rec_name, s, r, jobnet::kWidthName);
      if (wants(8)) ReplaceField(&rec->rec_exec, s, r, 257);
      if (wants(9)) ReplaceField(&rec->rec_para, s, r, 257);
      if (wants(10)) ReplaceField(&rec->rec_dir, s, r, 257);
      if (wants(11)) ReplaceField(&rec->rec_que, s, r, jobnet::kWidthQueue);
      if (wants(12)) ReplaceField(&rec->rec_outfile, s, r, 257);
    }
    if (wants(13) && branch) {
      ReplaceField(&b.para, s, r, 101);
      ReplaceField(&b.dir, s, r, 257);
    }
    if (wants(14) && branch) ReplaceField(&b.exec, s, r, 257);
    // The start types are numbers in the model, so they take part only when both strings are a
    // single digit from 0 to 2. With "1" and "2", a box of type 1 becomes 2 and one of type 0
    // stays.
    if (IsStartDigit(s) && IsStartDigit(r)) {
      const std::uint16_t from = static_cast<std::uint16_t>(s[0] - '0'), to = static_cast<std::uint16_t>(r[0] - '0');
      if (wants(15) && b.exectype == from) b.exectype = to;
      if (wants(16) && rec && rec->rec_exectype == from) rec->rec_exectype = to;
    }
  }
  // The net's own environment entries share item 13 with the branch boxes but belong to the model,
  // so they are handled once, outside the box loop.
  if (wants(13)) {
    for (std::string& e : model.environment) ReplaceField(&e, s, r, 361);
  }
}

// The extension is exchanged, not extended: /n/a.jnt gives /n/a.bak. ReplaceInMatchingFiles calls
// this again to find the backup it has to remove, so the result must depend on the path alone.
std::string BackupName(const std::string& path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot == 0) return path + ".bak";
  return path.substr(0, dot) + ".bak";
}

namespace {

DWORD SystemError(int e) { return platform::Win32FromErrno(e); }

// Copies the file to its backup; 0 or the system error code.
DWORD MakeBackupCopy(const std::string& path) {
  std::string bak = BackupName(path);
  // The old backup goes first, so that the open below creates a new file instead of writing into
  // an existing one or through a link. A backup that was not there is no error.
  if (::unlink(bak.c_str()) != 0 && errno != ENOENT) return SystemError(errno);
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SystemError(errno);
  int out = ::open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(in);
    return SystemError(e);
  }
  char buf[65536];
  ssize_t n;
  int e = 0;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    // A write may take fewer bytes than asked, so the rest is offered again until the block is
    // done. A write of 0 bytes is reported as a full disk, as otherwise the loop would not end.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w <= 0) {
        e = w < 0 ? errno : ENOSPC;
        break;
      }
      done += w;
    }
    if (e) break;
  }
  // After a failed write n is still positive, so this does not overwrite the write error.
  if (n < 0) e = errno;
  // Some file systems report a failed write only at close, so its result counts as part of the
  // copy.
  if (::close(out) != 0 && e == 0) e = errno;
  ::close(in);
  // An incomplete copy is removed so that it cannot pass for a usable backup.
  if (e != 0) {
    ::unlink(bak.c_str());
    return SystemError(e);
  }
  return 0;
}

bool IsNetFileName(const std::string& name) {
  // Five characters at least, so a file named just ".jnt" does not count.
  return name.size() >= 5 && platform::EqualsNoCase(name.substr(name.size() - 4), ".jnt");
}

}  // namespace

std::uint32_t ReplaceInMatchingFiles(const Options& options, const Io& io) {
  std::uint32_t error = 0;
  std::size_t slash = options.pattern.rfind('/');
  std::string folder = slash == std::string::npos ? "." : options.pattern.substr(0, slash);
  // A pattern such as /a.jnt has its slash at index 0, which leaves the folder empty although the
  // root is meant.
  if (folder.empty()) folder = "/";
  std::string last = slash == std::string::npos ? options.pattern : options.pattern.substr(slash + 1);
  // The folder and the pattern reach the system as typed, in its own
  // characters; a name found there comes back to CP932 for the messages
  // and the file's own name inside it.
  std::string system_folder, system_last;
  if (!platform::Cp932ToSystem(folder, &system_folder) || !platform::Cp932ToSystem(last, &system_last)) {
    io.print(platform::TerminalSafe(options.pattern) + "\n");
    io.message(kNoMatch, platform::ERROR_NO_UNICODE_TRANSLATION);
    return kNoMatch;
  }
  // One file under three names: system for the file calls, shown for the messages, and name for
  // the text written into the file.
  struct Found {
    std::string system, shown, name;  // name: CP932, "" when it has none
  };
  // The list is complete before the first file is touched. The loop below creates backups and
  // replaces files in this same folder, and a directory scan still running might or might not
  // return those entries.
  std::vector<Found> files;
  if (DIR* d = ::opendir(system_folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || ::fnmatch(system_last.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
      std::string path = (system_folder == "/" ? "" : system_folder) + "/" + name;
      struct stat st {};
      // stat follows links, so a link to a regular file is accepted. The extension is checked
      // besides the pattern, so even * selects only .jnt files.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !IsNetFileName(name)) continue;
      Found f{path, {}, {}};
      const bool faithful = platform::SystemToCp932(name, &f.name);
      if (!faithful) f.name.clear();
      f.shown = (folder == "/" ? "" : folder) + "/" + (faithful ? f.name : platform::Cp932FromSystem(name));
      files.push_back(std::move(f));
    }
    ::closedir(d);
  } else {
    error = SystemError(errno);
  }
  if (files.empty()) {
    if (error == 0) error = platform::ERROR_FILE_NOT_FOUND;
    io.message(kNoMatch, error);
    return kNoMatch;
  }
  // A copy, because the answer "a" turns the question off for the remaining files while the
  // options stay constant.
  bool confirm = options.confirm;
  for (const Found& found : files) {
    const std::string& path = found.system;
    // A file's name is the user's: shown under the terminal rule.
    io.print(platform::TerminalSafe(found.shown) + "\n");
    // A name without a faithful CP932 form could not be written into the
    // file as its own name: the file is refused and left as it is.
    if (found.name.empty()) {
      error = platform::ERROR_NO_UNICODE_TRANSLATION;
      io.message(kFileError, error);
      io.print("\n");
      continue;
    }
    if (confirm) {
      io.print("このﾌｧｲﾙ内の文字列を一括置換しますか？\n(y:置換する s:置換しない a:以降全て置換 c:中断)\n");
      bool skip = false, go = false;
      while (!go && !skip) {
        int k = io.read_key();
        // End of input counts as abort; otherwise the loop would spin on it forever. Files already
        // written stay changed, and an error from an earlier file is still returned. Keys without
        // a meaning are ignored and the next one is read.
        if (k < 0 || k == 'c' || k == 'C') return error;
        if (k == 'y' || k == 'Y') go = true;
        if (k == 'a' || k == 'A') {
          go = true;
          confirm = false;
        }
        if (k == 's' || k == 'S') skip = true;
      }
      if (skip) continue;
    }
    bool backed_up = false;
    // An unreadable file gets no backup and goes on to the reader.
    if (::access(path.c_str(), R_OK) == 0) {
      DWORD e = MakeBackupCopy(path);
      if (e != 0) {
        error = e;
        io.message(kFileError, error);
        io.print("\n");
        // A failed backup ends the whole run before this file is changed, whereas a file that
        // cannot be parsed is only passed over.
        return error;
      }
      backed_up = true;
    }
    jobnet::JobNetModel model;
    jobnet::ReadResult read = jobnet::ReadJobNetFile(path, jobnet::ToolReadOptions(), model);
    if (!read.failure.ok()) {
      error = static_cast<std::uint32_t>(jobnet::ToolErrorFor(read.failure));
      io.message(kFileError, error);
      io.print("\n");
      // The file was not changed, so the copy just made serves no purpose. An earlier backup of
      // the same name is already gone by then.
      if (backed_up) ::unlink(BackupName(path).c_str());
      continue;
    }
    ReplaceInBoxes(model, options);
    // Boxes go out row by row and by column within a row. The first number
    // of adr is the column and the second the row (the model holds them as
    // its row and column fields, in the designer's names for the axes), so
    // this is the model's column-major order.
    model.SortBoxes(3, true);
    std::string text = jobnet::WriteJobNetText(model, jobnet::ToolWriteOptions(found.name));
    // The file is replaced whole or not at all: a full disk or any other
    // failed write leaves it as it was.
    int e = jobnet::ReplaceFileAtomically(path, text);
    if (e != 0) {
      error = SystemError(e);
      io.message(kFileError, error);
      io.print("\n");
    }
  }
  // The code of the last failure, or 0. A later success does not clear it, so one bad file shows
  // in the exit status even if the others were written.
  return error;
}

}  // namespace tvnetedit
