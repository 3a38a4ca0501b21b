/*
 * Converts between a service control form and its command text, checks the form and lists a
 * machine's services. Building writes the options first and the service name last; parsing splits
 * the text into words at blanks outside quotes and sorts each word into an option or the service
 * name. Both directions share one table of control words, whose index is the number kept in the
 * form. The form check is separate from building, so a caller that wants its limits enforced has
 * to call it.
 */
#include "gui/tvdesigner/core/service_control.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/service/service.h"
#include "platform/text/text.h"

namespace designer {

namespace {

// The position is the value of the form's control field, so reordering the words changes the
// meaning of forms already filled: 0 is "start", 8 is "disable".
constexpr const char* kControls[] = {"start",  "stop", "pause",  "continue", "reboot",
                                     "status", "auto", "manual", "disable"};

// Trimmed, without double quotes, quoted again when it holds a blank.
std::string Item(const std::string& s) {
  std::string t(platform::TrimBlanks(s));
  t.erase(std::remove(t.begin(), t.end(), '"'), t.end());
  return t.find(' ') == std::string::npos ? t : "\"" + t + "\"";
}

}  // namespace

// The quotes stay in the words, because the parser needs them to tell a quoted word from a plain
// one. /M:"a b" /S gives two words, /M:"a b" and /S. A quote left open runs to the end of the
// text.
std::vector<std::string> SplitParameters(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      w.push_back(c);
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(w);
      w.clear();
      any = false;
    } else {
      w.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(w);
  return words;
}

// Fills out even when the result is false, which means that the text is longer than 255 bytes.
bool BuildServiceCommand(const ServiceControlForm& f, std::string* out) {
  std::string text;
  auto add = [&text](const std::string& s) { text += s + " "; };
  std::string machine = Item(f.machine), service = Item(f.service);
  if (!machine.empty()) add("/M:" + machine);
  if (f.byServiceName) add("/S");
  if (f.dependents == 1) add("/DA");
  if (f.dependents == 2) add("/D");
  // An index outside the table is pulled to its nearest end, so -1 gives "start" and 20 gives
  // "disable".
  add(std::string("/C:") + kControls[std::clamp(f.control, 0, 8)]);
  if (f.returnState) add("/R");
  if (f.failIfAlready) add("/A");
  // Going through a number drops leading zeros, so "030" is written as 30; a text that starts with
  // no number is written as 0.
  if (f.timeoutOn) add("/T:" + std::to_string(std::strtoul(f.timeout.c_str(), nullptr, 10)));
  text += service;
  *out = std::string(platform::TrimBlanks(text));
  return out->size() <= 255;
}

// Changes only the fields that the text mentions, so the caller's earlier values remain as
// defaults for the others. Where an option or the service name is repeated, the first one counts.
void ParseServiceCommand(const std::string& para, ServiceControlForm* f) {
  bool machineTaken = false, timeoutTaken = false, dependentsTaken = false, controlTaken = false, serviceTaken = false;
  auto quoted = [](const std::string& piece) {
    return !piece.empty() && (piece.front() == '"' || piece.back() == '"');
  };
  for (const std::string& piece : SplitParameters(para)) {
    // The piece without blanks, then without the quotes at its ends.
    std::string p(platform::TrimBlanks(piece));
    while (!p.empty() && p.front() == '"') p.erase(p.begin());
    while (!p.empty() && p.back() == '"') p.pop_back();
    if (p.empty()) continue;
    const bool option = p[0] == '-' || p[0] == '/';
    const char letter = option && p.size() >= 2 ? static_cast<char>(std::toupper(static_cast<unsigned char>(p[1]))) : 0;
    if (letter == 'M' && (p.size() == 2 || p[2] == ':')) {
      // A bare /M sets no machine but still uses up the first place, so a later /M:name counts as
      // a second one.
      if (p.size() == 2) {
        machineTaken = true;
        continue;
      }
      if (!machineTaken) {
        machineTaken = true;
        std::string value = p.substr(3);
        // A name written as \\PC1 is stored as PC1. The opening quote of a quoted value is still
        // there at this point and goes too.
        value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\\' || c == '"'; }),
                    value.end());
        if (!value.empty()) f->machine = std::string(platform::CutToBytes(value, 15));
        continue;
      }
      // A second machine: dropped unless it is a quoted word.
      const std::string raw(platform::TrimBlanks(piece));
      // /M:"x" is dropped here as well, since only its value is quoted. "/M:x", quoted as a whole,
      // goes on to the tests below and can end up as the service name.
      if (!quoted(raw) || (raw.size() > 3 && raw[3] == '"' && raw.back() == '"')) continue;
    } else if (letter == 'T' && (p.size() == 2 || p[2] == ':')) {
      if (p.size() == 2) {
        timeoutTaken = true;
        continue;
      }
      if (!timeoutTaken) {
        timeoutTaken = true;
        const std::string value = p.substr(3);
        // A value with anything but digits leaves the form's timeout alone; a longer number keeps
        // its first three digits, so 1200 becomes 120.
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
          f->timeoutOn = true;
          f->timeout = value.substr(0, 3);
        }
        continue;
      }
      if (!quoted(std::string(platform::TrimBlanks(piece)))) continue;
    }
    // The plain words.
    const std::string upper = platform::UpperAscii(option ? p.substr(1) : std::string());
    // For a word without - or / the compared text is empty, so a service that is simply called S
    // is not taken for this option.
    if (upper == "S") {
      f->byServiceName = true;
    } else if (upper == "R") {
      f->returnState = true;
    } else if (upper == "A") {
      f->failIfAlready = true;
    } else if (upper == "D" || upper == "DA") {
      if (!dependentsTaken) f->dependents = upper == "DA" ? 1 : 2;
      dependentsTaken = true;
    } else if (auto it = upper.rfind("C:", 0) == 0
                             ? std::find_if(std::begin(kControls), std::end(kControls),
                                            [&](const char* k) { return platform::LowerAscii(upper.substr(2)) == k; })
                             : std::end(kControls);
               it != std::end(kControls)) {
      // The distance from the start of the table is the form's number: /C:pause gives 2.
      if (!controlTaken) f->control = static_cast<int>(it - std::begin(kControls));
      controlTaken = true;
    } else if (!serviceTaken) {
      // Whatever matched nothing above lands here, including an option with an unknown letter;
      // later ones are ignored.
      serviceTaken = true;
      p.erase(std::remove(p.begin(), p.end(), '"'), p.end());
      f->service = std::string(platform::CutToBytes(p, 128));
    }
  }
}

