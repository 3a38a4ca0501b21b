// The command-parameter confirmation ("コマンドパラメータの確認"): the
// command and the parameters a dialog built, to be confirmed before they go
// into the box; parameters beyond the box's 255 bytes are only reported.
#pragma once

#include <string>

#include <QDialog>

class QPlainTextEdit;

namespace designer {

class ParamConfirmDialog : public QDialog {
  Q_OBJECT

 public:
  ParamConfirmDialog(const std::string& command, const std::string& parameters, QWidget* parent = nullptr);
  // The bytes beyond the limit (0: the text fits and may be confirmed).
  int excess() const { return excess_; }
  QString shownText() const;

 private:
  int excess_ = 0;
  QPlainTextEdit* text_;
};

}  // namespace designer
