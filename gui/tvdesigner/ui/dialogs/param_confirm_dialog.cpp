/*
 * Shows a command and its parameters, converted from CP932, in a read-only box and asks whether to
 * register them. The constructor works out the excess once, and that value picks both the question
 * and the buttons. A text that fits can be accepted or rejected; a longer one offers a single
 * button that rejects.
 */
#include "gui/tvdesigner/ui/dialogs/param_confirm_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

namespace designer {

ParamConfirmDialog::ParamConfirmDialog(const std::string& command, const std::string& parameters, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("コマンドパラメータの確認"));
  auto* top = new QVBoxLayout(this);
  // Counts the bytes of the parameters alone, without the command or the joining space shown
  // below: 255 bytes give 0, 256 give 1, 300 give 45. A double-byte character counts as two.
  excess_ = parameters.size() >= 256 ? static_cast<int>(parameters.size()) - 255 : 0;
  auto* label = new QLabel(excess_ == 0 ? QStringLiteral("次のｺﾏﾝﾄﾞﾊﾟﾗﾒｰﾀを登録しますか？")
                                        : QStringLiteral("次のｺﾏﾝﾄﾞﾊﾟﾗﾒｰﾀは文字数の上限を%1ﾊﾞｲﾄ超えています。"
                                                         "内容を確認してください。")
                                              .arg(excess_),
                           this);
  label->setWordWrap(true);
  top->addWidget(label);
  text_ = new QPlainTextEdit(platform::gui::FromCp932(command + " " + parameters), this);
  text_->setReadOnly(true);
  top->addWidget(text_);
  auto* buttons = new QDialogButtonBox(this);
  if (excess_ == 0) {
    buttons->addButton(QStringLiteral("はい(&Y)"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("いいえ(&N)"), QDialogButtonBox::RejectRole);
  } else {
    // Too long: it can only be acknowledged, which cancels.
    QPushButton* ack = buttons->addButton(QStringLiteral("はい(&Y)"), QDialogButtonBox::RejectRole);
    ack->setDefault(true);
  }
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  PlaceSmallDialog(*this);
}

QString ParamConfirmDialog::shownText() const { return text_->toPlainText(); }

}  // namespace designer
