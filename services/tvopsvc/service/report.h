// The service's event-log reports. Every report carries the service's
// display name as its first insertion string.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"
#include "services/tvopsvc/service/event_types.h"

namespace opsvc {

using platform::DWORD;
using platform::WORD;

inline constexpr char kServiceName[] = "tvopsvc";
inline constexpr char kDisplayName[] = "TAVO/TavoWatch サービス";
// The event source when the product information names none.
inline constexpr char kFamilySource[] = "TAVO";

// The client library's report call: one report under the suite's source,
// category 0. Nonzero on success.
int ClientReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings, const void* data,
                      DWORD data_size);

// A report written directly with the named source (the installed-version
// and status-report failures). false when it could not be written.
bool ReportEventDirect(const std::string& source, WORD type, DWORD event_id, const std::vector<std::string>& strings);

void ServiceReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings = {});
void ServiceReportEventEx(WORD type, DWORD event_id, DWORD data_size, const void* data,
                          const std::vector<std::string>& strings);
// Error reports "O300" (0), "O301" (1), "O302" (2), "O500" (3) with the
// number, and the file concerned as a further string when one is given;
// any other index reports nothing. Always -1.
int ReportCodeEvent(int index, long number, const std::string& file = "");
// Error report 0xE00004B5 with the error and the caller's position number.
void ReportErrorLine(long error, int position);

}  // namespace opsvc
