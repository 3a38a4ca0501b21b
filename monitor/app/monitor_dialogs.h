// The monitor's dialogs on the GUI layer. Each keeps its logic in the
// widget-free classes of monitor/core (job_detail, hidden_jobs,
// submit_form, stdout_pager, search_form, columns) and only shows it:
// the job detail dialog, the hide/show confirmation, the submission and
// its detail settings, the standard-output viewer, the reconnection
// window, the search condition dialog and its display, and the two
// column dialogs. Messages go through the monitor's string table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QDialog>
#include <QFileDialog>
#include <QFont>
#include <QPoint>

#include "api/tavo.h"
#include "monitor/app/monitor_window.h"
#include "monitor/core/columns.h"
#include "monitor/core/dialog_forms.h"
#include "monitor/core/hidden_jobs.h"
#include "monitor/core/search_form.h"
#include "monitor/core/stdout_pager.h"
#include "monitor/core/submit_form.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QProgressBar;
class QRadioButton;
class QTabWidget;

namespace monitor {

// Where the job detail dialog gets a job's settings: the client library
// in the program, a table in tests. Called on a worker thread.
struct DetailSource {
  std::function<bool(DWORD job, JOBINFO* out)> job;
  std::function<bool(DWORD job, const std::string& queue, TV_QUEUE_JOB_RECORD* out)> queue_job;
};
DetailSource LibraryDetailSource(const std::string& server);

// Job detail dialog "ジョブ詳細情報". step(+1/-1) moves the list's current
// entry and returns the job then current (0 none) with its queue.
class JobDetailDialog : public QDialog {
  Q_OBJECT
 public:
  using Step = std::function<bool(int delta, DWORD* job, std::string* queue)>;
  JobDetailDialog(QWidget* parent, bool queue_list, DWORD job, std::string queue, DetailSource source,
                  Step step);
  QString text() const;
  QPushButton* releaseButton() const { return release_; }
  DWORD job() const { return job_; }
  const std::vector<std::string>& resources() const { return resources_; }
  // Fills the text again (button 562); the result arrives with loaded().
  void Refresh();
  void Prev();
  void Next();
  void Copy();
  // The release request reached its answer (enables 563 again).
  void ReleaseDone();

 signals:
  void loaded(bool found);
  void releaseExclusive(DWORD job, std::string queue, std::vector<std::string> resources);

 private:
  void Apply(bool found, std::string text, std::vector<std::string> resources);
  bool queue_list_;
  DWORD job_;
  std::string queue_;
  DetailSource source_;
  Step step_;
  QPlainTextEdit* edit_ = nullptr;
  QPushButton* release_ = nullptr;
  std::vector<std::string> resources_;
  int generation_ = 0;
};

// Confirmation of hiding or showing finished jobs, one selected job at a
// time ("はい", "いいえ", "すべて", "中止"). entries: the selected jobs to
// which the action applies, with their business names (UTF-8).
class HideJobDialog : public QDialog {
  Q_OBJECT
 public:
  HideJobDialog(QWidget* parent, bool show_again, std::vector<std::pair<DWORD, QString>> entries);
  // The same confirmation for a control (caption and verb of the control).
  HideJobDialog(QWidget* parent, const QString& caption, const QString& verb,
                std::vector<std::pair<DWORD, QString>> entries);
  // The jobs confirmed.
  const std::vector<DWORD>& confirmed() const { return confirmed_; }
  QString shownBusiness() const;
  void Yes();
  void No();
  void All();
  void Stop();

 private:
  void ShowCurrent();
  std::vector<std::pair<DWORD, QString>> entries_;
  std::size_t at_ = 0;
  std::vector<DWORD> confirmed_;
  QLabel* business_ = nullptr;
};

// The detail settings "詳細設定" of a submission.
class SubmitDetailDialog : public QDialog {
  Q_OBJECT
 public:
  SubmitDetailDialog(QWidget* parent, SubmitDetail* block);
  QComboBox* priority() const { return priority_; }
  QCheckBox* keepOutput() const { return keep_; }
  QLineEdit* outputFile() const { return file_; }
  QCheckBox* limit() const { return limit_; }
  QLineEdit* hours() const { return hours_; }
  QLineEdit* minutes() const { return minutes_; }
  QComboBox* method() const { return method_; }
  void setAppend(bool on);
  // "設定": 0 and the block written, or the message shown.
  int Confirm();

