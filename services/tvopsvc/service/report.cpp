#include "services/tvopsvc/service/report.h"

#include <cstdio>
#include <string>

#include "libs/TAVO/tavo.h"
#include "platform/eventlog/eventlog.h"
#include "services/tvopsvc/service/service_log.h"

namespace opsvc {

int ClientReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings, const void* data,
                      DWORD data_size) {
  std::vector<const char*> ptrs;
  ptrs.reserve(strings.size());
  for (const std::string& s : strings) ptrs.push_back(s.c_str());
  return TavReportEvent(nullptr, type, event_id, static_cast<TAVO_WORD>(ptrs.size()), ptrs.data(), data_size, data) != 0
             ? 1
             : 0;
}

bool ReportEventDirect(const std::string& source_name, WORD type, DWORD event_id,
                       const std::vector<std::string>& strings) {
  platform::EventSource source;
  if (source.Register("", source_name.empty() ? kFamilySource : source_name) != 0) return false;
  return source.Report(type, 0, event_id, strings) == 0;
}

void ServiceReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings) {
  ServiceReportEventEx(type, event_id, 0, nullptr, strings);
}

void ServiceReportEventEx(WORD type, DWORD event_id, DWORD data_size, const void* data,
                          const std::vector<std::string>& strings) {
  std::vector<std::string> all;
  all.reserve(strings.size() + 1);
  all.emplace_back(kDisplayName);
  all.insert(all.end(), strings.begin(), strings.end());
  if (ClientReportEvent(type, event_id, all, data, data_size) != 0) return;
  // The entry is lost to the event log (a damaged or full log file): the
  // service log keeps what it said, so that the operator still learns of
  // it (a job's end among them).
  std::string said;
  for (const std::string& s : strings) said += " [" + s + "]";
  ServiceLog("EVENT LOG WRITE ERROR (id=0x%08X)%s", static_cast<unsigned>(event_id), said.c_str());
}

int ReportCodeEvent(int index, long number, const std::string& file) {
  static const struct {
    DWORD id;
    const char* code;
  } kCodes[] = {{0xE0000514, "O300"}, {0xE0000515, "O301"}, {0xE0000516, "O302"}, {0xE00005DC, "O500"}};
  if (index >= 0 && index < 4) {
    // The code and the number; the file only where the caller names one.
    std::vector<std::string> strings{kCodes[index].code, std::to_string(number)};
    if (!file.empty()) strings.push_back(file);
    ServiceReportEvent(kEventError, kCodes[index].id, strings);
  }
  return -1;
}

void ReportErrorLine(long error, int position) {
  ServiceReportEvent(kEventError, 0xE00004B5, {std::to_string(error), std::to_string(position)});
}

}  // namespace opsvc
