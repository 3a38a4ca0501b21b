#pragma once

#include <QDialog>
#include <QFont>
#include <string>

#include "gui/tvmonitor/core/dialog_forms.h"
#include "gui/tvmonitor/core/settings.h"
#include "platform/gui/effects.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;

namespace monitor {

// Operating-environment dialog "動作環境設定" (dialog 144): a working copy
// of the settings; OK keeps the checked form (form()), "登録" writes it to
// tavowatch.ini, "既定値" fills it from [ENV_DEF], "ﾍﾙﾌﾟ" opens the
// dialog's help topic (11351). The seconds, days and base-hour fields
// have spins (203, 208, 243) within the ranges of [ENV_MINI], [ENV_MAX]
// and 0 to 23.
class EnvDialog : public QDialog {
  Q_OBJECT
 public:
  EnvDialog(platform::gui::Effects& effects, QWidget* parent, const MonitorSettings& settings);
  EnvForm form() const;
  void setForm(const EnvForm& f);
  // OK: true and accepted, or the message shown and the dialog kept.
  bool Ok();
  // "登録": the checks, then the keys written; the settings stay as they
  // are. A font picked before it is written at the OK that follows.
  bool Register();
  void Defaults();
  const EnvForm& accepted() const { return accepted_; }

  // The font as the font dialog picks it (tests set it without the dialog).
  void setPickedFont(const QFont& f);
  bool fontPicked() const { return font_picked_; }
  const QFont& pickedFont() const { return font_; }

 private:
  QTabWidget* tabs_ = nullptr;
  QCheckBox *update_ = nullptr, *start_day_on_ = nullptr, *run_dir_ = nullptr, *run_mac_ = nullptr;
  QLineEdit *seconds_ = nullptr, *days_ = nullptr, *queue_ = nullptr, *editor_ = nullptr, *hour_ = nullptr;
  QCheckBox *tool_bar_ = nullptr, *stat_bar_ = nullptr, *edit_sel_ = nullptr, *job_nest_ = nullptr,
            *detail_nest_ = nullptr, *vexo_ = nullptr, *hour_on_ = nullptr;
  QComboBox *colour_ = nullptr, *type_ = nullptr;
  QRadioButton *narrow_ = nullptr, *wide_ = nullptr;
  QPushButton *queue_browse_ = nullptr, *editor_browse_ = nullptr, *font_button_ = nullptr;
  QWidget *seconds_spin_ = nullptr, *days_spin_ = nullptr, *hour_spin_ = nullptr;
  platform::gui::Effects& effects_;
  QFont font_;
  bool font_picked_ = false;
  bool registered_ = false;  // 登録 pressed since the last font pick
  void Enable();
  int Check();
  // The field with its spin (two arrows named by the control's number)
  // stepping it within low..high.
  QWidget* WithSpin(QLineEdit* field, const char* name, int low, int high, QWidget** spin);
  std::string watch_;
  QString help_file_;
  bool ex_use_;
  EnvRanges ranges_;
  int stored_days_ = 0;
  std::string stored_edit_;
  EnvForm accepted_;
};

// Writes the [FONT] keys of the list font into tavowatch.ini.
bool WriteFontSettings(const QFont& f, const std::string& watch_file);

}  // namespace monitor
