// The power calendar: the machine-stop periods that the outside power
// library KELVOFF writes into TVSSKLV.DAT in the schedule data folder, as
// 16-byte records "YYMMDDhhmm" + kind ('F' off, 'N' on) + 5 unread bytes.
// Two-digit years are read as 2000 to 2099.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/plancommon/service_log.h"
#include "libs/plancommon/tvtime.h"

namespace tvss {

struct STvssKlvPeriod {
  tvtime off, on;
  bool Contains(const tvtime& t) const { return off < t && t < on; }
};

class CTvssKlvCalendar {
 public:
  // Asks the library to write the file and reads it; 0 or the failure code.
  std::uint32_t Refresh(const TvssParams& params, const std::string& data_folder);
  // Reads the file alone (the read step of Refresh).
  std::uint32_t ReadFile(const std::string& path);
  bool IsInStopPeriod(const tvtime& t, std::size_t* remembered = nullptr) const;
  tvtime LastOnTime() const;
  std::size_t size() const { return periods_.empty() ? 0 : periods_.size() - 1; }
  const STvssKlvPeriod& at(std::size_t i) const { return periods_.at(i); }

  static bool ParseStamp(const char* digits, tvtime* t);

 private:
  std::vector<STvssKlvPeriod> periods_;  // ends with the 9999/99/99 marker
};

}  // namespace tvss
