// The mail job ("TVMAILER"): its parameter text, either the mail form
// "/T:to [/C:cc] [/B:bcc] /F:from [/S:"subject"] ["body"]" or the
// message-file form /M:"file"; the same fixed end rule as the alert job.
// The same fields describe a mail sent as a recovery job.
#pragma once

#include <string>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

struct MailForm {
  std::string name;  // default "ﾒｰﾙ送信"
  std::string to, cc, bcc, from, subject, body;
  bool messageFile = false;
  std::string file;
  std::string que;
  // The two questions (680 no subject, 681 no body) the user said yes to.
  bool noSubjectAccepted = false, noBodyAccepted = false;
};

MailForm MailFormFromParameters(const std::string& name, const std::string& para, const std::string& que);
// The text, or the message that refuses it: 91 no message file, 87 no To,
// 88 no From, 89 a body starting with "/", 680 or 681 the questions, 90 a
// blank in an address.
int BuildMailParameters(const MailForm& f, std::string* para);
int StoreMailBox(const MailForm& f, jobnet::BoxRecord* r);
int StoreMailRecovery(const MailForm& f, jobnet::BoxExtension* e);

}  // namespace designer
