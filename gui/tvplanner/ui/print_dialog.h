// The print settings dialog: which header items to print and the margins
// (0 to 50 mm); OK refuses a margin out of range with its message and
// stays open. The abort dialog of a print run: "印刷中..." with the title
// and "ｷｬﾝｾﾙ", which stops the run between pages.
#pragma once

#include <functional>

#include <QDialog>

#include "gui/tvplanner/core/list_print.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace planner {

class PrintDialog : public QDialog {
 public:
  PrintDialog(const PrintOptions& options, std::function<void(int message)> say, QWidget* parent = nullptr);
  void SetForm(const PrintOptions& o);
  PrintOptions form() const;
  // OK: the margins checked; false (message shown, the dialog stays) when
  // one is out of range.
  bool Confirm();
  // A margin's spin button (0 top, 1 bottom, 2 left): up 50 gives 0,
  // down 0 gives 50; no number counts as 0.
  void StepMargin(int field, int delta);

 private:
  std::function<void(int)> say_;
  QCheckBox *page_, *date_, *title_;
  QLineEdit *top_, *bottom_, *left_;
};

// Dialog 211 "印刷", modeless for the run, centred on its owner with the
// focus on ｷｬﾝｾﾙ: the print state 1 while printing, 2 once cancelled.
class AbortDialog : public QDialog {
 public:
  AbortDialog(const QString& title, QWidget* parent);
  QString label() const;
  QString title() const;
  int state() const { return state_; }
  // The Cancel button's work (once): the state 2, then on_cancel.
  void Cancel();
  QPushButton* cancel_button() const { return cancel_; }
  std::function<void()> on_cancel;

 protected:
  void reject() override { Cancel(); }

 private:
  QLabel *label_, *title_;
  QPushButton* cancel_;
  int state_ = 1;
};

}  // namespace planner
