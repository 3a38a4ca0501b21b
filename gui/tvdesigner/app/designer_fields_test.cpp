// The box dialogs' text fields take what the job-net record keeps, in
// CP932 bytes: a double-byte character counts two, and what does not fit
// cannot be typed, so OK never cuts. A net of boxes filled to every limit
// with double-byte text is saved and read back as it was typed.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>

#include "gui/tvdesigner/ui/dialogs/alert_dialog.h"
#include "gui/tvdesigner/ui/dialogs/backup_batch_dialog.h"
#include "gui/tvdesigner/ui/dialogs/backup_dialog.h"
#include "gui/tvdesigner/ui/dialogs/branch_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/connector_dialog.h"
#include "gui/tvdesigner/ui/dialogs/environment_dialog.h"
#include "gui/tvdesigner/ui/dialogs/event_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/job_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/mail_dialog.h"
#include "gui/tvdesigner/ui/dialogs/recovery_dialog.h"
#include "gui/tvdesigner/ui/dialogs/service_control_dialog.h"
#include "gui/tvdesigner/ui/dialogs/zoom_dialog.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace designer {
namespace {

namespace gt = platform::gui::testing;
using platform::gui::Answer;
using platform::gui::NumberedMessage;

// Builds the designer's box dialogs without showing them, types into their fields and, where
// storing matters, calls accept() and compares the records. FieldBeside and EditBeside find fields
// by their visible labels, so label texts and layouts are part of what the tests rely on. The
// fixture's effects_ answers the message boxes, so a refused OK does not wait for a person but
// leaves the result other than Accepted and a message number to read. Some dialogs hand back their
// record through record(), while the mail and alert dialogs write into the record or recovery
// extension whose pointer they were given.
const QString kKanji = QString::fromUtf8("漢");  // two bytes in CP932

// n characters are 2n bytes in CP932: Kanji(16) fills a 32-byte field, while Kanji(127), 254
// bytes, leaves one byte of a 255-byte field free.
QString Kanji(int n) { return kKanji.repeated(n); }

// The field a label stands beside, in a form or a grid.
QWidget* FieldBeside(QWidget* dialog, const QString& label) {
  for (QLabel* l : dialog->findChildren<QLabel*>()) {
    // A prefix is enough, so the caller must give enough of the label to be unique: in the mail
    // dialog "ﾒｯｾｰｼﾞ" alone would fit both "ﾒｯｾｰｼﾞ本文" and "ﾒｯｾｰｼﾞﾌｧｲﾙ名".
    if (!l->text().startsWith(label)) continue;
    for (QFormLayout* f : dialog->findChildren<QFormLayout*>()) {
      int row = -1;
      QFormLayout::ItemRole role;
      // Qt sets row to -1 when the label is not in this form, and the role then means nothing.
      f->getWidgetPosition(l, &row, &role);
      if (row < 0) continue;
      // An item that holds a nested layout has no widget, so the result can be null even though
      // the label was found.
      if (QLayoutItem* item = f->itemAt(row, QFormLayout::FieldRole)) return item->widget();
    }
    for (QGridLayout* g : dialog->findChildren<QGridLayout*>()) {
      const int index = g->indexOf(l);
      if (index < 0) continue;
      int row, column, rows, columns;
      g->getItemPosition(index, &row, &column, &rows, &columns);
      // The field starts after all the columns the label spans: a label at column 0 spanning two
      // has its field at column 2.
      if (QLayoutItem* item = g->itemAtPosition(row, column + columns)) return item->widget();
    }
  }
  return nullptr;
}

// The neighbour may be the line edit itself or a widget that contains one, in which case a line
// edit inside it is taken. Null means that no label or no edit was found.
QLineEdit* EditBeside(QWidget* dialog, const QString& label) {
  QWidget* w = FieldBeside(dialog, label);
  if (w == nullptr) return nullptr;
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e;
  return w->findChild<QLineEdit*>();
}

class FieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget is built.
    gt::App();
    // Boxes with only an OK button get Ok and all others Yes, so a question asked during accept()
    // is confirmed and the dialog goes on.
    effects_.answer_message = [](const NumberedMessage& m) {
      return m.buttons == platform::gui::Buttons::Ok ? Answer::Ok : Answer::Yes;
    };
  }
  // Shared by the dialogs of one test. LastNumber() is therefore the last message of any of them,
  // unless Clear() is called in between.
  gt::RecordingEffects effects_;
};

