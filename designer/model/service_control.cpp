/*
 * Turns the service-control form into the command's option text and back, and lists a machine's
 * services. Building puts the service name last, behind the options, because parsing accepts a
 * word without "/" or "-" only in that place. Both directions share kControls, so an option word
 * and its index in the form always agree. Parsing changes the form word by word and does not reset
 * it first, so the caller passes one that holds the defaults.
 */
#include "designer/model/service_control.h"

#include <algorithm>
#include <cstdlib>

#include "platform/service/service.h"
#include "platform/text/text.h"

namespace designer {

namespace {

// The index is the form's control value, so the order is fixed: "stop" is 1 and "disable" is 8.
constexpr const char* kControls[] = {"start", "stop", "pause", "continue", "reboot", "status", "auto", "manual", "disable"};

// Trimmed, without double quotes, quoted again when it holds a blank.
std::string Item(const std::string& s) {
  std::string t(platform::TrimBlanks(s));
  t.erase(std::remove(t.begin(), t.end(), '"'), t.end());
  return t.find(' ') == std::string::npos ? t : "\"" + t + "\"";
}


}  // namespace

std::vector<std::string> SplitParameters(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  // any is true while w holds something, so a run of blanks makes no empty words. A quote that is
  // never closed keeps the rest of the text in one word.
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

std::string BuildServiceCommand(const ServiceControlForm& f) {
  std::string out;
  auto add = [&out](const std::string& s) { out += s + " "; };
  std::string machine = Item(f.machine), service = Item(f.service);
  if (!machine.empty()) add("/M:" + machine);
  if (f.byServiceName) add("/S");
  if (f.dependents == 1) add("/DA");
  if (f.dependents == 2) add("/D");
  // The clamp keeps the index inside the table: a control of 12 gives "/C:disable".
  add(std::string("/C:") + kControls[std::clamp(f.control, 0, 8)]);
  if (f.returnState) add("/R");
  if (f.failIfAlready) add("/A");
  // The digits are written afresh, so "030" becomes "/T:30"; text that does not start with a
  // number becomes 0.
  if (f.timeoutOn) add("/T:" + std::to_string(std::strtoul(f.timeout.c_str(), nullptr, 10)));
  out += service;
  std::string t(platform::TrimBlanks(out));
  // The length counts after trimming, in bytes, and 255 itself still fits.
  return t.size() <= 255 ? t : std::string();
}

bool ParseServiceCommand(const std::string& para, ServiceControlForm* f) {
  std::vector<std::string> words = SplitParameters(para);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w(platform::TrimBlanks(words[i]));
    // Only a word quoted as a whole loses its quotes here. In /M:"host b" they stay in the machine
    // field, and Item() drops and renews them at the next build.
    if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
    if (w.empty()) continue;
    if (w[0] != '/' && w[0] != '-') {
      // The service is the last word (it may hold blanks when quoted).
      if (i + 1 != words.size()) return false;
      f->service = w;
      continue;
    }
    std::string o = platform::UpperAscii(w.substr(1));
    if (o.rfind("M:", 0) == 0) f->machine = w.substr(3);
    else if (o == "M" && i + 1 < words.size()) f->machine = words[++i];
    else if (o == "S") f->byServiceName = true;
    else if (o == "DA") f->dependents = 1;
    else if (o == "D") f->dependents = 2;
    else if (o == "R") f->returnState = true;
    else if (o == "A") f->failIfAlready = true;
    else if (o.rfind("T:", 0) == 0) {
      f->timeoutOn = true;
      f->timeout = w.substr(3);
    } else if (o.rfind("C:", 0) == 0) {
      std::string c = platform::LowerAscii(w.substr(3));
      auto it = std::find_if(std::begin(kControls), std::end(kControls), [&](const char* k) { return c == k; });
      if (it == std::end(kControls)) return false;
      f->control = static_cast<int>(it - std::begin(kControls));
    } else {
      return false;
    }
  }
  return true;
}

std::uint32_t ListServices(const std::string& machine, bool byServiceName, std::vector<std::string>* out) {
  // Emptied first, so after an error the caller does not find an earlier list.
  out->clear();
  platform::ScHandle scm;
  if (platform::DWORD e = platform::OpenSCManager(machine, "", platform::SC_MANAGER_ENUMERATE_SERVICE, &scm)) return e;
  std::vector<platform::ENUM_SERVICE_STATUS> services;
  if (platform::DWORD e =
          platform::EnumServicesStatus(scm, platform::SERVICE_WIN32, platform::SERVICE_STATE_ALL, &services)) {
    return e;
  }
  for (const auto& s : services) out->push_back(byServiceName ? s.service_name : s.display_name);
  std::sort(out->begin(), out->end());
  return 0;
}

}  // namespace designer
