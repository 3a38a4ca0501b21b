// A text field's limit in what its record stores: CP932 bytes, never
// characters. A text longer than the limit cannot be typed or pasted, so
// nothing is cut when the dialog closes.
#pragma once

#include <QValidator>

namespace platform::gui {

class Cp932ByteLimit : public QValidator {
 public:
  // limit 0: any length.
  Cp932ByteLimit(int limit, QObject* parent) : QValidator(parent), limit(limit) {}
  State validate(QString& input, int& pos) const override;
  int limit;
};

}  // namespace platform::gui
