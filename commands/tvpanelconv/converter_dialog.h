// The converter's dialog: source and target file, execution folder, the
// option to output other items, and the start button. The checks and the
// conversion are dialog_logic's.
#pragma once

#include <functional>

#include <QDialog>

#include "commands/tvpanelconv/dialog_logic.h"
#include "commands/tvpanelconv/messages.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tvpanelconv {

class ConverterDialog : public QDialog {
 public:
  struct Hooks {
    std::function<void(int number, const QString& text, MessageIcon icon)> show;
    std::function<bool(const QString& text)> ask;  // Yes / No
    // The browse boxes; an empty answer is a cancel.
    std::function<QString(const QString& start)> pick_source;
    std::function<QString(const QString& start)> pick_target;
    std::function<QString(const QString& start)> pick_folder;
  };
  explicit ConverterDialog(Hooks hooks = {}, QWidget* parent = nullptr);

  QLineEdit* source() const { return source_; }
  QLineEdit* target() const { return target_; }
  QLineEdit* folder() const { return folder_; }
  QCheckBox* otherItems() const { return other_; }
  QPushButton* startButton() const { return start_; }
  void BrowseSource();
  void BrowseTarget();
  void BrowseFolder();
  void Start();
  void ShowVersion();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  DialogFields Fields() const;
  // The CP932 form of a path the user typed or chose, which must reach the
  // system as it is; false, with the refusal shown naming it, for one with
  // no faithful form.
  bool TypedPath(const QString& name, const QString& text, std::string* cp932);
  void SetFields(const DialogFields& f);

  Hooks hooks_;
  DoubleByteTable table_;
  QLineEdit* source_;
  QLineEdit* target_;
  QLineEdit* folder_;
  QCheckBox* other_;
  QPushButton* start_;
};

}  // namespace tvpanelconv
