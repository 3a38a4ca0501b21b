// The frame's outputs: the CSV export and the print of a job list (laid
// out by gui/tvmonitor/core from a copy of the rows, drawn by the layer's page
// printer), the standard-output viewer and the job-net viewers.
#include <fstream>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMdiArea>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryFile>

#include "gui/tvmonitor/app/monitor_probe.h"
#include "gui/tvmonitor/app/monitor_window.h"
#include "gui/tvmonitor/core/hidden_jobs.h"
#include "gui/tvmonitor/core/list_print.h"
#include "gui/tvmonitor/core/stdout_pager.h"
#include "gui/tvmonitor/core/submit_form.h"
#include "gui/tvmonitor/ui/dialogs/abort_dialog.h"
#include "gui/tvmonitor/ui/dialogs/csv_save_dialog.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "gui/tvmonitor/ui/dialogs/print_options_dialog.h"
#include "gui/tvmonitor/ui/dialogs/stdout_dialog.h"
#include "platform/gui/page_printer.h"
#include "platform/share/share_file.h"
#include "platform/text/text.h"

namespace monitor {

// ---- CSV ----------------------------------------------------------------------------

bool MonitorWindow::SaveListCsv() {
  ListWindow* w = ActiveJobListWindow();
  if (!w) return false;
  if (w->filter()->rowCount() == 0) {
    Show(190);
    return false;
  }
  CsvSaveDialog d(this);
  if (Run(d) != QDialog::Accepted || d.file().isEmpty()) {
    // Cancelled (or the dialog failed): only the trace knows.
    Trace(static_cast<int>(TraceType::Error), 0, QString::fromUtf8("GetSaveFileNameｴﾗｰ"));
    return false;
  }
  const QString path = d.file();
  // A name with no faithful form is asked nothing: the export refuses it.
  std::string name;
  if (gui::ToCp932Exact(path, &name) &&
      QFileInfo::exists(QFile::decodeName(QByteArray::fromStdString(platform::SystemPath(name)))) && !Ask(404))
    return false;
  return ExportCsvOf(w, path, d.allColumns());
}

bool MonitorProbe::ExportListCsv(const QString& path, bool all_columns) {
  ListWindow* w = w_.ActiveJobListWindow();
  return w && w_.ExportCsvOf(w, path, all_columns);
}

bool MonitorWindow::ExportCsvOf(const ListWindow* w, const QString& path, bool all_columns) {
  // The rows the window lists and the column set as they are now: a poll
  // that lands meanwhile changes neither what is written nor its columns.
  const std::vector<JobEntry> rows = JobsOf(w);
  if (rows.empty()) {
    Show(190);
    return false;
  }
  const ColumnSet set = settings_.job_set;
  std::string text = CsvHeading(set, all_columns);
  for (const JobEntry& j : rows) text += CsvLine(j, set, all_columns);
  // The chosen name crosses into the file system's character set here; a
  // name with no faithful CP932 form is refused, never written as another.
  const std::optional<std::string> name = gui::ChosenPath(effects_, this, path);
  if (!name) return false;
  std::ofstream f(platform::SystemPath(*name), std::ios::binary | std::ios::trunc);
  if (!f) {
    Trace(static_cast<int>(TraceType::Error), static_cast<unsigned>(errno), QString::fromUtf8("ﾌｧｲﾙｵｰﾌﾟﾝ ｴﾗｰ"));
    Show(191);
    return false;
  }
  // "保存中..." over a disabled main window while the file is written.
  const AbortForm form{QString::fromUtf8("保存"), QString::fromUtf8("保存中..."), w->windowTitle().left(99)};
  auto progress = std::make_unique<AbortDialog>(this, form);
  setEnabled(false);
  progress->setEnabled(true);
  progress->show();
  emit progressShown(form.caption, form.label, form.text);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.flush();
  const bool written = static_cast<bool>(f);
  f.close();
  setEnabled(true);
  progress.reset();
  SetStatus(" ");
  if (!written) {
    Show(192);
    return false;
  }
  return true;
}

// ---- printing -------------------------------------------------------------------------

bool MonitorWindow::PrintActiveList() {
  ListWindow* w = ActiveJobListWindow();
  if (!w || page_printer_) return false;
  if (w->filter()->rowCount() == 0) {
    Show(183);
    return false;
  }
  PrintOptionsDialog o(effects_, this, print_options_);
  if (Run(o) != QDialog::Accepted) return false;  // cancelled: nothing printed
  print_options_ = o.options();
  // The set-up printer (on landscape paper without margins), else the
  // default printer, else a PDF file.
  gui::PaperSetup paper;
  paper.doc_name = "TavoWatch";
  paper.pdf_title = w->windowTitle().left(99);
  paper.creator = "TavoWatch";
  paper.landscape = paper.full_page = paper.override_setup = true;
  print_target_ = print_path_.Open(paper, [this] { return print_path_.ChoosePdf(this, QString::fromUtf8("印刷")); });
  if (!print_target_) return false;
  // A cancel aborts a printer's job; a PDF file is removed instead.
  QPrinter* job = print_target_.pdf_file().isEmpty() ? print_target_.printer() : nullptr;
  return PrintOn(w, *print_target_.device(), job, false);
}

bool MonitorWindow::PrinterSetup() { return print_path_.Setup(this, QString::fromUtf8("ﾌﾟﾘﾝﾀ設定")); }

bool MonitorProbe::PrintListPdf(const QString& path) {
  ListWindow* w = w_.ActiveJobListWindow();
  if (!w) return false;
  gui::PaperSetup paper;
  paper.doc_name = w->windowTitle().left(99);
  paper.creator = "TavoWatch";
  paper.landscape = paper.full_page = true;
  gui::PrintTarget pdf = gui::PrintPath::OpenPdf(path, paper);
  return w_.PrintOn(w, *pdf.device(), nullptr, true);
}

bool MonitorWindow::PrintOn(const ListWindow* w, QPagedPaintDevice& dev, QPrinter* printer, bool at_once) {
  std::vector<JobEntry> rows = JobsOf(w);
  if (rows.empty()) {
    Show(183);
    print_target_.Discard();
    return false;
  }
  // Several marked entries: only those are printed, in list order.
  const std::vector<gui::RowKey> marked = gui::SelectedKeys(w->view());
  if (marked.size() > 1) {
    std::vector<JobEntry> only;
    for (const JobEntry& j : rows)
      if (std::find(marked.begin(), marked.end(), j.job_no) != marked.end()) only.push_back(j);
    rows = std::move(only);
  }
  gui::PrintSetup setup;
  setup.left_mm = print_options_.left;
  setup.top_mm = print_options_.top;
  setup.bottom_mm = print_options_.bottom;
  setup.font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  setup.font.setPointSize(9);
  const gui::PageGrid grid = gui::MeasurePages(dev, setup);
  const QString title = w->windowTitle().left(99);
  ListPrint laid = LayOutListPrint(rows, settings_.job_set, print_options_, grid, gui::ToCp932(title),
                                   QDate::currentDate().toString("yyyy/MM/dd").toStdString());
  print_pages_ = laid.page_numbers;
  printed_jobs_ = laid.jobs;
  receive_state_ = 1;
  if (at_once) {
    gui::PagePrinter p(&dev, printer, setup);
    if (p.PrintAll(std::move(laid.pages)) != gui::PagePrinter::Outcome::kPrinted) {
      Show(179);
      return false;
    }
    return true;
  }
  // "印刷中..." over a disabled main window while the pages are drawn, one
  // per turn of the event loop; its cancel is heard between pages.
  abort_dialog_ = new AbortDialog(this, {QString::fromUtf8("印刷"), QString::fromUtf8("印刷中..."), title});
  emit progressShown(abort_dialog_->form().caption, abort_dialog_->form().label, abort_dialog_->form().text);
  print_child_ = CurrentChild();
  setEnabled(false);
  abort_dialog_->setEnabled(true);
  abort_dialog_->show();
  page_printer_ = new gui::PagePrinter(&dev, printer, setup, this);
  connect(abort_dialog_, &AbortDialog::cancelled, this, [this] {
    if (page_printer_) page_printer_->Cancel();
  });
  SetPollTimer(false);
  page_printer_->Start(std::move(laid.pages), [this](gui::PagePrinter::Outcome o) {
    if (o == gui::PagePrinter::Outcome::kFailed) Show(179);
    EndPrint(o == gui::PagePrinter::Outcome::kPrinted);
  });
  return true;
}

void MonitorWindow::EndPrint(bool printed) {
  setEnabled(true);
  delete abort_dialog_;
  abort_dialog_ = nullptr;
  if (page_printer_) {
    page_printer_->deleteLater();
    page_printer_ = nullptr;
  }
  // A cancelled print leaves no half document behind.
  if (!printed) print_target_.Discard();
  print_target_ = {};
  SetPollTimer(true);
  // Disabling the frame moved the activation; the printed window is the
  // active one again.
  if (print_child_) {
    mdi_->setActiveSubWindow(print_child_);
    print_child_->widget()->setFocus();
  }
  print_child_ = nullptr;
  emit printDone(printed);
}

// ---- standard output --------------------------------------------------------------------

std::string MonitorWindow::StdoutLocalPath(const JobEntry& j, int* message) const {
  *message = 0;
  // The output is there only for a job that kept it (flag bit 12) and has
  // an output name.
  if ((j.kind & 0x1000) == 0 || j.output_file.empty()) {
    *message = 52;
    return {};
  }
  // A share path: the pager reads it here or through the server's hostd.
  return StdoutSourcePath(snapshot_.stdout_share, j.output_file, (j.kind & 0x800) != 0, message);
}

StdoutDialog* MonitorWindow::OpenStdout() {
  ListWindow* w = ActiveJobListWindow();
  const auto sel = SelectedJobs(w);
  if (sel.empty()) return nullptr;
  if (sel.size() > 1) {
    Show(54);
    return nullptr;
  }
  const JobEntry* j = jobs_->Find(sel[0]);
  if (!j) return nullptr;
  if ((j->kind & 0x1000) != 0 && !j->output_file.empty())
    Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("標準出力表示"),
          StdoutFilePath(snapshot_.stdout_share, j->output_file));
  int message = 0;
  const std::string local = StdoutLocalPath(*j, &message);
  if (message) {
    Show(message);
    return nullptr;
  }
  // An editor chosen but none named (or only blanks) cannot be started:
  // message 94, and no viewer in its place.
  if (settings_.edit_sel && QProcess::splitCommand(QString::fromStdString(settings_.edit)).isEmpty()) {
    Show(94);
    return nullptr;
  }
  if (settings_.edit_sel) {
    // The editor the user named gets a private copy (0600) that is deleted
    // when the editor ends, not after a guess at when it has read it.
    auto* copy = new QTemporaryFile(QDir::tempPath() + "/TvlXXXXXX", this);
    std::string bytes;
    if (platform::ReadShareFile(local, &bytes) != 0) {
      Trace(static_cast<int>(TraceType::Error), 0, QString::fromUtf8("標準出力ﾌｧｲﾙ"), local);
      delete copy;
      Show(92);
      return nullptr;
    }
    if (!copy->open() || copy->write(bytes.data(), static_cast<qint64>(bytes.size())) < 0) {
      delete copy;
      Show(92);
      return nullptr;
    }
    copy->flush();
    const QStringList words = QProcess::splitCommand(QString::fromStdString(settings_.edit));
    if (words.isEmpty()) {
      delete copy;
      return nullptr;
    }
    gui::ProgramStart start;
    start.program = words.front().toStdString();
    for (int i = 1; i < words.size(); ++i) start.args.push_back(words[i].toStdString());
    start.args.push_back(copy->fileName().toStdString());
    start.user_chosen = true;
    start.on_end = [copy = QPointer<QTemporaryFile>(copy)](DWORD) { delete copy.data(); };
    if (effects_.StartProgram(start) != 0) {
      delete copy;
      Show(94);
    }
    return nullptr;
  }
  auto* d = new StdoutDialog(effects_, this, Cp(j->business), local, (j->kind & 0x800) != 0);
  if (d->openMessage()) {
    Trace(static_cast<int>(TraceType::Error), 0, QString::fromUtf8("標準出力ﾌｧｲﾙ"), local);
    Show(d->openMessage());
    delete d;
    return nullptr;
  }
  connect(d, &StdoutDialog::discardFailed, this,
          [this, local] { Trace(static_cast<int>(TraceType::Error), 0, QString::fromUtf8("標準出力破棄ｴﾗｰ"), local); });
  return d;
}