// Each field, typed and pasted past its limit with double-byte text, keeps
// the characters that fit in its bytes; single-byte text fills it whole.
TEST_F(FieldsTest, EveryTextFieldTakesWhatItsRecordKeepsInCp932Bytes) {
  jobnet::BoxRecord job;
  jobnet::BoxRecord find;
  find.exec = "FIND";
  jobnet::BoxRecord branch;
  branch.kind = jobnet::kKindBranch;
  jobnet::BoxRecord send;
  send.kind = jobnet::kKindEventSend;
  jobnet::BoxRecord mail;
  mail.exec = "TVMAILER";
  jobnet::BoxRecord alert;
  alert.exec = "TVALERT";
  jobnet::BoxRecord service;
  service.exec = "tvsvcctl2";
  jobnet::BoxRecord batch;
  batch.exec = "cabatch";
  jobnet::BoxExtension recovery;
  // Owns the dialogs. It is declared after the records, so the dialogs are destroyed first, while
  // the mail and alert records they point to still exist.
  auto dialogs = std::make_unique<std::vector<std::unique_ptr<QDialog>>>();
  // The returned raw pointer stays valid as the vector grows, because only the owning pointers are
  // moved.
  auto make = [&](QDialog* d) {
    dialogs->emplace_back(d);
    return d;
  };
  QDialog* jobDialog = make(new JobBoxDialog(job, effects_, QStringLiteral("ジョブ詳細情報設定")));
  QDialog* findDialog = make(new JobBoxDialog(find, effects_, QStringLiteral("文字列検索"), nullptr, true));
  QDialog* branchDialog = make(new BranchBoxDialog(branch, effects_));
  QDialog* sendDialog = make(new EventBoxDialog(send, effects_));
  QDialog* mailDialog = make(new MailDialog(&mail, nullptr, effects_));
  QDialog* alertDialog = make(new AlertDialog(&alert, nullptr, effects_));
  QDialog* serviceDialog = make(new ServiceControlDialog(service, effects_));
  QDialog* batchDialog = make(new BackupBatchDialog(batch, effects_));
  QDialog* recoveryDialog = make(new RecoveryDialog(recovery, effects_));
  QDialog* environmentDialog = make(new EnvironmentDialog(EnvironmentForm{}, effects_));
  struct Case {
    QDialog* dialog;
    const char* label;
    int bytes;
  };
  // The limits are bytes, not characters: 32 takes 16 double-byte characters. The odd limits, 255
  // and 15, take 127 and 7 of them and leave one byte over.
  const Case cases[] = {
      {jobDialog, "業務名", 32},         {jobDialog, "ﾊﾟﾗﾒｰﾀ", 255},        {findDialog, "業務名", 32},
      {findDialog, "検索文字列", 64},    {branchDialog, "条件名", 32},      {sendDialog, "業務名", 32},
      {sendDialog, "ﾒｯｾｰｼﾞ", 64},        {mailDialog, "業務名", 32},        {mailDialog, "To", 32},
      {mailDialog, "Subject", 32},       {mailDialog, "ﾒｯｾｰｼﾞ本文", 64},    {alertDialog, "業務名", 32},
      {alertDialog, "ﾒｯｾｰｼﾞ(&M)", 128},  {serviceDialog, "業務名", 32},     {batchDialog, "業務名", 32},
      {recoveryDialog, "業務名", 32},    {recoveryDialog, "ﾊﾟﾗﾒｰﾀ", 255},   {recoveryDialog, "実行ﾃﾞｨﾚｸﾄﾘ", 255},
      {environmentDialog, "変数:", 100}, {environmentDialog, "　値:", 256}, {mailDialog, "ﾒｯｾｰｼﾞﾌｧｲﾙ名", 250},
      {jobDialog, "ｼﾞｮﾌﾞｷｭｰ名", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " of " + c.dialog->windowTitle().toStdString());
    QLineEdit* e = EditBeside(c.dialog, QString::fromUtf8(c.label));
    ASSERT_NE(e, nullptr);
    e->clear();
    e->insert(Kanji(c.bytes));  // a paste of twice what fits
    EXPECT_EQ(e->text().toStdString(), "") << "a paste past the limit is refused whole";
    // The division rounds down to whole characters: for 15 bytes this pastes 7 characters, 14
    // bytes.
    e->insert(Kanji(c.bytes / 2));
    EXPECT_EQ(e->text().toStdString(), Kanji(c.bytes / 2).toStdString()) << "a paste that fits is taken";
    e->clear();
    // Twice as many insertions as fit: the first half are taken and each later one is refused
    // without disturbing the text already there.
    for (int i = 0; i < c.bytes; ++i) e->insert(kKanji);  // typed one character at a time
    EXPECT_EQ(e->text().toStdString(), Kanji(c.bytes / 2).toStdString());
    e->insert(QStringLiteral("a"));
    // With an odd limit the last byte is free and a single-byte letter may still enter, so only
    // even limits are checked here.
    if (c.bytes % 2 == 0) {
      EXPECT_EQ(e->text().toStdString(), Kanji(c.bytes / 2).toStdString()) << "no byte is left for one more";
    }
    e->clear();
    // The loop runs once more than the limit, so the last letter must be refused.
    for (int i = 0; i <= c.bytes; ++i) e->insert(QStringLiteral("a"));
    EXPECT_EQ(e->text().toStdString(), std::string(c.bytes, 'a'));
  }
  // The free options of the backup batch job: 255 bytes as well.
  auto* free = batchDialog->findChild<QPlainTextEdit*>();
  ASSERT_NE(free, nullptr);
  // QPlainTextEdit has no maximum length of its own in Qt, so the limit has to be added to it. Of
  // the 400 bytes offered here, 127 characters or 254 bytes stay, which leaves exactly one byte
  // for the "a" below.
  for (int i = 0; i < 200; ++i) free->insertPlainText(kKanji);
  EXPECT_EQ(free->toPlainText().toStdString(), Kanji(127).toStdString());
  free->insertPlainText(QStringLiteral("a"));
  EXPECT_EQ(platform::gui::ToCp932(free->toPlainText()).size(), 255u);
  free->insertPlainText(QStringLiteral("b"));
  EXPECT_EQ(platform::gui::ToCp932(free->toPlainText()).size(), 255u) << "one byte more is refused";
}

