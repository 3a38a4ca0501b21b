#include "gui/tvnetwatch/viewer_window.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <QApplication>
#include <QHeaderView>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include "gui/tvmonitor/core/monitor_records.h"
#include "platform/gui/application.h"
#include "platform/gui/gui.h"

namespace netviewer {

namespace gui = platform::gui;

namespace {

int g_term_pipe[2] = {-1, -1};

void OnTerm(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_term_pipe[1], &c, 1);
}

QString Time(std::uint32_t t) {
  if (t == 0) return "-";
  const time_t tt = t;
  tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

QString Field(const char* text, std::size_t width) {
  return gui::FromCp932(std::string_view(text, strnlen(text, width)));
}

}  // namespace

ViewerWindow::ViewerWindow(Kind kind, ViewerOptions options, StatusSource source)
    : kind_(kind), o_(std::move(options)), source_(std::move(source)) {
  QString title = QString(kTitlePrefix) + " - ジョブ番号 " + QString::number(o_.job);
  if (!o_.server.empty()) title += " [" + QString::fromStdString(o_.server) + "]";
  setWindowTitle(title);
  table_ = new QTreeWidget;
  table_->setRootIsDecorated(false);
  if (kind_ == Kind::kWatch) {
    table_->setHeaderLabels({"項目", "内容"});
  } else {
    table_->setHeaderLabels(
        {"ジョブ番号", "ジョブ名", "状態", "終了コード", "開始時刻", "終了時刻", "ユーザ", "ジョブキュー"});
  }
  setCentralWidget(table_);
  if (o_.tool_bar) {
    QToolBar* tools = addToolBar("ツールバー");
    tools->addAction("更新(&R)", this, [this] { Refresh(); });
    tools->addAction("閉じる(&X)", this, [this] { close(); });
  }
  if (o_.status_bar) statusBar()->showMessage("準備完了");
  if (o_.period_sec > 0) {
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { Refresh(); });
    timer->start(o_.period_sec * 1000);
  }
  resize(kind_ == Kind::kWatch ? 460 : 760, 300);
  Refresh();
}

void ViewerWindow::Refresh() {
  JOBINFO info{};
  info.dwSize = sizeof info;
  const std::uint32_t e = source_(o_, &info);
  table_->clear();
  if (e != 0) {
    if (o_.status_bar)
      statusBar()->showMessage(QString("ジョブの状態を取得できません (0x%1)").arg(e, 8, 16, QChar('0')));
    return;
  }
  const int shown = monitor::JobDisplayState(info.dwStatus);
  // A job that has not ended has no end time, whatever the record's field
  // still holds from an earlier run (a rerun keeps the last one).
  const std::uint32_t end_time = monitor::IsActiveJobState(shown) ? 0 : info.dwEndTime;
  const QString state = gui::FromCp932(monitor::kJobStateWords[shown]);
  const QStringList values = {QString::number(info.dwJobNo),
                              Field(info.szJobName, sizeof info.szJobName),
                              state,
                              QString::number(info.lExitCode),
                              Time(info.dwStartTime),
                              Time(end_time),
                              Field(info.szUserName, sizeof info.szUserName),
                              Field(info.szQueueName, sizeof info.szQueueName)};
  if (kind_ == Kind::kWatch) {
    const QStringList names = {"ジョブ番号", "ジョブ名", "状態",   "終了コード",
                               "開始時刻",   "終了時刻", "ユーザ", "ジョブキュー"};
    for (int i = 0; i < names.size(); ++i) table_->addTopLevelItem(new QTreeWidgetItem({names[i], values[i]}));
  } else {
    table_->addTopLevelItem(new QTreeWidgetItem(values));
  }
  // Every column as wide as its title and its text (the row of the job
  // net's state shows its times whole); the window grows to show them
  // all, up to the screen's width.
  const int columns = kind_ == Kind::kWatch ? 1 : table_->columnCount();
  for (int c = 0; c < columns; ++c) table_->resizeColumnToContents(c);
  if (kind_ == Kind::kStatus) {
    int wanted = 0;
    for (int c = 0; c < table_->columnCount(); ++c) wanted += table_->columnWidth(c);
    // Before the first showing the table fills the window less its frame.
    const int room = table_->isVisible() ? table_->viewport()->width() : width() - 2 * table_->frameWidth();
    if (wanted > room) {
      const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect();
      const int grow = wanted - room + table_->frameWidth() * 2;
      resize(screen.isEmpty() ? width() + grow : std::min(width() + grow, screen.width()), height());
    }
  }
  if (o_.status_bar) {
    QString s = "更新: " + Time(static_cast<std::uint32_t>(std::time(nullptr)));
    if (o_.hidden_mode) s += "  非表示ジョブモード";
    statusBar()->showMessage(s);
  }
}

int RunViewer(Kind kind, int argc, char** argv) {
  // SIGTERM (the monitor's close) closes the window as its close box does.
  // The handler is in place before the toolkit starts, which can take a
  // while on a loaded machine: a close asked for meanwhile waits in the
  // pipe until the event loop reads it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_term_pipe) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
  }
  platform::gui::ExitWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  ViewerOptions o;
  if (!ParseViewerArgs(args, &o)) {
    std::fprintf(stderr,
                 "usage: %s <job number> <update seconds> <tool bar 0|1> <status bar 0|1> "
                 "<hidden-job mode 0|1> [-SERVER name]\n",
                 kind == Kind::kWatch ? "tvnetwatch" : "tvnetstatus");
    return 2;
  }
  ViewerWindow w(kind, o, [](const ViewerOptions& opt, JOBINFO* info) {
    return TavoGetJobStatus(opt.server.empty() ? nullptr : opt.server.c_str(), opt.job, info);
  });
  QSocketNotifier term(g_term_pipe[0], QSocketNotifier::Read);
  QObject::connect(&term, &QSocketNotifier::activated, &w, [&w] { w.close(); });
  w.show();
  return app.exec();
}

}  // namespace netviewer