// ---- job-net viewers ------------------------------------------------------------------------

bool MonitorWindow::StartNetViewer(const JobEntry& j) {
  if ((j.kind & 0x0F) != 5) {
    Show(51);
    return false;
  }
  ViewerSettings v;
  v.alternative = settings_.alternative_viewer;
  v.auto_update = settings_.auto_update;
  v.auto_sec = settings_.auto_sec;
  v.tool_bar = settings_.tool_bar;
  v.status_bar = settings_.status_bar;
  v.hidden_mode = settings_.vexo;
  v.server_switch = settings_.server_switch;
  // The viewer of this installation, from the program folder, through the
  // checked start; never one found on the search path.
  gui::ProgramStart start;
  start.program = settings_.folder.empty() ? std::string() : settings_.folder + NetViewerProgram(v);
  start.args = NetViewerArgs(j.job_no, v);
  std::int64_t pid = 0;
  if (start.program.empty() || effects_.StartProgram(start, &pid) != 0) {
    Show(50);
    return true;
  }
  viewer_pids_.push_back(pid);
  std::string line = start.program;
  for (const std::string& a : start.args) line += " " + a;
  Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("ﾈｯﾄ表示"), line);
  return true;
}

void MonitorWindow::CloseNetViewers() {
  // Only the viewers this monitor started: the seam holds them until they
  // end, so an id is never another process's.
  for (qint64 pid : viewer_pids_) effects_.StopProgram(pid);
  viewer_pids_.clear();
}

}  // namespace monitor
