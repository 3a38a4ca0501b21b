// Test support: a box plug-in loaded by name and driven as the event
// manager console drives it, its property sheet answered through the
// sheet's widgets (found by their control ids) while it runs modally.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabBar>
#include <QTimer>
#include <QWidget>

#include "gui/boxes/framework/plugin_loader.h"
#include "gui/boxes/framework/testing/box_testing.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"

namespace tvbox::testing {

using platform::gui::FromCp932;
using platform::gui::ToCp932;

// The widgets of a running sheet.
class Sheet {
 public:
  explicit Sheet(QDialog* d) : d_(d) {}
  QDialog* dialog() const { return d_; }
  template <typename W = QWidget>
  W* Find(int id) const {
    // A page's controls carry the page's id as their parent's name;
    // controls of different pages may share ids, so the shown page wins.
    W* shown = nullptr;
    for (W* w : d_->findChildren<W*>(QString::number(id)))
      if (shown == nullptr || w->isVisibleTo(d_)) shown = w;
    return shown;
  }
  void Edit(int id, const QString& text) {
    auto* e = Find<QLineEdit>(id);
    ASSERT_NE(e, nullptr) << id;
    e->setFocus();
    e->setText(text);
  }
  QString Text(int id) const {
    if (auto* e = Find<QLineEdit>(id)) return e->text();
    if (auto* c = Find<QComboBox>(id)) return c->currentText();
    return QString();
  }
  void SetComboText(int id, const QString& text) {
    auto* c = Find<QComboBox>(id);
    ASSERT_NE(c, nullptr) << id;
    c->setEditText(text);
  }
  void Click(int id) {
    auto* b = Find<QAbstractButton>(id);
    ASSERT_NE(b, nullptr) << id;
    b->click();
  }
  void Check(int id, bool on) {
    auto* b = Find<QAbstractButton>(id);
    ASSERT_NE(b, nullptr) << id;
    if (b->isChecked() != on) b->click();
  }
  void Select(int id, int index) {
    auto* c = Find<QComboBox>(id);
    ASSERT_NE(c, nullptr) << id;
    c->setCurrentIndex(index);
    emit c->activated(index);
  }
  // Selects the list item that shows text.
  void SelectText(int id, const QString& text) {
    auto* c = Find<QComboBox>(id);
    ASSERT_NE(c, nullptr) << id;
    const int i = c->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    Select(id, i);
  }
  bool Enabled(int id) const {
    QWidget* w = Find(id);
    return w != nullptr && w->isEnabled();
  }
  void Page(int index) { d_->findChild<QTabBar*>("tabs")->setCurrentIndex(index); }
  int Pages() const { return d_->findChild<QTabBar*>("tabs")->count(); }
  // The index of the common page ("共通項目").
  int CommonPage() const {
    auto* tabs = d_->findChild<QTabBar*>("tabs");
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->tabText(i) == QString::fromUtf8("共通項目")) return i;
    return -1;
  }
  int Shown() const { return d_->findChild<QTabBar*>("tabs")->currentIndex(); }
  // Saves the shown page as <name>.png in the build's screenshots folder.
  void Grab(const std::string& name) {
    QApplication::processEvents();
    EXPECT_TRUE(platform::gui::testing::SaveScreenshot(d_, QString::fromStdString(name)));
  }
  // Presses OK: "" when the sheet closed, else the text of the message
  // box that kept it open (answered with OK).
  QString Ok() {
    QString message;
    QTimer::singleShot(0, [&message] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        message = box->text();
        box->accept();
      }
    });
    Click(1);
    QApplication::processEvents();
    return message;
  }
  void Cancel() { Click(2); }

 private:
  QDialog* d_;
};

// One box object of a plug-in bound by name, handled as the console does.
class ConsoleBox {
 public:
  explicit ConsoleBox(const std::string& library) : library_(library) {
    TestApp();
    BindFailure why;
    bound_ = LoadBoxPlugin(LibraryPath(BinDir(), library), &fn, &why);
    EXPECT_TRUE(bound_) << why.Describe();
    if (bound_) {
      EXPECT_TRUE(fn.ConstProp(&h, HostFor(library)));
    }
  }
  ~ConsoleBox() {
    if (h) fn.DestProp(h);
  }
  bool ok() const { return bound_ && h != nullptr; }
  static QApplication& TestApp() { return platform::gui::testing::App(); }

  // The console's property dialog: name, icon and error choice in, the
  // sheet answered by answer, FixProp on a confirmation (else
  // CancelProp); the dialog's result.
  int Dialog(std::uint8_t mode, const std::function<void(Sheet&)>& answer) {
    fn.SetBoxName(h, name);
    fn.SetPIconFName(h, icon_file);
    fn.SetPIconIdx(h, icon_index);
    fn.SetPErrProc(h, error_choice);
    bool answered = false;
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (d == nullptr) return;
      answered = true;
      Sheet s(d);
      answer(s);
      if (d->isVisible()) s.Cancel();
    });
    const int r = fn.DispPropDialog(h, mode);
    EXPECT_TRUE(answered || r == -1);
    const std::string before = name;
    name = fn.GetBoxName(h);
    if (r == 1 && mode == 1) {
      fn.FixProp(h);
      error_choice = fn.GetPErrProc(h);
      icon_file = fn.GetPIconFName(h);
      icon_index = fn.GetPIconIdx(h);
    } else {
      fn.CancelProp(h);
      name = before;
    }
    return r;
  }
  // The box's own save data.
  std::string Own() {
    std::string out;
    EXPECT_EQ(fn.FormProp(h, &out), 0);
    return out;
  }
  std::string Common() {
    std::string out;
    EXPECT_TRUE(fn.FormatCommData(h, &out));
    return out;
  }

  BoxPluginExports fn;
  BoxHandle h = nullptr;
  std::string name = "box";
  std::string icon_file;
  std::int32_t icon_index = 0;
  std::int32_t error_choice = 0;

 private:
  std::string library_;
  bool bound_ = false;
};

}  // namespace tvbox::testing
