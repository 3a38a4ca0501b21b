#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "gui/tvmonitor/core/stdout_pager.h"
#include "platform/gui/effects.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace monitor {

// The standard-output viewer "標準出力表示".
class StdoutDialog : public QDialog {
  Q_OBJECT
 public:
  // local_path: the output file on this machine; named: the output went to
  // a file the submitter named (never discarded from here).
  StdoutDialog(platform::gui::Effects& effects, QWidget* parent, const QString& business, const std::string& local_path,
               bool named);
  // Messages of the opening (0 when the first page shows).
  int openMessage() const { return open_message_; }
  QString text() const;
  QString pageLabel() const;
  void Next();
  void Prev();
  void Refresh();
  // Asks (message 403) and deletes; confirm replaces the question in tests.
  bool Discard();
  void set_confirm(std::function<bool()> f) { confirm_ = std::move(f); }
  // Whether "ﾃﾞｰﾀ破棄" can be used (never for a named output file).
  bool discardable() const;

 signals:
  // The output file could not be deleted (message 93 shown).
  void discardFailed();

 private:
  platform::gui::Effects& effects_;
  void Show();
  StdoutPager pager_;
  int open_message_ = 0;
  bool named_;
  std::function<bool()> confirm_;
  QPlainTextEdit* text_ = nullptr;
  QLabel* page_ = nullptr;
  QPushButton *prev_ = nullptr, *next_ = nullptr, *refresh_ = nullptr, *discard_ = nullptr, *close_ = nullptr;
};

}  // namespace monitor
