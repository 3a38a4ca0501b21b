#pragma once

#include <string>
#include <QDialog>
#include <QFont>

#include "monitor/core/dialog_forms.h"
#include "monitor/core/settings.h"
#include "platform/gui/effects.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace monitor {

// Operating-environment dialog "動作環境設定" (dialog 144): a working copy
// of the settings; OK keeps the checked form (form()), "登録" writes it to
// tavowatch.ini, "既定値" fills it from [ENV_DEF].
class EnvDialog : public QDialog {
  Q_OBJECT
 public:
  EnvDialog(platform::gui::Effects& effects, QWidget* parent, const MonitorSettings& settings);
  EnvForm form() const;
  void setForm(const EnvForm& f);
  // OK: true and accepted, or the message shown and the dialog kept.
  bool Ok();
  // "登録": the checks, then the keys written; the settings stay as they are.
  bool Register();
  void Defaults();
  const EnvForm& accepted() const { return accepted_; }

  QTabWidget* tabs = nullptr;
  QCheckBox *update = nullptr, *start_day_on = nullptr, *run_dir = nullptr, *run_mac = nullptr;
  QLineEdit *seconds = nullptr, *days = nullptr, *queue = nullptr, *editor = nullptr, *hour = nullptr;
  QCheckBox *tool_bar = nullptr, *stat_bar = nullptr, *edit_sel = nullptr, *job_nest = nullptr,
            *detail_nest = nullptr, *vexo = nullptr, *hour_on = nullptr;
  QComboBox *colour = nullptr, *type = nullptr;
  QRadioButton *narrow = nullptr, *wide = nullptr;
  QPushButton *queue_browse = nullptr, *editor_browse = nullptr, *font_button = nullptr;
  // The font as the font dialog picks it (tests set it without the dialog).
  void setPickedFont(const QFont& f);
  bool fontPicked() const { return font_picked_; }
  const QFont& pickedFont() const { return font_; }

 private:
  platform::gui::Effects& effects_;
  QFont font_;
  bool font_picked_ = false;
  void Enable();
  int Check();
  std::string watch_;
  bool ex_use_;
  EnvRanges ranges_;
  int stored_days_ = 0;
  std::string stored_edit_;
  EnvForm accepted_;
};

// Writes the [FONT] keys of the list font into tavowatch.ini.
bool WriteFontSettings(const QFont& f, const std::string& watch_file);

}  // namespace monitor
