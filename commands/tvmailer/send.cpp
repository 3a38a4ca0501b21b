/*
 * Sends one mail over tvmailsock: SendMail connects to the SMTP server, logs on to a POP server or
 * runs SMTP AUTH where the settings ask for it, and then runs five steps in the order SMTP needs.
 * The steps share one Link, which holds the connection and the area name put into its trace lines.
 * A step returns false when a send or receive fails or a reply is not the kind it needs, and the
 * first false ends the mail. The outcome is returned as a Failure value, after the user's text for
 * it has been printed.
 */
#include "commands/tvmailer/send.h"

#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/tvmailer/digest.h"
#include "libs/tvmailsock/tvmailsock.h"
#include "platform/text/text.h"

namespace tvmailer {

using tvmailsock::Connection;

void Trace(const char* area, std::string_view text) {
  std::string line = std::string("[TVMAILER - ") + area + "]:";
  // A server's reply and a mail's fields are shown, never obeyed: under
  // the terminal rule, only the text's own line end stays a line end.
  std::size_t body = text.size();
  while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) --body;
  // For "250 ok\r\n" body is 6: these six characters go through TerminalSafe, the reply's own CR
  // LF is put back, and the CR LF added last then shows as an empty line.
  line += platform::TerminalSafe(text.substr(0, body));
  line.append(text.substr(body));
  line += "\r\n";
  tvmailsock::tvmailsockTrace(line.c_str());
}

namespace {

constexpr std::uint32_t kSmtpBuffer = 2048;
constexpr std::uint32_t kAuthBuffer = 256;
constexpr std::uint32_t kPopBuffer = 257;
// The first replies of the AUTH exchanges are read with the full wait of a
// reply, not the short wait of a further part: servers delay their answers
// after failed logons (increasingly, for a client that keeps failing), and
// a short wait would turn a refused logon into a broken dialogue.
constexpr std::uint32_t kAuthReplyMode = 0;
// Bounds what a multi-line EHLO reply may add up to.
constexpr std::size_t kEhloMax = 64 * 1024;

void TraceError(const char* area, const char* what, std::uint32_t code) {
  Trace(area, std::string(what) + " error -> " + std::to_string(code));
}

// One dialogue connection with the traces of its area.
class Link {
 public:
  // A Link does not close the connection when it goes out of scope; its user has to call Close.
  explicit Link(Connection c) : c_(c) {}
  void SetArea(const char* area) { area_ = area; }

  // Sends text; shown is what the trace tells instead (masked credentials).
  bool Send(std::string_view text, std::string_view shown = {}) {
    // An empty shown means that nothing is masked, so a caller with a secret must pass a text that
    // is not empty.
    std::string_view t = shown.empty() ? text : shown;
    Trace(area_, "SEND -> " + std::string(t.substr(0, t.ends_with("\r\n") ? t.size() - 2 : t.size())));
    std::uint32_t e = tvmailsock::tvmailsockSend(c_, text.data(), static_cast<std::uint32_t>(text.size()));
    if (e != 0) TraceError(area_, "send", e);
    return e == 0;
  }
  // Sends without a SEND trace line (header lines and the body are traced
  // by their step).
  bool SendQuiet(std::string_view text) {
    std::uint32_t e = tvmailsock::tvmailsockSend(c_, text.data(), static_cast<std::uint32_t>(text.size()));
    if (e != 0) TraceError(area_, "send", e);
    return e == 0;
  }
  // Reads a reply into *reply, repeating while a receive succeeds with
  // nothing; false when a receive fails.
  bool Recv(std::uint32_t size, std::uint32_t mode, std::string* reply) {
    std::vector<char> buf(size);
    // The limit keeps a connection that goes on delivering nothing from holding the program here
    // for good. Running out of tries is traced as a recv error with code 0.
    for (int tries = 0; tries < 100; ++tries) {
      std::uint32_t got = 0;
      std::uint32_t e = tvmailsock::tvmailsockRecv(c_, buf.data(), size, &got, mode);
      if (e != 0) {
        TraceError(area_, "recv", e);
        return false;
      }
      if (got > 0) {
        // What a single receive returned counts as the reply and replaces the old content. Only
        // SmtpAuth asks for further parts, through More.
        reply->assign(buf.data(), got);
        Trace(area_, "RECV -> " + *reply);
        return true;
      }
    }
    TraceError(area_, "recv", 0);
    return false;
  }
  // A further part of a reply (mode 1); false when nothing more came.
  bool More(std::string* part) {
    std::vector<char> buf(kSmtpBuffer);
    std::uint32_t got = 0;
    // Not traced as an error: for the caller, nothing more to read is the normal end of a reply.
    if (tvmailsock::tvmailsockRecv(c_, buf.data(), kSmtpBuffer, &got, 1) != 0 || got == 0) return false;
    part->assign(buf.data(), got);
    Trace(area_, "RECV -> " + *part);
    return true;
  }
  void Close() {
    // A handle of 0 means closed, which makes a second Close harmless. SmtpAuth relies on it: it
    // closes the Link after its QUIT, and SendMail closes it again.
    if (c_ != 0) tvmailsock::tvmailsockClose(c_);
    c_ = 0;
  }

