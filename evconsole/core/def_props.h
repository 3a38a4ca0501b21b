// The rules of the definition property dialog: the retry interval in its
// unit, the conversions between units, and the checks of OK.
#pragma once

#include <cstdint>
#include <string>

namespace evconsole {

class CEveDrivData;
class CMapEveDriv;

// Units of the retry interval: 0 minutes, 1 seconds, 2 milliseconds.
std::uint32_t UnitMaximum(int unit);
std::uint32_t ToUnit(std::uint32_t value, int from, int to);
std::uint32_t ToMilliseconds(std::uint32_t value, int unit);

struct DefPropsForm {
  std::string name;  // CP932
  std::uint32_t retry_count = 5;
  std::string interval;  // as typed, in the unit
  int unit = 1;
};

DefPropsForm FormOf(const CEveDrivData& def);
// The message that refuses OK, or "" (the form may then be applied).
std::string CheckForm(const DefPropsForm& f, const CEveDrivData& def, const CMapEveDriv& map);
void ApplyForm(const DefPropsForm& f, CEveDrivData* def);

}  // namespace evconsole