 private:
  SubmitDetail* block_;
  QComboBox* priority_ = nullptr;
  QCheckBox* keep_ = nullptr;
  QLineEdit* file_ = nullptr;
  QWidget* overwrite_ = nullptr;
  QWidget* append_ = nullptr;
  QCheckBox* limit_ = nullptr;
  QLineEdit* hours_ = nullptr;
  QLineEdit* minutes_ = nullptr;
  QComboBox* method_ = nullptr;
};

// The submission dialog "ジョブ投入". submit sends the job and reports the
// answer through answered().
class SubmitDialog : public QDialog {
  Q_OBJECT
 public:
  SubmitDialog(QWidget* parent, SubmitSettings settings, const JobEntry* prefill);
  QLineEdit* business() const { return business_; }
  QLineEdit* job() const { return job_; }
  QLineEdit* parameters() const { return parameters_; }
  QLineEdit* runDir() const { return run_dir_; }
  QLineEdit* queue() const { return queue_; }
  SubmitDetail& detail() { return detail_; }
  // "実行": builds the request; false (and the message shown) when invalid.
  bool Execute();
  void Clear();
  // Fills job name, business name and run folder from a file's path.
  void FillFromFile(const QString& path);
  // The service's answer: accepted closes the dialog, a refusal keeps it open.
  void Answered(bool accepted);
  const SubmitBuild& built() const { return built_; }
  QPushButton* okButton() const { return ok_; }

 signals:
  void submit(monitor::Submission job);

 private:
  SubmitSettings settings_;
  SubmitDetail detail_;
  SubmitBuild built_;
  QLineEdit* business_ = nullptr;
  QLineEdit* job_ = nullptr;
  QLineEdit* parameters_ = nullptr;
  QLineEdit* run_dir_ = nullptr;
  QLineEdit* queue_ = nullptr;
  QPushButton* ok_ = nullptr;
};

// The standard-output viewer "標準出力表示".
class StdoutDialog : public QDialog {
  Q_OBJECT
 public:
  // local_path: the output file on this machine; named: the output went to
  // a file the submitter named (never discarded from here).
  StdoutDialog(QWidget* parent, const QString& business, const std::string& local_path, bool named);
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
  QPushButton* discardButton() const { return discard_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* prevButton() const { return prev_; }

 private:
  void Show();
  StdoutPager pager_;
  int open_message_ = 0;
  bool named_;
  std::function<bool()> confirm_;
  QPlainTextEdit* text_ = nullptr;
  QLabel* page_ = nullptr;
  QPushButton *prev_ = nullptr, *next_ = nullptr, *refresh_ = nullptr, *discard_ = nullptr;
};

// "再接続中": shown while the monitor reconnects on its own.
class ReconnectDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ReconnectDialog(QWidget* parent);
  void setAttempt(int n, int of);
 signals:
  void cancelled();

 private:
  QLabel* attempt_ = nullptr;
};

// Search condition dialog "検索条件 - ジョブ情報/ジョブキュー情報".
class SearchDialog : public QDialog {
  Q_OBJECT
 public:
  // ini: tavowatch.ini for the history; may_name_users: permission 0x40.
  SearchDialog(QWidget* parent, ListType type, const SearchForm& start, std::string ini,
               bool may_name_users);
  // The form as the widgets hold it.
  SearchForm form() const;
  void setForm(const SearchForm& f);
  // "実行": the condition, or 0 and the message shown.
  bool Execute();
  const SearchCondition& condition() const { return condition_; }

  struct TextRow {
    QCheckBox* on;
    QComboBox* text;
  };
  struct WhenRow {
    QCheckBox* on;
    QCheckBox* date_only;
    QCheckBox* time_only;
    QLineEdit *month, *day, *hour, *minute;
    QComboBox* compare;
  };
  TextRow business, job_name, queue, user, runner, submitter;
  WhenRow start{}, end{};
  QCheckBox* elapsed_on = nullptr;
  QLineEdit *hours = nullptr, *minutes = nullptr, *seconds = nullptr;
  QComboBox* elapsed_compare = nullptr;
  QCheckBox* state_on = nullptr;
  QComboBox* state = nullptr;
  QCheckBox* priority_on = nullptr;
  QComboBox* priority = nullptr;
  QCheckBox* scheduled = nullptr;
  QCheckBox* method_on = nullptr;
  QComboBox* method = nullptr;
  QCheckBox* end_code_on = nullptr;
  QLineEdit *end_low = nullptr, *end_high = nullptr;

 private:
  ListType type_;
  std::string ini_;
  SearchCondition condition_;
};

// Condition display "検索条件": the conditions of a search window and of
// the search windows it was made from.
class ConditionDialog : public QDialog {
  Q_OBJECT
 public:
  ConditionDialog(QWidget* parent, const QString& title, ListType type,
                  const std::vector<SearchCondition>& chain);
  QStringList lines() const;