 private:
  Connection c_;
  const char* area_ = "main";
};

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

std::vector<std::string> Addresses(std::string_view list) {
  std::vector<std::string> out;
  // An empty Cc or Bcc must give no address at all, as RcptData would turn an empty item into
  // "RCPT TO:<>".
  if (list.empty()) return out;
  for (std::string_view a : platform::Split(list, ',')) out.emplace_back(a);
  return out;
}

// ---- POP before SMTP ---------------------------------------------------------

Failure PopLogon(const Settings& s) {
  Connection c = 0;
  // Port 0 in the settings selects 110, the standard port of POP3.
  std::uint32_t e = tvmailsock::tvmailsockConnect(&c, s.pop.host.c_str(), s.pop.port == 0 ? 110 : s.pop.port);
  if (e != 0) {
    TraceError("POP", "tvmailsockConnect", e);
    // Printed here because SendMail adds no text of its own when PopLogon returns kConnect; for
    // the other failures it does.
    tvcmd::WriteStdout("POPサーバに接続できませんでした。\r\n");
    return Failure::kConnect;
  }
  Link pop(c);
  pop.SetArea("POP");
  Failure result = Failure::kNone;
  std::string reply;
  // The greeting has to be read even without APOP, or it would be taken for the answer to USER.
  // With APOP it also carries the time stamp.
  if (!pop.Recv(kPopBuffer, 0, &reply)) {
    result = Failure::kDialogue;
  } else if (!s.apop) {
    if (!pop.Send("USER " + s.pop_account + "\r\n") || !pop.Recv(kPopBuffer, 0, &reply)) {
      result = Failure::kDialogue;
    } else if (!reply.starts_with("+")) {
      result = Failure::kAuth;
    } else if (!pop.Send("PASS " + s.pop_pass + "\r\n", "PASS " + Masked(s.pop_pass)) ||
               !pop.Recv(kPopBuffer, 0, &reply)) {
      result = Failure::kDialogue;
    } else if (!reply.starts_with("+")) {
      result = Failure::kAuth;
    }
  } else {
    std::size_t lt = reply.find('<');
    // Without a '<' there is no place to search from, so gt becomes npos too and the one test
    // below covers both.
    std::size_t gt = lt == std::string::npos ? lt : reply.find('>', lt);
    if (!Contains(reply, "@") || gt == std::string::npos) {
      Trace("POP", "APOP time stamp error");
      result = Failure::kAuth;
    } else {
      // APOP hashes the time stamp with its angle brackets, followed by the password. In "+OK
      // <1.2@h>" lt is 4 and gt is 10, so the 7 characters "<1.2@h>" are taken.
      std::string digest = Hex(Md5(reply.substr(lt, gt - lt + 1) + s.pop_pass));
      std::string line = "APOP " + s.pop_account + " ";
      if (!pop.Send(line + digest + "\r\n", line + Masked(digest)) || !pop.Recv(kPopBuffer, 0, &reply))
        result = Failure::kDialogue;
      else if (!reply.starts_with("+")) result = Failure::kAuth;
    }
  }
  // After a refusal or a success the server still listens and gets a QUIT; after a broken dialogue
  // there may be nobody to talk to. The answer is not judged, since the result is already settled.
  if (result != Failure::kDialogue) {
    std::string ignored;
    if (pop.Send("QUIT\r\n")) pop.Recv(kPopBuffer, 0, &ignored);
  }
  pop.Close();
  return result;
}

// ---- SMTP AUTH ---------------------------------------------------------------

enum class Method { kFailed, kDone, kBroken };

Method CramMd5(Link& l, const Settings& s) {
  l.SetArea("SMTP_CRAM_MD5");
  std::string reply;
  if (!l.Send("AUTH CRAM-MD5\r\n") || !l.Recv(kAuthBuffer, kAuthReplyMode, &reply)) return Method::kBroken;
  std::string challenge;
  // Drops the four characters "334 " in front and the CR LF at the end: of the 10 characters in
  // "334 PDE4\r\n" the 4 from position 4 remain. The size test comes first because size() - 6
  // would wrap round for a shorter reply. If nothing can be decoded, the exchange goes on with an
  // empty challenge and the server's answer decides.
  if (reply.size() < 6 || !Base64Decode(std::string_view(reply).substr(4, reply.size() - 6), &challenge))
    challenge.clear();
  // Whatever follows the last '>' is cut off, so that it does not enter the digest.
  if (challenge.starts_with("<") && !challenge.ends_with(">")) {
    std::size_t gt = challenge.rfind('>');
    if (gt != std::string::npos) challenge.resize(gt + 1);
  }
  std::string response = Base64Encode(s.smtp_account + " " + Hex(HmacMd5(s.smtp_pass, challenge)));
  if (!l.Send(response + "\r\n", Masked(response)) || !l.Recv(kAuthBuffer, 0, &reply)) return Method::kBroken;
  // 235 is SMTP's code for an accepted logon. Other replies give kFailed, after which SmtpAuth may
  // try the next method; kBroken would end the dialogue.
  return Contains(reply, "235") ? Method::kDone : Method::kFailed;
}

Method Login(Link& l, const Settings& s) {
  l.SetArea("SMTP_LOGIN");
  std::string reply;
  if (!l.Send("AUTH LOGIN\r\n") || !l.Recv(kAuthBuffer, kAuthReplyMode, &reply)) return Method::kBroken;
  // The replies to AUTH LOGIN and to the account only have to arrive; the one to the password
  // decides.
  if (!l.Send(Base64Encode(s.smtp_account) + "\r\n") || !l.Recv(kAuthBuffer, 0, &reply)) return Method::kBroken;
  std::string pass = Base64Encode(s.smtp_pass);
  if (!l.Send(pass + "\r\n", Masked(pass)) || !l.Recv(kAuthBuffer, 0, &reply)) return Method::kBroken;
  return Contains(reply, "235") ? Method::kDone : Method::kFailed;
}

Method Plain(Link& l, const Settings& s) {
  l.SetArea("SMTP_PLAIN");
  // PLAIN takes the identity to act as, the account and the password, separated by NUL bytes; the
  // account fills the first two. '\0' is added as a character, since as a C string it would add
  // nothing.
  std::string credentials = s.smtp_account + '\0' + s.smtp_account + '\0' + s.smtp_pass;
  std::string encoded = Base64Encode(credentials);
  std::string reply;
  if (!l.Send("AUTH PLAIN " + encoded + "\r\n", "AUTH PLAIN " + Masked(encoded)) ||
      !l.Recv(kAuthBuffer, kAuthReplyMode, &reply))
    return Method::kBroken;
  if (Contains(reply, "235")) return Method::kDone;
  // After a refusal the same credentials go out once more without base64, NUL bytes included, and
  // this answer decides.
  if (!l.Send("AUTH PLAIN " + credentials + "\r\n", "AUTH PLAIN " + Masked(credentials)) ||
      !l.Recv(kAuthBuffer, 0, &reply))
    return Method::kBroken;
  return Contains(reply, "235") ? Method::kDone : Method::kFailed;
}

Failure SmtpAuth(Link& l, const Settings& s) {
  l.SetArea("SMTP_AUTH");
  std::string greeting, ehlo;
  // With smtp_check set, the greeting and EHLO or HELO are dealt with here, and HeloFrom leaves
  // them out.
  if (!l.Recv(kSmtpBuffer, 0, &greeting)) return Failure::kDialogue;
  if (!l.Send("EHLO " + s.smtp.host + "\r\n") || !l.Recv(kSmtpBuffer, 0, &ehlo)) return Failure::kDialogue;
  // An EHLO reply may arrive in several parts. They are joined until AUTH appears, nothing more
  // comes or kEhloMax is reached.
  std::string part;
  while (!Contains(ehlo, "AUTH") && ehlo.size() < kEhloMax && l.More(&part)) ehlo += part;
  if (!ehlo.starts_with("2")) {
    std::string reply;
    if (!l.Send("HELO " + s.smtp.host + "\r\n") || !l.Recv(kSmtpBuffer, 0, &reply) || !reply.starts_with("2"))
      return Failure::kDialogue;
    ehlo.clear();  // a HELO reply names no method
  }
  struct Choice {
    unsigned bit;
    const char* name;
    Method (*run)(Link&, const Settings&);
  };
  static constexpr Choice kChoices[] = {{1, "CRAM-MD5", CramMd5}, {2, "LOGIN", Login}, {4, "PLAIN", Plain}};
  for (const Choice& c : kChoices) {
    // A method must be allowed by its bit and named by the server. smtp_type 3 is 1 + 2, so it
    // allows CRAM-MD5 and LOGIN, in that order, and not PLAIN.
    if ((s.smtp_type & c.bit) == 0 || !Contains(ehlo, c.name)) continue;
    Method m = c.run(l, s);
    if (m == Method::kBroken) return Failure::kDialogue;
    if (m == Method::kDone) return Failure::kNone;
  }
  l.SetArea("SMTP_AUTH");
  Trace("SMTP_AUTH", "no usable method");
  std::string ignored;
  if (l.Send("QUIT\r\n")) l.Recv(kSmtpBuffer, 0, &ignored);
  l.Close();
  return Failure::kAuth;
}

// ---- The mail ----------------------------------------------------------------

bool Expect2(Link& l, std::string* reply) { return l.Recv(kSmtpBuffer, 0, reply) && reply->starts_with("2"); }
// Lets 3xx replies pass as well as 2xx: DATA is normally answered with 354, which Expect2 would
// reject.
bool NotRefused(Link& l, std::string* reply) {
  return l.Recv(kSmtpBuffer, 0, reply) && !reply->starts_with("4") && !reply->starts_with("5");
}

bool HeloFrom(Link& l, const Settings& s, const Message& m) {
  l.SetArea("DoSendHeloFrom");
  std::string reply;
  if (!s.smtp_check) {
    if (!Expect2(l, &reply)) return false;
    if (!l.Send("HELO " + s.smtp.host + "\r\n") || !Expect2(l, &reply)) return false;
  }
  return l.Send("MAIL FROM:<" + m.from + ">\r\n") && Expect2(l, &reply);
}

bool RcptData(Link& l, const Message& m) {
  l.SetArea("DoSendRcptData");
  std::string reply;
  // Bcc addresses are named to the server here, while Headers writes no line for them, so the mail
  // does not show them. One refused recipient ends the whole mail.
  for (const std::string* list : {&m.to, &m.cc, &m.bcc}) {
    for (const std::string& a : Addresses(*list)) {
      if (!l.Send("RCPT TO:<" + a + ">\r\n") || !Expect2(l, &reply)) return false;
    }
  }
  return l.Send("DATA\r\n") && NotRefused(l, &reply);
}

bool Headers(Link& l, const Settings& s, const Message& m) {
  l.SetArea("DoSendToCcBccSubject");
  std::vector<std::string> lines;
  lines.push_back(s.bracket_from ? "From:<" + m.from + ">\r\n" : "From:" + m.from + "\r\n");
  lines.push_back("To:" + m.to + "\r\n");
  if (!m.cc.empty()) lines.push_back("Cc:" + m.cc + "\r\n");
  lines.push_back("X-Mailer: TAVO Mail (7.0)\r\n");
  lines.push_back(DateLine(std::time(nullptr)));
  // "1" selects the usual text; another value is written as it stands.
  if (!s.mime.empty()) lines.push_back(s.mime == "1" ? "Mime-Version: 1.0\r\n" : "Mime-Version: " + s.mime + "\r\n");
  if (!s.content_type.empty())
    lines.push_back(s.content_type == "1" ? "Content-Type: text/plain; charset=iso-2022-jp\r\n"
                                          : "Content-Type: " + s.content_type + "\r\n");
  if (!s.transfer_encoding.empty())
    lines.push_back(s.transfer_encoding == "7" || s.transfer_encoding == "8"
                        ? "Content-Transfer-Encoding: " + s.transfer_encoding + "bit\r\n"
                        : "Content-Transfer-Encoding: " + s.transfer_encoding + "\r\n");
  // The second CR LF is the empty line that ends the headers, so this entry has to stay last, and
  // without a subject the empty line is still sent.
  lines.push_back(m.has_subject ? "Subject:" + EncodedWord(ToIso2022Jp(m.subject, s.crlf)) + "\r\n\r\n" : "\r\n");
  for (const std::string& line : lines) {
    // Cut at the first CR, or the subject's entry would bring its empty line into the trace.
    Trace("DoSendToCcBccSubject", "SEND -> " + line.substr(0, line.find('\r')));
    if (!l.SendQuiet(line)) return false;
  }
  return true;
}

bool Body(Link& l, const Settings& s, const Message& m) {
  l.SetArea("DoSendBody");
  // Nothing is needed for an empty body: the headers end with an empty line, so the "." from End
  // already starts a line.
  if (m.body.empty()) return true;
  std::string body = ToIso2022Jp(PrepareBody(m.body), s.crlf);
  Trace("DoSendBody", "SEND -> " + body.substr(0, 256));
  // The extra CR LF makes sure that the "." from End stands at the start of a line, whatever the
  // body ends with.
  return l.SendQuiet(body) && l.SendQuiet("\r\n");
}

bool End(Link& l) {
  l.SetArea("DoSendEnd");
  std::string reply;
  if (!l.Send(".\r\n") || !NotRefused(l, &reply)) return false;
  return l.Send("QUIT\r\n") && Expect2(l, &reply);
}

}  // namespace

