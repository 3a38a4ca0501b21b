/*
 * Rejects text whose CP932 form outgrows the limit; Invalid makes Qt refuse the edit.
 */
#include "platform/gui/byte_limit.h"

#include "platform/gui/gui.h"

namespace platform::gui {

QValidator::State Cp932ByteLimit::validate(QString& input, int&) const {
  return limit > 0 && static_cast<int>(ToCp932(input).size()) > limit ? Invalid : Acceptable;
}

}  // namespace platform::gui
