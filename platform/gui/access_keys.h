// Labels that name an access key ("値(&V)"): a label shows the key
// underlined, and takes the focus to its field, only when it knows that
// field (its buddy); without one it shows "(&V)" as it stands. A form row
// whose field is a layout (an edit with its browse button, a spin box with
// its unit) gets no buddy from the form, nor does a label placed beside
// its field in a grid or a row. The application gives every such label
// the first field after it when a window is shown.
#pragma once

#include <QStringList>

class QApplication;
class QWidget;

namespace platform::gui {

// Gives every label under root that names an access key and has no buddy
// the first widget taking the focus in the field that follows it (its
// form row's field, the next cell of its grid row, the next item of its
// row or column). Returns how many labels it gave one.
int GiveLabelsTheirFields(QWidget* root);

// The texts of the labels under root that show their access key as it
// stands (named, no buddy). Hidden labels count too.
QStringList LabelsShowingTheirKey(QWidget* root);

// From now on every window the application shows has its labels given
// their fields (GiveLabelsTheirFields) first.
void GiveLabelsTheirFieldsOnShow(QApplication& app);

}  // namespace platform::gui
