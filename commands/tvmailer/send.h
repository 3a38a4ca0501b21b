// The sending half of the mail sender: POP before SMTP, SMTP AUTH and the
// mail itself through tvmailsock, with the texts the user sees and the
// trace lines (credentials and logon digests always masked).
#pragma once

#include "commands/tvmailer/mailer.h"

namespace tvmailer {

// Sends one mail: starts and ends the socket library, prints the failure
// texts and, after success, nothing (the caller prints the fields).
Failure SendMail(const Settings& settings, const Message& message);

// One trace line "[TVMAILER - area]:text\r\n".
void Trace(const char* area, std::string_view text);

}  // namespace tvmailer
