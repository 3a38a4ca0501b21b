/*
 * Provides the spin arrows and the file choice that the dialogs share. The arrows rewrite the
 * field's text through SpinField, and PickFile turns paths between QString and CP932 around
 * whichever pickers are set at the time of the call.
 */
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

#include <optional>

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/core/dialog_forms.h"
#include "libs/tvdialogs/library_pickers.h"

namespace monitor {
namespace {
gui::Pickers* g_pickers = nullptr;
}  // namespace

gui::Pickers& MonitorPickers() { return g_pickers != nullptr ? *g_pickers : tvdialogs::TheLibraryPickers(); }

// The pointer is kept, not owned: the pickers must live until another pointer or nullptr is set.
void SetMonitorPickers(gui::Pickers* pickers) { g_pickers = pickers; }

QWidget* WithSpin(QLineEdit* field, const char* name, int low, int high, QWidget** spin) {
  auto* box = new QWidget(field->parentWidget());
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  // The field moves into the box, so the caller must lay out the returned box and not the field.
  field->setParent(box);
  h->addWidget(field);
  *spin = new QWidget(box);
  (*spin)->setObjectName(name);
  auto* arrows = new QVBoxLayout(*spin);
  arrows->setContentsMargins(0, 0, 0, 0);
  arrows->setSpacing(0);
  for (const auto& [arrow, delta] : {std::pair{Qt::UpArrow, 1}, std::pair{Qt::DownArrow, -1}}) {
    auto* b = new QToolButton(*spin);
    b->setObjectName(delta > 0 ? "up" : "down");
    b->setArrowType(arrow);
    // The field keeps the focus while its spin steps it.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(true);
    b->setFixedSize(16, 11);
    arrows->addWidget(b);
    // The button is the connection's context, so the connection ends with it. The delta gets a
    // name of its own because C++17 does not let a lambda capture a structured binding.
    QObject::connect(b, &QToolButton::clicked, b, [field, low, high, d = delta] {
      field->setText(QString::fromStdString(SpinField(Text(field), d, low, high)));
    });
  }
  h->addWidget(*spin);
  return box;
}

QString PickFile(QWidget* owner, const QString& title, const QString& start, bool folder) {
  std::optional<std::string> chosen;
  if (folder) {
    chosen = MonitorPickers().Folder({owner, title.toStdString(), ToCp(start)});
  } else {
    gui::FileRequest r;
    r.owner = owner;
    r.caption = title.toStdString();
    r.start = ToCp(start);
    chosen = MonitorPickers().OpenFile(r);
  }
  return chosen ? Cp(*chosen) : QString();
}

}  // namespace monitor
