/*
 * Builds a small non-modal progress window with a cancel button, whose state the caller reads
 * through state().
 */
#include "monitor/dialogs/abort_dialog.h"

#include <cstdio>
#include <ctime>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "monitor/dialogs/dialog_support.h"

namespace monitor {

// The widgets belong to the dialog, which deletes them with itself. Being non-modal, it does not
// block the caller, whose work has to let events run for a click on cancel to arrive.
AbortDialog::AbortDialog(QWidget* parent, const QString& caption, const QString& label_text,
                         const QString& changing)
    : QDialog(parent) {
  setWindowTitle(caption);
  setModal(false);
  auto* v = new QVBoxLayout(this);
  label = new QLabel(label_text, this);
  text = new QLabel(changing, this);
  text->setMinimumWidth(240);
  v->addWidget(label);
  v->addWidget(text);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  row->addStretch();
  cancel = Button(this, row, "ｷｬﾝｾﾙ");
  row->addStretch();
  connect(cancel, &QPushButton::clicked, this, [this] {
    // Set before close(), so the state already reads cancelled when the window goes. Closing it in
    // another way leaves the state at 1.
    state_ = 2;
    close();
  });
  gui::CenterOnScreen(this);
}

}  // namespace monitor