// Returns 0 for a usable form, 103 when no service name is left after removing outer quotes and
// blanks, and 104 for a timeout outside 10 to 999. The timeout is looked at only when it is
// switched on.
int CheckServiceForm(const ServiceControlForm& f) {
  std::string service = f.service;
  while (!service.empty() && service.front() == '"') service.erase(service.begin());
  while (!service.empty() && service.back() == '"') service.pop_back();
  if (platform::TrimBlanks(service).empty()) return 103;
  if (f.timeoutOn) {
    // A text that is no number reads as 0.
    const bool digits = !f.timeout.empty() && f.timeout.find_first_not_of("0123456789") == std::string::npos;
    // "1e3" counts as 0 and is refused; a number too large for the type comes back as its maximum
    // and is refused too.
    const unsigned long seconds = digits ? std::strtoul(f.timeout.c_str(), nullptr, 10) : 0;
    if (seconds < 10 || seconds > 999) return 104;
  }
  return 0;
}

// Returns 0 or the error code of the failed call. The list is emptied first, so after an error it
// holds no names from an earlier machine.
std::uint32_t ListServices(const std::string& machine, bool byServiceName, std::vector<std::string>* out) {
  out->clear();
  platform::ScHandle scm;
  if (platform::DWORD e = platform::OpenSCManager(machine, "", platform::SC_MANAGER_ENUMERATE_SERVICE, &scm)) return e;
  std::vector<platform::ENUM_SERVICE_STATUS> services;
  if (platform::DWORD e =
          platform::EnumServicesStatus(scm, platform::SERVICE_WIN32, platform::SERVICE_STATE_ALL, &services)) {
    return e;
  }
  for (const auto& s : services) out->push_back(byServiceName ? s.service_name : s.display_name);
  // Sorted by byte value, so ASCII capitals come before small letters.
  std::sort(out->begin(), out->end());
  return 0;
}

}  // namespace designer
