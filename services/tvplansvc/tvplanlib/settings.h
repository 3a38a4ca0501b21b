// The schedule engine's settings under <product key>\TavoPlan\Parameters and
// the SJOBMAX key of TVPLANNER.INI, read once when the manager starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "libs/plancommon/service_log.h"
#include "libs/plancommon/tvtime.h"

namespace tvss {

struct TvssSettings {
  std::atomic<std::uint16_t> save_period{0};
  std::atomic<std::uint32_t> alert_type{0};
  std::atomic<std::uint32_t> check_time{0x636363};  // 99:99:99, never reached
  std::uint16_t max_cal_entries = 50;
  std::uint16_t max_holidays = 400;
  std::uint16_t max_sch_entries = 200;
  std::uint16_t max_same_time = 200;
  std::uint16_t max_rules = 50;
  std::uint16_t max_calendars = 10;
  std::uint16_t max_exclusive = 10;
  std::atomic<std::uint16_t> check_klv{0};
  std::uint32_t check_missing = 5;
  std::uint32_t commit_mode = 0;
  std::uint32_t data_recover = 0;

  int CheckHour() const { return int((check_time >> 16) & 0xFF); }
  int CheckMinute() const { return int((check_time >> 8) & 0xFF); }
  bool IsCheckMinute(const tvtime& t) const { return t.hour_ == CheckHour() && t.minute_ == CheckMinute(); }
};

// ini_path: TVPLANNER.INI in the service program's folder.
void TvssLoadParameters(const TvssParams& params, const std::string& ini_path, TvssSettings* s);

}  // namespace tvss
