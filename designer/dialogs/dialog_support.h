// What the designer's dialogs share: the small-dialog placement, a
// numbered message through the effects seam, and text fields that hold
// CP932 text.
#pragma once

#include <functional>
#include <string>

#include <QLineEdit>
#include <QString>

#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

class QDialog;

namespace designer {

// Shows the designer's message of that number; true for Yes or OK.
bool ShowDesignerMessage(platform::gui::Effects& effects, QWidget* owner, int number);

// Runs a store that may answer 670 (a reversed end-code range): asks, and
// on Yes stores again with the range accepted. 0 when stored; else the
// message was shown (or the question declined) and the dialog stays.
int StoreAskingForReversedRange(platform::gui::Effects& effects, QWidget* owner,
                                const std::function<int(bool reversedAccepted)>& store);

// A field limited to max characters, holding CP932 text.
QLineEdit* TextField(QWidget* parent, const std::string& cp932, int max);
inline std::string FieldText(const QLineEdit* e) { return platform::gui::ToCp932(e->text()); }

// Centres a small dialog, its left edge rounded down to a multiple of 8.
void PlaceSmallDialog(QDialog& dialog);

}  // namespace designer
