/*
 * Fills a settings structure from stored numeric parameters, using a default for each one that
 * cannot be read and holding the limits to fixed caps. The entry limit also depends on an INI key.
 * Loading can write too: three values are stored back when their read fails.
 */
#include "services/tvplansvc/tvplanlib/settings.h"

#include <algorithm>

#include "platform/ini/ini.h"

namespace tvss {
namespace {

std::uint16_t Word(const TvssParams& p, const char* name, std::uint16_t absent, std::uint16_t cap) {
  std::uint16_t v = absent;
  if (p.ReadWord(name, &v) != 0) v = absent;
  return std::min(v, cap);
}

std::uint32_t DwordWritten(const TvssParams& p, const char* name, std::uint32_t absent) {
  std::uint32_t v = absent;
  // The result of the write is ignored, so the default is used even when it cannot be stored.
  if (p.ReadDword(name, &v) != 0) {
    v = absent;
    (void)p.WriteDword(name, v);
  }
  return v;
}

}  // namespace

void TvssLoadParameters(const TvssParams& p, const std::string& ini_path, TvssSettings* s) {
  s->save_period = Word(p, "SavePeriod", 0, 10);
  std::uint32_t v = 0;
  s->alert_type = p.ReadDword("AlertType", &v) == 0 ? v : 0;
  s->check_time = p.ReadDword("CheckTime", &v) == 0 ? (v & 0xFFFFFF) : 0x636363;
  s->max_cal_entries = Word(p, "MaxNumCalEntry", 50, 50);
  s->max_holidays = Word(p, "MaxNumHolPerEntry", 400, 400);
  std::uint16_t sch = Word(p, "MaxNumSchEntry", 200, 0xFFFF);
  int ini = int(platform::GetPrivateProfileInt("CONTROL", "SJOBMAX", 200, ini_path.c_str()));
  // The larger source wins, up to 1000: 300 with SJOBMAX=500 gives 500. A parameter below 200
  // takes effect only if SJOBMAX is lowered too, because its default of 200 would win.
  s->max_sch_entries = std::uint16_t(std::min(1000, std::max(int(sch), ini & 0xFFFF)));
  s->max_same_time = Word(p, "MaxNumSchEntryAtSameTime", 200, 1000);
  s->max_rules = Word(p, "MaxNumSchPerEntry", 50, 50);
  s->max_calendars = Word(p, "MaxNumCalPerEntry", 10, 10);
  s->max_exclusive = Word(p, "MaxNumExlPerEntry", 10, 10);
  // Absent: the check stays off and nothing is written (the settings
  // request is its only writer).
  s->check_klv = Word(p, "CheckKLV", 0, 0xFFFF);
  s->check_missing = DwordWritten(p, "CheckMissing", 5);
  s->commit_mode = DwordWritten(p, "SchCommitMode", 0);
  s->data_recover = DwordWritten(p, "DataRecover", 0);
}

}  // namespace tvss
