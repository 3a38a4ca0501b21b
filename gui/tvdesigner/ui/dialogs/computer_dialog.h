// The computer-name chooser of the backup dialogs' "参照" buttons: the
// machines the program lists (this computer and the machines the server
// knows), one of which the user picks.
#pragma once

#include <string>
#include <vector>

#include <QDialog>

class QListWidget;

namespace platform::gui {
class Effects;
}

namespace designer {

class ComputerNameDialog : public QDialog {
  Q_OBJECT

 public:
  // names in CP932; the one equal to `current` (case ignored) is chosen.
  ComputerNameDialog(const std::vector<std::string>& names, const std::string& current, const QString& prompt,
                     QWidget* parent = nullptr);
  // The chosen name; empty when none is.
  std::string chosen() const;
  // Chooses the entry of that name; false when the list has none.
  bool Choose(const std::string& name);

 private:
  QListWidget* list_;
};

// Runs the chooser; true with the chosen name in *name.
bool ChooseComputerName(platform::gui::Effects& effects, QWidget* owner, const QString& prompt,
                        const std::vector<std::string>& names, std::string* name);

}  // namespace designer