Failure SendMail(const Settings& s, const Message& m) {
  if (tvmailsock::tvmailsockStart() != 0) {
    Trace("main", "tvmailsockStart error");
    tvcmd::WriteStdout("ソケットの初期化に失敗しました。\r\n");
    return Failure::kStartup;
  }
  // Declared after the check of tvmailsockStart, so the library is ended on each return below, but
  // not when it failed to start.
  struct Ender {
    ~Ender() { tvmailsock::tvmailsockEnd(); }
  } ender;

  Connection c = 0;
  std::uint32_t e = tvmailsock::tvmailsockConnect(&c, s.smtp.host.c_str(), s.smtp.port);
  if (e != 0) {
    TraceError("main", "tvmailsockConnect", e);
    tvcmd::WriteStdout("SMTPサーバに接続できませんでした。\r\n");
    return Failure::kConnect;
  }
  // The SMTP connection is opened before the POP logon, so an SMTP server that cannot be reached
  // is reported without a POP logon. Its greeting stays unread until SmtpAuth or HeloFrom.
  Link smtp(c);
  if (s.pop_check) {
    Trace("main", "POPbeforeSMTP");
    Failure f = PopLogon(s);
    if (f == Failure::kConnect) {
      smtp.Close();
      return f;
    }
    if (f != Failure::kNone) {
      Trace("main", "POPbeforeSMTP error");
      smtp.Close();
      tvcmd::WriteStdout("POPbeforeSMTP認証に失敗しました。\r\n");
      return f;
    }
    tvcmd::SleepMs(s.pop_sleep_ms);
  }
  if (s.smtp_check) {
    Trace("main", "SMTP-AUTH");
    Failure f = SmtpAuth(smtp, s);
    if (f != Failure::kNone) {
      Trace("main", "SMTP-AUTH error");
      smtp.Close();
      tvcmd::WriteStdout("SMTP認証に失敗しました。\r\n");
      return f;
    }
  }
  struct Step {
    const char* name;
    bool (*run)(Link&, const Settings&, const Message&);
  };
  // The order is fixed by SMTP: sender, recipients and DATA, then headers, body and the end mark.
  // The lambdas give steps with fewer parameters one common signature.
  static constexpr Step kSteps[] = {
      {"DoSendHeloFrom", [](Link& l, const Settings& s, const Message& m) { return HeloFrom(l, s, m); }},
      {"DoSendRcptData", [](Link& l, const Settings&, const Message& m) { return RcptData(l, m); }},
      {"DoSendToCcBccSubject", [](Link& l, const Settings& s, const Message& m) { return Headers(l, s, m); }},
      {"DoSendBody", [](Link& l, const Settings& s, const Message& m) { return Body(l, s, m); }},
      {"DoSendEnd", [](Link& l, const Settings&, const Message&) { return End(l); }},
  };
  const char* failed = nullptr;
  // The steps build the whole mail in memory; running out of it there is reported as kMemory, with
  // the connection closed.
  try {
    for (const Step& step : kSteps) {
      Trace("main", step.name);
      if (!step.run(smtp, s, m)) {
        failed = step.name;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    smtp.Close();
    tvcmd::WriteStdout("メールの送信に失敗しました。\r\n");
    return Failure::kMemory;
  }
  // Reached after success and after a failed step. When a recipient was refused, for example, no
  // QUIT is sent and the connection is just closed.
  smtp.Close();
  if (failed != nullptr) {
    Trace("main", std::string(failed) + " error");
    tvcmd::WriteStdout("メールの送信に失敗しました。\r\n");
    return Failure::kDialogue;
  }
  return Failure::kNone;
}

}  // namespace tvmailer
