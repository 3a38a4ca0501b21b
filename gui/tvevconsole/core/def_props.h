// The rules of the definition property dialog: the retry interval in its
// unit, the conversions between units, and the checks of OK.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace evconsole {

class CEveDrivData;
class CMapEveDriv;

// Units of the retry interval: 0 minutes, 1 seconds, 2 milliseconds.
std::uint32_t UnitMaximum(int unit);
std::uint32_t ToUnit(std::uint32_t value, int from, int to);
std::uint32_t ToMilliseconds(std::uint32_t value, int unit);

struct DefPropsForm {
  std::string name;               // CP932
  std::string retry_count = "5";  // as typed: decimal digits
  std::string interval;           // as typed, in the unit
  int unit = 1;
};

DefPropsForm FormOf(const CEveDrivData& def);
// The box common library's check of a decimal number's text against its
// largest value (ChkNumStr): 0 accepted, 1 empty, 2 not a number, 3 too
// long, out of range or with a leading zero.
using NumberCheck = std::function<std::int32_t(const std::string& text, std::uint32_t max)>;
// The interval's text in its unit: "" when accepted, else its message.
std::string CheckInterval(const std::string& interval, int unit, const NumberCheck& check);
// The retry count's text: "" when it is a number of 0 to 1000, else the
// message that refuses it.
std::string CheckRetryCount(const std::string& count);
// The message that refuses OK, or "" (the form may then be applied).
std::string CheckForm(const DefPropsForm& f, const CEveDrivData& def, const CMapEveDriv& map, const NumberCheck& check);
void ApplyForm(const DefPropsForm& f, CEveDrivData* def);

// The dialog's status group: the state, who runs, registered or edits the
// definition and on which machine (CP932; a label left empty shows no row
// text). me and machine: this console's user and computer.
struct DefStatusLines {
  std::string state, user_label, user, machine_label, machine;
};
DefStatusLines StatusLinesOf(const CEveDrivData& def, const std::string& me, const std::string& machine);

}  // namespace evconsole
