#include "gui/tvmonitor/ui/dialogs/submit_dialog.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "libs/tvdialogs/queue_dialog.h"
#include "platform/gui/byte_limit.h"
#include "platform/text/text.h"

namespace monitor {

SubmitDialog::SubmitDialog(gui::Effects& effects, QWidget* parent, SubmitSettings settings,
                           const SubmitPrefill* prefill)
    : QDialog(parent), effects_(effects), settings_(std::move(settings)) {
  setWindowTitle(U("ジョブ投入"));
  auto* g = new QGridLayout(this);
  int r = 0;
  // A field with its "参照" button when browse is given.
  // Its row's label and button: hidden with the field where a setting
  // leaves it out.
  std::vector<QWidget*> row_of;
  auto field = [&](const char* label, int limit, std::function<void(QLineEdit*)> browse = nullptr) {
    row_of.clear();
    auto* l = new QLabel(U(label), this);
    g->addWidget(l, r, 0);
    auto* e = new QLineEdit(this);
    // The limit counts what the request stores: CP932 bytes. Typing is
    // held to it; a text put in whole (a drop, a chooser) is kept whole
    // and refused on 実行 when too long, never cut to another path.
    e->setValidator(new platform::gui::Cp932ByteLimit(limit, e));
    e->setMinimumWidth(320);
    g->addWidget(e, r, 1);
    row_of = {l, e};
    if (browse) {
      auto* b = new QPushButton(U("参照"), this);
      b->setAutoDefault(false);
      g->addWidget(b, r, 2);
      connect(b, &QPushButton::clicked, this, [e, browse] { browse(e); });
      row_of.push_back(b);
    }
    ++r;
    return e;
  };
  business_ = field("業務名(&T):", 32);
  job_ = field("ｼﾞｮﾌﾞ名(&J):", 255, [this](QLineEdit* e) {
    const QString p = PickFile(this, U("ジョブ名参照"), e->text());
    if (p.isEmpty()) return;
    e->setText(p);
    run_dir_->setText(Cp(FolderOfPath(ToCp(p))));
    if (business_->text().isEmpty()) business_->setText(Cp(BusinessOfPath(ToCp(p))));
  });
  parameters_ = field("ﾊﾟﾗﾒｰﾀ(&P):", 255);
  parameters_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(parameters_, &QWidget::customContextMenuRequested, this, [this] {
    if (parameters_->hasFocus()) InsertParameterFile();
  });
  run_dir_ = field("実行ﾃﾞｨﾚｸﾄﾘ(&D):", 255, [this](QLineEdit* e) {
    const QString p = PickFile(this, QString(), e->text(), true);
    if (!p.isEmpty()) e->setText(p);
  });
  for (QWidget* w : row_of) w->setVisible(settings_.run_dir);
  business_->setObjectName("business");
  job_->setObjectName("job");
  parameters_->setObjectName("parameters");
  run_dir_->setObjectName("folder");
  auto choose_queue = [this](QLineEdit* e) {
    // The client library's job queue dialog over the monitored server.
    char queue[64] = {};
    const std::string typed = ToCp(e->text());
    std::snprintf(queue, sizeof queue, "%s", typed.c_str());
    if (OpenJobQueDlgEx(this, settings_.server.c_str(), settings_.rights_server.c_str(), queue, 1, 0) == 1)
      e->setText(Cp(queue));
  };
  queue_ = field("ｼﾞｮﾌﾞｷｭｰ名(&A):", 15, choose_queue);
  queue_->setObjectName("queue");
  if (settings_.fixed_queue) {
    // The fixed queue: its label and its name as text, in place of the
    // field, its label and its button.
    for (QWidget* w : row_of) w->setVisible(false);
    --r;
    g->addWidget(new QLabel(U("ｼﾞｮﾌﾞｷｭｰ名:"), this), r, 0);
    auto* fixed = new QLabel(Cp(settings_.fixed_queue_name), this);
    fixed->setObjectName("fixed_queue");
    g->addWidget(fixed, r, 1);
    ++r;
  }
  auto* row = new QHBoxLayout;
  g->addLayout(row, r, 0, 1, 2);
  ok_ = Button(this, row, "実行");
  QPushButton* cancel = Button(this, row, "ｷｬﾝｾﾙ");
  QPushButton* clear = Button(this, row, "ｸﾘｱ");
  QPushButton* detail = Button(this, row, "詳細設定...");
  connect(ok_, &QPushButton::clicked, this, &SubmitDialog::Execute);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(clear, &QPushButton::clicked, this, &SubmitDialog::Clear);
  connect(detail, &QPushButton::clicked, this, [this] {
    SubmitDetailDialog d(effects_, this, &detail_);
    effects_.RunDialog(d);
  });
  // Leaving the job name fills an empty business name.
  connect(job_, &QLineEdit::editingFinished, this, [this] {
    if (business_->text().isEmpty() && !job_->text().isEmpty())
      business_->setText(Cp(BusinessOfPath(ToCp(job_->text()))));
  });
  gui::CenterOnScreen(this);
  if (prefill && prefill->found) {
    business_->setText(Cp(prefill->fields.business));
    job_->setText(Cp(prefill->fields.job));
    parameters_->setText(Cp(prefill->fields.parameters));
    if (settings_.run_dir) run_dir_->setText(Cp(prefill->fields.run_dir));
    if (!settings_.fixed_queue) queue_->setText(Cp(prefill->fields.queue));
    detail_ = prefill->detail;
  }
}

void SubmitDialog::FillFromFile(const QString& path) {
  // A file dropped on the monitor: the job is that file, run in its folder,
  // its business name the file name without extension.
  const std::string p = ToCp(path);
  job_->setText(path);
  business_->setText(Cp(BusinessOfPath(p)));
  run_dir_->setText(Cp(FolderOfPath(p)));
}

void SubmitDialog::InsertParameterFile() {
  const QString text = parameters_->text();
  const bool selected = parameters_->hasSelectedText();
  const int from = selected ? parameters_->selectionStart() : parameters_->cursorPosition();
  const int to = selected ? from + static_cast<int>(parameters_->selectedText().size()) : from;
  const QString chosen = PickFile(this, U("ファイル名"), QString());
  if (chosen.isEmpty()) return;
  const std::string joined = ToCp(text.left(from)) + ToCp(chosen) + ToCp(text.mid(to));
  // Whole: a text longer than the field keeps is refused on 実行.
  parameters_->setText(Cp(joined));
}

void SubmitDialog::Clear() {
  for (QLineEdit* e : {business_, job_, parameters_, run_dir_}) e->clear();
  if (!settings_.fixed_queue) queue_->clear();
  detail_ = SubmitDetail{};
  detail_.limit_minutes = 0;
}

SubmitFields SubmitDialog::fields() const {
  return {ToCp(business_->text()), ToCp(job_->text()), ToCp(parameters_->text()), ToCp(run_dir_->text()),
          ToCp(queue_->text())};
}

void SubmitDialog::setFields(const SubmitFields& f) {
  business_->setText(Cp(f.business));
  job_->setText(Cp(f.job));
  parameters_->setText(Cp(f.parameters));
  run_dir_->setText(Cp(f.run_dir));
  queue_->setText(Cp(f.queue));
}

bool SubmitDialog::Execute() {
  if (!ok_->isEnabled()) return false;  // an answer is still outstanding
  // The job, its parameters and its folder reach the system as typed.
  if (gui::RefuseUnfaithfulField(
          effects_, this, MonitorMessages().Caption(),
          {{"ｼﾞｮﾌﾞ名", job_->text()}, {"ﾊﾟﾗﾒｰﾀ", parameters_->text()}, {"実行ﾃﾞｨﾚｸﾄﾘ", run_dir_->text()}}))
    return false;
  built_ = BuildSubmission(fields(), detail_, settings_);
  if (built_.too_long) {
    // A path put in whole (a drop, a chooser) that the request cannot
    // keep: refused, the field given the focus, never sent cut.
    static const char* const kLabels[] = {"ｼﾞｮﾌﾞ名", "ﾊﾟﾗﾒｰﾀ", "実行ﾃﾞｨﾚｸﾄﾘ"};
    QLineEdit* const fields[] = {job_, parameters_, run_dir_};
    const int i = built_.too_long - 1;
    effects_.ShowMessage(this, gui::PlainMessage(MonitorMessages().Caption(), U(kLabels[i]) + U("が長すぎます。"),
                                                 gui::MessageKind::Warning, gui::Buttons::Ok));
    fields[i]->setFocus();
    return false;
  }
  if (built_.message) {
    Message(effects_, this, built_.message);
    job_->setFocus();
    return false;
  }
  ok_->setEnabled(false);
  emit submit(built_.job);
  return true;
}

void SubmitDialog::Answered(bool accepted) {
  ok_->setEnabled(true);
  // The wait ends on any answer: a refusal closes the dialog as a success
  // does, and the frame shows the service's reason.
  (void)accepted;
  accept();
}

}  // namespace monitor
