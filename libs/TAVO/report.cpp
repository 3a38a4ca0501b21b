// Event-log entries under the suite's event source.
#include <string>
#include <vector>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/tavo.h"
#include "platform/eventlog/eventlog.h"

using namespace tavo;

namespace tavo {

// Message identifier of a TavoReportEvent number and severity; 0 for an
// unknown category or severity.
DWORD ReportEventId(DWORD number, DWORD severity) {
  // The severity picks a column in both tables, so it is checked before anything is looked up.
  if (severity > 2) return 0;
  DWORD category = number >> 16;
  DWORD n = number & 0xFFFF;
  static const DWORD kBase[3] = {0x600013EC, 0xA00013F6, 0xE0001400};
  static const DWORD kFixed[3][3] = {
      {0x60001389, 0xA0001393, 0xE000139D}, {0x6000138A, 0xA0001394, 0xE000139E}, {0x6000138B, 0xA0001395, 0xE000139F}};
  // The low word offsets the base here: number 5 with severity 1 gives 0xA00013F6 + 5 =
  // 0xA00013FB.
  if (category == 0 || category == 4) return kBase[severity] + n;
  // Categories 1 to 3 have one fixed identifier per severity and drop the low word: 0x00020007
  // with severity 2 gives 0xE000139E.
  if (category >= 1 && category <= 3) return kFixed[category - 1][severity];
  return 0;
}

}  // namespace tavo

extern "C" {

// Failures map to separate codes: 0x60000022 when the product cannot be read or has type -1,
// 0x60000024 for type 0, 0x60000023 when the log refuses the source or the record.
TAVO_DWORD _TavoReportEvent(TAVO_DWORD number, TAVO_DWORD severity, const char* text) {
  return Guarded([&]() -> DWORD {
    ProductDetails product;
    DWORD e = ReadProduct(&product);
    if (e != 0 || product.type == -1) return 0x60000022;
    if (product.type == 0) return 0x60000024;
    platform::EventSource source;
    if (source.Register("", product.short_name) != 0) return 0x60000023;
    DWORD id = ReportEventId(number, severity);
    // This must stay ahead of kTypes[severity]: ReportEventId gives 0 for a severity above 2,
    // which keeps that index in range.
    if (id == 0) return 0x60000000;
    static const WORD kTypes[3] = {platform::EVENTLOG_INFORMATION_TYPE, platform::EVENTLOG_WARNING_TYPE,
                                   platform::EVENTLOG_ERROR_TYPE};
    // A null text becomes one empty string, so the record carries exactly one insertion string.
    std::vector<std::string> strings{text != nullptr ? text : ""};
    if (source.Report(kTypes[severity], 0, id, strings) != 0) return 0x60000023;
    return 0;
  });
}

TAVO_DWORD TavoReportEvent(TAVO_DWORD number, TAVO_DWORD severity, const char* text) {
  return _TavoReportEvent(number, severity, text);
}

// Passes type and event_id on unmapped and answers 1 for success, 0 for failure, the reverse of
// TavoReportEvent.
TAVO_BOOL TavReportEvent(void* unused, TAVO_WORD type, TAVO_DWORD event_id, TAVO_WORD count, const char** strings,
                         TAVO_DWORD data_size, const void* data) {
  (void)unused;
  try {
    ProductDetails product;
    std::string name = "TAVO";
    if (ReadProduct(&product) == 0 && !product.short_name.empty()) name = product.short_name;
    platform::EventSource source;
    if (source.Register("", name) != 0) return 0;
    // A record the log did not take is a failure the caller is told of.
    const DWORD written = source.Report(type, 0, event_id, count, strings, data_size, data);
    source.Deregister();
    return written == 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