 private:
  QListWidget* list_ = nullptr;
};

// Column width "桁数" of one kind (dialog 143).
class ColumnWidthDialog : public QDialog {
  Q_OBJECT
 public:
  ColumnWidthDialog(QWidget* parent, int kind, int width);
  QSpinBox* edit() const { return edit_; }
  // OK: true and the width kept, or message 167.
  bool Confirm(const QString& typed);
  int width() const { return width_; }

 private:
  int kind_, width_;
  QSpinBox* edit_ = nullptr;
};

// Column choice "表示項目設定 - ..." (dialog 141).
class ColumnDialog : public QDialog {
  Q_OBJECT
 public:
  ColumnDialog(QWidget* parent, ListType type, ColumnSet set);
  QListWidget* hidden() const { return hidden_; }
  QListWidget* shown() const { return shown_; }
  void Add();
  void Remove();
  // Changes the width of the selected shown column (false: not resizable).
  bool SetWidth(int width);
  // "設定": false while no column is shown.
  bool Confirm();
  const ColumnSet& result() const { return result_; }

 private:
  void Fill(QListWidget* list, int kind, int width);
  ListType type_;
  ColumnSet result_;
  QListWidget* hidden_ = nullptr;
  QListWidget* shown_ = nullptr;
};

// Writes the [FONT] keys of the list font into tavowatch.ini.
bool WriteFontSettings(const QFont& f, const std::string& watch_file);

// The colour of updated rows by its index 0-9.
QColor UpdateColor(int index);

// Operating-environment dialog "動作環境設定" (dialog 144): a working copy
// of the settings; OK keeps the checked form (form()), "登録" writes it to
// tavowatch.ini, "既定値" fills it from [ENV_DEF].
class EnvDialog : public QDialog {
  Q_OBJECT
 public:
  EnvDialog(QWidget* parent, const MonitorSettings& settings);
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

// The legend of the job list's row marks "ジョブタイプアイコン" (dialog
// 157) and the job queue guide "ジョブキューガイド" (dialog 159), shown
// with their top-left corner at a screen point.
class LegendDialog : public QDialog {
  Q_OBJECT
 public:
  LegendDialog(QWidget* parent, ListType type, QPoint at);
  QStringList texts() const;
};

// Print options "印刷" (dialog 152) before a list is printed.
class PrintOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  PrintOptionsDialog(QWidget* parent, const PrintOptions& current);
  // "実行": true with options(), or message 180/181/182 and the field focused.
  bool Execute();
  const PrintOptions& options() const { return options_; }
  QCheckBox *page = nullptr, *date = nullptr, *title = nullptr;
  QLineEdit *top = nullptr, *bottom = nullptr, *left = nullptr;

 private:
  PrintOptions options_;
};

// "ジョブ情報受信": shown while the first cycle after connecting arrives.
class ReceiveDialog : public QDialog {
  Q_OBJECT
 public:
  ReceiveDialog(QWidget* parent, bool bar, unsigned long max_jobs);
  void Update(int what, long count);
  QString text() const;
  QProgressBar* bar() const { return bar_; }
 signals:
  void cancelled();

 private:
  ReceiveProgress progress_;
  QLabel* text_ = nullptr;
  QProgressBar* bar_ = nullptr;
};

// The progress window of a printing or a CSV export (dialog 153): the
// caller's caption, label ("印刷中...") and text (the list window's title);
// "ｷｬﾝｾﾙ" moves the state from running (1) to cancelled (2) and closes.
class AbortDialog : public QDialog {
  Q_OBJECT
 public:
  AbortDialog(QWidget* parent, const QString& caption, const QString& label, const QString& text);
  int state() const { return state_; }
  QLabel *label = nullptr, *text = nullptr;
  QPushButton* cancel = nullptr;

 private:
  int state_ = 1;
};

// "ＣＳＶ形式で保存": the file of a CSV export ("CSVﾌｧｲﾙ(*.csv)" first, then
// "全てのﾌｧｲﾙ(*.*)"; extension "csv" by default) and what goes into it:
// "表示のみ" (the shown columns, selected at the start) or "すべて".
class CsvSaveDialog : public QFileDialog {
  Q_OBJECT
 public:
  explicit CsvSaveDialog(QWidget* parent);
  // The chosen file; empty when none.
  QString file() const;
  bool allColumns() const;
  QRadioButton *shown_only = nullptr, *all = nullptr;
};

// Move confirmation (dialog 155): the dragged job's business name and
// the target window's queue; "はい" sends, "いいえ" does not.
class MoveJobDialog : public QDialog {
  Q_OBJECT
 public:
  MoveJobDialog(QWidget* parent, const QString& business, const QString& target_queue);
  QString business() const;
  QString queue() const;

 private:
  QLabel *business_ = nullptr, *queue_ = nullptr;
};

}  // namespace monitor