// Types a text one character at a time, as a person would.
void Type(QLineEdit* e, const QString& text) {
  e->clear();
  // Each insertion is judged alone, so characters past the limit drop off one by one and the text
  // ends where it stops fitting. The same text inserted in one piece would be refused whole. The
  // loop goes by UTF-16 units, so the texts must not contain surrogate pairs.
  for (QChar c : text) e->insert(QString(c));
}

// Boxes filled to each limit with double-byte text through their dialogs
// are stored whole, saved, read back, and open again showing what was typed.
TEST_F(FieldsTest, DoubleByteTextAtEachLimitIsSavedAndOpensAgain) {
  const QString name = Kanji(20);  // typed past the 32 bytes: 16 stay
  jobnet::JobNetModel model;

  jobnet::BoxRecord job;
  JobBoxDialog jd(job, effects_, QStringLiteral("ジョブ詳細情報設定"));
  Type(EditBeside(&jd, QStringLiteral("業務名")), name);
  Type(EditBeside(&jd, QStringLiteral("ｼﾞｮﾌﾞ名")), QStringLiteral("/bin/true"));
  // 400 bytes are typed into 255, so 127 characters remain.
  Type(EditBeside(&jd, QStringLiteral("ﾊﾟﾗﾒｰﾀ")), Kanji(200));
  jd.accept();
  ASSERT_EQ(jd.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_EQ(jd.record().name, platform::gui::ToCp932(Kanji(16)));
  EXPECT_EQ(jd.record().para, platform::gui::ToCp932(Kanji(127)));

  jobnet::BoxRecord mail;
  mail.exec = "TVMAILER";
  // This dialog writes into mail itself when OK is accepted, so the result is read from mail and
  // not from a record() of the dialog.
  MailDialog md(&mail, nullptr, effects_);
  Type(EditBeside(&md, QStringLiteral("業務名")), name);
  // 40 letters are typed into each address and 32 stay, as the reopened Bcc shows at the end.
  for (const char* address : {"To", "Cc", "Bcc", "From"})
    Type(EditBeside(&md, QString::fromUtf8(address)), QString(40, QLatin1Char('m')));
  Type(EditBeside(&md, QStringLiteral("Subject")), Kanji(20));
  Type(EditBeside(&md, QStringLiteral("ﾒｯｾｰｼﾞ本文")), Kanji(40));
  md.accept();
  ASSERT_EQ(md.result(), QDialog::Accepted) << effects_.LastNumber();
  const std::string body = platform::gui::ToCp932(Kanji(32));
  ASSERT_GE(mail.para.size(), body.size() + 1);
  // The last 67 bytes are compared: a space, the opening quote, the 64 bytes of the 32 characters,
  // and the closing quote. A body cut in storing would lose the quote first.
  EXPECT_EQ(mail.para.substr(mail.para.size() - body.size() - 3), " \"" + body + "\"")
      << "the whole body and its closing quote are kept";

  jobnet::BoxRecord find;
  find.exec = "FIND";
  JobBoxDialog fd(find, effects_, QStringLiteral("文字列検索"), nullptr, true);
  // Double quotes lengthen the stored text beyond the typed 64 bytes.
  const QString search = QString::fromUtf8("\"漢\"").repeated(16);
  Type(EditBeside(&fd, QStringLiteral("業務名")), name);
  // Each repetition of the search text is quote, character, quote, which makes 4 bytes; 16 of them
  // fill the 64 bytes, so the added "x" is refused. The reopened dialog must show the text without
  // it.
  Type(EditBeside(&fd, QStringLiteral("検索文字列")), search + QStringLiteral("x"));
  Type(EditBeside(&fd, QStringLiteral("検索ﾌｧｲﾙ名")), QStringLiteral("/var/log/a.log"));
  fd.accept();
  ASSERT_EQ(fd.result(), QDialog::Accepted) << effects_.LastNumber();

  jobnet::BoxRecord branch;
  branch.kind = jobnet::kKindBranch;
  BranchBoxDialog bd(branch, effects_);
  // The variable and its value belong to the parameter kind of condition, so that kind is chosen
  // before they are filled.
  for (QRadioButton* r : bd.findChildren<QRadioButton*>())
    if (r->text().startsWith(QStringLiteral("投入ﾊﾟﾗﾒｰﾀ"))) r->click();
  Type(EditBeside(&bd, QStringLiteral("条件名")), name);
  const QList<QLineEdit*> edits = bd.findChildren<QLineEdit*>();
  QLineEdit* variable = nullptr;
  QLineEdit* value = nullptr;
  // These two fields are recognised by their maximum lengths, 100 and 255. The file field also has
  // 255 and is excluded by its object name; a changed length would leave a pointer null and stop
  // the test below.
  for (QLineEdit* e : edits) {
    if (e->maxLength() == 100) variable = e;
    if (e->maxLength() == 255 && e->objectName() != QStringLiteral("file")) value = e;
  }
  ASSERT_NE(variable, nullptr);
  ASSERT_NE(value, nullptr);
  // 120 bytes are typed into 100 and 400 into 255, so 50 and 127 characters stay.
  Type(variable, Kanji(60));
  Type(value, Kanji(200));
  bd.accept();
  ASSERT_EQ(bd.result(), QDialog::Accepted) << effects_.LastNumber();

  // The pointers lead into the dialogs' own records, so jd, fd and bd must stay alive until the
  // comparisons are done.
  const jobnet::BoxRecord* stored[] = {&jd.record(), &mail, &fd.record(), &bd.record()};
  for (int i = 0; i < 4; ++i) {
    // Each box gets its own cell in row 0. After reading, boxes are looked up by that cell, so the
    // test does not depend on their slots staying the same.
    const int slot = model.AddBox(0, i);
    model.at(slot).record = jobnet::CopyRecord(*stored[i]);
    EXPECT_EQ(model.at(slot).record.name, platform::gui::ToCp932(Kanji(16))) << i;
  }
  const std::string text = jobnet::WriteJobNetText(model, jobnet::DesignerWriteOptions("limits.jnt"));
  jobnet::JobNetModel read;
  jobnet::ReadResult r = jobnet::ReadJobNetText(text, jobnet::DesignerReadOptions(), read);
  // A failed read stops the test here, with the fault's number, before any box is looked up.
  ASSERT_TRUE(r.failure.ok()) << static_cast<int>(r.failure.fault);
  ASSERT_EQ(read.boxCount(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const jobnet::BoxRecord& back = read.at(read.FindBoxAtCell(0, i)).record;
    EXPECT_EQ(back.name, stored[i]->name);
    EXPECT_EQ(back.exec, stored[i]->exec);
    EXPECT_EQ(back.para, stored[i]->para);
    EXPECT_EQ(back.dir, stored[i]->dir);
  }

  // Opened again, each shows what was typed.
  JobBoxDialog reopenedFind(read.at(read.FindBoxAtCell(0, 2)).record, effects_, QStringLiteral("文字列検索"), nullptr,
                            true);
  // The quotes doubled or otherwise lengthened in the stored text must come back as the single
  // ones that were typed.
  EXPECT_EQ(EditBeside(&reopenedFind, QStringLiteral("検索文字列"))->text().toStdString(), search.toStdString());
  EXPECT_EQ(EditBeside(&reopenedFind, QStringLiteral("業務名"))->text().toStdString(), Kanji(16).toStdString());
  // The mail dialog takes a record it may change, so it gets a copy and not the record in the
  // model.
  jobnet::BoxRecord mailBack = jobnet::CopyRecord(read.at(read.FindBoxAtCell(0, 1)).record);
  MailDialog reopenedMail(&mailBack, nullptr, effects_);
  EXPECT_EQ(EditBeside(&reopenedMail, QStringLiteral("ﾒｯｾｰｼﾞ本文"))->text().toStdString(), Kanji(32).toStdString());
  EXPECT_EQ(EditBeside(&reopenedMail, QStringLiteral("Subject"))->text().toStdString(), Kanji(16).toStdString());
  EXPECT_EQ(EditBeside(&reopenedMail, QStringLiteral("Bcc"))->text().toStdString(), std::string(32, 'm'));
}

// A recovery mail or alert chosen where a recovery program was defined
// starts from an empty recovery record: the program's directory, output
// file and time limit are not carried into what is saved.
TEST_F(FieldsTest, ARecoveryMailOrAlertOverAnEarlierProgramKeepsNoneOfIt) {
  for (const bool alert : {false, true}) {
    SCOPED_TRACE(alert ? "alert" : "mail");
    jobnet::BoxExtension working;
    working.rec_name = "nightly";
    working.rec_exec = "/opt/batch/recover.sh";
    working.rec_para = "--all";
    working.rec_dir = "/opt/batch";
    // Two bits are set, but only bit 1 is expected to be cleared below; the test says nothing
    // about bit 4.
    working.rec_outFlags = 1 | 4;
    working.rec_outfile = "/var/log/recover.log";
    working.rec_maxtimecode = 1;
    working.rec_maxtime = 90;
    working.rec_exectype = 2;
    std::unique_ptr<QDialog> d;
    if (alert) {
      // With a null box record and an extension given, the dialog edits the recovery fields. The
      // tests of ordinary mail and alert boxes pass the two the other way round.
      d = std::make_unique<AlertDialog>(nullptr, &working, effects_);
      Type(EditBeside(d.get(), QStringLiteral("ﾒｯｾｰｼﾞ(&M)")), QStringLiteral("late"));
    } else {
      d = std::make_unique<MailDialog>(nullptr, &working, effects_);
      Type(EditBeside(d.get(), QStringLiteral("To")), QStringLiteral("ops@example.org"));
      Type(EditBeside(d.get(), QStringLiteral("From")), QStringLiteral("tavo@example.org"));
      Type(EditBeside(d.get(), QStringLiteral("Subject")), QStringLiteral("late"));
      Type(EditBeside(d.get(), QStringLiteral("ﾒｯｾｰｼﾞ本文")), QStringLiteral("net late"));
    }
    d->accept();
    ASSERT_EQ(d->result(), QDialog::Accepted) << effects_.LastNumber();
    // The program's path is replaced by the job's own name. The fields checked after it all held
    // something else before, so an empty or zero value shows that they were reset.
    EXPECT_EQ(working.rec_exec, alert ? "TVALERT" : "TVMAILER");
    EXPECT_EQ(working.rec_dir, "");
    EXPECT_EQ(working.rec_outfile, "");
    EXPECT_EQ(working.rec_outFlags & 1u, 0u) << "the output is not watched";
    EXPECT_EQ(working.rec_maxtimecode, 0);
    EXPECT_EQ(working.rec_maxtime, 0u);
    EXPECT_EQ(working.rec_exectype, 0);
  }
}

// The connector number's arrows run from 1 to the join limit; a number
// typed outside it reaches OK and is refused with 77.
TEST_F(FieldsTest, TheConnectorNumberStepsWithinTheJoinLimitAndOkJudgesWhatIsTyped) {
  jobnet::JobNetModel model;
  jobnet::BoxRecord from;
  from.kind = jobnet::kKindFrom;
  struct Case {
    int start;
    int steps;
    int shown;
  };
  // Steps that would pass an end stop at it: 15 plus 3 shows 16, and 3 minus 5 shows 1.
  for (const Case& c : {Case{16, 1, 16}, Case{15, 3, 16}, Case{1, -1, 1}, Case{3, -5, 1}, Case{4, 2, 6}}) {
    ConnectorDialog d(from, model, -1, 16, effects_);
    auto* number = d.findChild<QSpinBox*>(QStringLiteral("number"));
    ASSERT_NE(number, nullptr);
    number->setValue(c.start);
    number->stepBy(c.steps);
    EXPECT_EQ(number->value(), c.shown) << c.start << " by " << c.steps;
  }
  struct Typed {
    const char* text;
    int message;
  };
  for (const Typed& t : {Typed{"17", 77}, Typed{"0", 77}, Typed{"999", 77}, Typed{"16", 0}, Typed{"1", 0}}) {
    // Without this the number of an earlier refusal would remain, and the accepted values, which
    // expect 0 for no message, would fail.
    effects_.Clear();
    ConnectorDialog d(from, model, -1, 16, effects_);
    auto* number = d.findChild<QSpinBox*>(QStringLiteral("number"));
    ASSERT_NE(number, nullptr);
    auto* edit = number->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // The text is put into the spin box's inner edit, as typing would do, replacing what was
    // there. interpretText() then makes the box take it as its value before OK looks at it.
    edit->selectAll();
    edit->insert(QString::fromUtf8(t.text));
    number->interpretText();
    d.accept();
    EXPECT_EQ(effects_.LastNumber(), t.message) << t.text;
    EXPECT_EQ(d.result() == QDialog::Accepted, t.message == 0) << t.text;
    if (t.message == 0) {
      // The connector's number is stored as text in exec, so 16 becomes "16".
      EXPECT_EQ(d.record().exec, t.text);
    }
  }
}

// The zoom field's up-down control steps within 20 and 200.
TEST_F(FieldsTest, TheZoomFieldsArrowsStepWithinItsRange) {
  ZoomForm form;
  ZoomDialog d(form, effects_);
  auto* control = d.findChild<QWidget*>(QStringLiteral("upDown"));
  ASSERT_NE(control, nullptr);
  auto* up = control->findChild<QToolButton*>(QStringLiteral("up"));
  auto* down = control->findChild<QToolButton*>(QStringLiteral("down"));
  ASSERT_NE(up, nullptr);
  ASSERT_NE(down, nullptr);
  struct Case {
    const char* text;
    bool up;
    const char* shown;
  };
  // At 20 and 200 the arrows have no effect. An empty or non-numeric text becomes 20 whichever
  // arrow is pressed.
  for (const Case& c : {Case{"100", true, "101"}, Case{"200", true, "200"}, Case{"20", false, "20"},
                        Case{"21", false, "20"}, Case{"", true, "20"}, Case{"ab", false, "20"}}) {
    d.SetText(QString::fromUtf8(c.text));
    (c.up ? up : down)->click();
    auto* field = d.findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text().toStdString(), c.shown) << c.text << (c.up ? " up" : " down");
  }
}

// The labels between and after fields are grayed with their fields: the
// time limit's "時間" and "分" with its check box, the branch's "～" with
// the end-code kind and "=" with the parameter kind.
TEST_F(FieldsTest, TheLabelsOfAFieldAreGrayedWithIt) {
  // The whole text must match, since short labels such as "分" or "=" could begin others. If
  // several match, the last is returned; if none does, null.
  auto labelled = [](QWidget* d, const char* text) {
    QLabel* found = nullptr;
    for (QLabel* l : d->findChildren<QLabel*>())
      if (l->text() == QString::fromUtf8(text)) found = l;
    return found;
  };
  jobnet::BoxRecord job;
  jobnet::BoxRecord mail;
  mail.exec = "TVMAILER";
  jobnet::BoxRecord service;
  service.exec = "tvsvcctl2";
  JobBoxDialog jd(job, effects_, QStringLiteral("ジョブ詳細情報設定"));
  MailDialog md(&mail, nullptr, effects_);
  ServiceControlDialog sd(service, effects_);
  // The list's type is spelled out because the three pointers have different classes and share
  // only the base QDialog.
  for (QDialog* d : std::initializer_list<QDialog*>{&jd, &md, &sd}) {
    SCOPED_TRACE(d->windowTitle().toStdString());
    QCheckBox* limit = nullptr;
    for (QCheckBox* c : d->findChildren<QCheckBox*>())
      if (c->text().startsWith(QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ"))) limit = c;
    ASSERT_NE(limit, nullptr);
    QLabel* hours = labelled(d, "時間");
    QLabel* minutes = labelled(d, "分");
    ASSERT_NE(hours, nullptr);
    ASSERT_NE(minutes, nullptr);
    // On, off and on again covers both changes, whatever state the dialog opened in.
    for (bool on : {true, false, true}) {
      limit->setChecked(on);
      EXPECT_EQ(hours->isEnabled(), on);
      EXPECT_EQ(minutes->isEnabled(), on);
    }
  }
  jobnet::BoxRecord branch;
  branch.kind = jobnet::kKindBranch;
  BranchBoxDialog bd(branch, effects_);
  QLabel* tilde = labelled(&bd, "～");
  QLabel* equals = labelled(&bd, "=");
  ASSERT_NE(tilde, nullptr);
  ASSERT_NE(equals, nullptr);
  struct Kind {
    const char* radio;
    bool tilde, equals;
  };
  // Both labels are checked for each kind, so choosing a kind must also gray the label that the
  // previous one enabled. The file kind uses neither.
  for (const Kind& k :
       {Kind{"投入ﾊﾟﾗﾒｰﾀ", false, true}, Kind{"ﾌｧｲﾙの存在", false, false}, Kind{"先行ｼﾞｮﾌﾞの終了ｺｰﾄﾞ", true, false}}) {
    for (QRadioButton* r : bd.findChildren<QRadioButton*>())
      if (r->text().startsWith(QString::fromUtf8(k.radio))) r->click();
    EXPECT_EQ(tilde->isEnabled(), k.tilde) << k.radio;
    EXPECT_EQ(equals->isEnabled(), k.equals) << k.radio;
  }
}

// The alert and mail jobs keep their stored time limit when OK finds the
// time limit unchecked, whatever its fields were given meanwhile.
TEST_F(FieldsTest, AnAlertOrMailWithoutTheTimeLimitKeepsTheStoredOne) {
  for (const bool alert : {false, true}) {
    SCOPED_TRACE(alert ? "alert" : "mail");
    jobnet::BoxRecord r;
    r.exec = alert ? "TVALERT" : "TVMAILER";
    // Only the time limit is touched below, so everything else OK asks for has to come from these
    // stored parameters.
    r.para = alert ? "/I \"late\"" : "/T:ops@example.org /F:tavo@example.org /S:\"net\" \"late\"";
    // The limit is off, yet 150 minutes are stored; this is the pair that OK must leave alone.
    r.maxtimecode = 0;
    r.maxtime = 150;
    std::unique_ptr<QDialog> d;
    if (alert) d = std::make_unique<AlertDialog>(&r, nullptr, effects_);
    else d = std::make_unique<MailDialog>(&r, nullptr, effects_);
    QCheckBox* limit = nullptr;
    for (QCheckBox* c : d->findChildren<QCheckBox*>())
      if (c->text().startsWith(QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ"))) limit = c;
    ASSERT_NE(limit, nullptr);
    limit->setChecked(true);
    QLineEdit* hours = nullptr;
    // The hours field is found by what it shows: 150 minutes are 2 hours and 30 minutes, so it
    // reads "2", and its length of 4 tells it from other fields. The box is checked beforehand, as
    // a person would do to edit the hours.
    for (QLineEdit* e : d->findChildren<QLineEdit*>())
      if (e->text() == QStringLiteral("2") && e->maxLength() == 4) hours = e;
    ASSERT_NE(hours, nullptr) << "the hours of the stored 150 minutes";
    // If this were taken over, the 7 hours and 30 minutes would store 450 instead of 150.
    hours->setText(QStringLiteral("7"));
    // The box is unchecked again before OK, because its state at that moment decides whether the
    // fields count.
    limit->setChecked(false);
    d->accept();
    ASSERT_EQ(d->result(), QDialog::Accepted) << effects_.LastNumber();
    EXPECT_EQ(r.maxtimecode, 0);
    EXPECT_EQ(r.maxtime, 150u);
  }
}

}  // namespace
}  // namespace designer
