/*
 * Picks the property dialog for a box and runs it. BoxDialogFor turns the box's kind bits, its
 * command name and the tool bar's current kind into a dialog number, and RunBoxDialog builds the
 * dialog of that number and shows it through the effects object. The editing happens on a copy:
 * the caller's record is replaced only after the dialog was accepted, so a cancelled dialog leaves
 * it as it was.
 */
#include "gui/tvdesigner/ui/dialogs/box_dialogs.h"

#include "gui/tvdesigner/ui/dialogs/alert_dialog.h"
#include "gui/tvdesigner/ui/dialogs/backup_batch_dialog.h"
#include "gui/tvdesigner/ui/dialogs/backup_dialog.h"
#include "gui/tvdesigner/ui/dialogs/mail_dialog.h"

#include <strings.h>

#include "gui/tvdesigner/ui/dialogs/branch_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/connector_dialog.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/event_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/job_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/service_control_dialog.h"
#include "platform/gui/effects.h"

namespace designer {

// The first test that holds wins, so the order of the lines is part of the result. Event and
// branch bits go before command names, and the current kind counts as much as the name: a plain
// box running tvalert while the current kind is 7 gets 10009, because the mail test stands before
// the alert test. Names are compared without regard to case.
int BoxDialogFor(const jobnet::BoxRecord& r, const BoxDialogContext& c) {
  auto is = [&](const char* name) { return strcasecmp(r.exec.c_str(), name) == 0; };
  std::uint32_t kind = r.kind;
  if (kind & jobnet::kKindEventSend) return 133;
  if (kind & jobnet::kKindEventReceive) return 132;
  if (kind & jobnet::kKindBranch) return 136;
  if (is("FIND") || c.currentKind == 4) return 138;
  if (kind & (jobnet::kKindFrom | jobnet::kKindTo)) return 143;
  if (is("tvmailer") || c.currentKind == 7) return 10009;
  if (is("tvalert") || c.currentKind == 8) return 10008;
  if (is("tvsvcctl2") || c.currentKind == 9) return 30733;
  // With the backup menu off, neither backup test can hold, and a cabatch or ca_backup box falls
  // through to the normal job dialog, 131.
  if (c.backupMenu && (is("cabatch") || c.currentKind == 10)) return 3005;
  if (c.backupMenu && (is("ca_backup") || c.currentKind == 11)) return 3016;
  return 131;
}

int RunBoxDialog(QWidget* owner, platform::gui::Effects& effects, const BoxDialogContext& c,
                 jobnet::BoxRecord* record) {
  const int which = BoxDialogFor(*record, c);
  if (which == 136) {
    BranchBoxDialog d(*record, effects, owner);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = jobnet::CopyRecord(d.record());
    return 1;
  }
  if (which == 143) {
    // The connector dialog keeps a reference to its model. This empty one serves when the context
    // has none, and it is declared before the dialog so that it outlives it.
    jobnet::JobNetModel empty;
    ConnectorDialog d(*record, c.model ? *c.model : empty, c.slot, c.maxJoinBox, effects, owner);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = jobnet::CopyRecord(d.record());
    return 1;
  }
  if (which == 132 || which == 133) {
    EventBoxDialog d(*record, effects, owner);
    // A parameter word that could not be taken back: told, and the dialog
    // opens with what could be read.
    if (!d.form().parsed) ShowDesignerMessage(effects, &d, 67);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = jobnet::CopyRecord(d.record());
    return 1;
  }
  if (which == 10008) {
    // This dialog is given a pointer, and the result is taken from the same record afterwards. The
    // working copy keeps a cancelled edit out of the caller's record.
    jobnet::BoxRecord working = jobnet::CopyRecord(*record);
    AlertDialog d(&working, nullptr, effects, owner);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = std::move(working);
    return 1;
  }
  if (which == 10009) {
    jobnet::BoxRecord working = jobnet::CopyRecord(*record);
    MailDialog d(&working, nullptr, effects, owner);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = std::move(working);
    return 1;
  }
  if (which == 30733) {
    ServiceControlDialog d(*record, effects, owner);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = jobnet::CopyRecord(d.record());
    return 1;
  }
  if (which == 3016) {
    BackupDialog d(*record, effects, owner);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = jobnet::CopyRecord(d.record());
    return 1;
  }
  if (which == 3005) {
    BackupBatchDialog d(*record, effects, owner);
    if (effects.RunDialog(d) != QDialog::Accepted) return 0;
    *record = jobnet::CopyRecord(d.record());
    return 1;
  }
  // The string search (138) and the normal job (131) share one dialog class; only the title and
  // the find flag differ.
  const bool find = which == 138;
  JobBoxDialog d(*record, effects, find ? QStringLiteral("文字列検索") : QStringLiteral("ジョブ詳細情報設定"), owner,
                 find);
  if (effects.RunDialog(d) != QDialog::Accepted) return 0;
  *record = jobnet::CopyRecord(d.record());
  return 1;
}

}  // namespace designer
