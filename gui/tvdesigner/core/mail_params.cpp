/*
 * Turns a mail job's parameter text into an editable form and back again. The reader has no error
 * result and takes what it can find; the builder checks the form first and returns a message
 * number, with 0 for success. Both store functions go through the builder, so a box or recovery
 * entry is changed only after its text was accepted. Reader and builder must keep the same use of
 * blanks and double quotes.
 */
#include "gui/tvdesigner/core/mail_params.h"

#include <algorithm>

#include "platform/text/text.h"

namespace designer {

namespace {

constexpr const char* kDefaultName = "ﾒｰﾙ送信";

// Keeps one byte less than the field's width. A width of 0 must not come in, as the unsigned
// subtraction would wrap.
std::string Cut(const std::string& s, std::size_t width) { return std::string(platform::CutToBytes(s, width - 1)); }

std::string Blanked(std::string s) {
  std::replace(s.begin(), s.end(), '"', ' ');
  return s;
}

}  // namespace

MailForm MailFormFromParameters(const std::string& name, const std::string& para, const std::string& que) {
  MailForm f;
  f.name = name.empty() ? kDefaultName : name;
  f.que = que;
  // Positions found in this copy are applied to para itself, so keys match in either case while
  // the values keep theirs.
  const std::string upper = platform::UpperAscii(para);
  if (std::size_t m = upper.find("/M:"); m != std::string::npos) {
    // Steps over the key and the opening quote: in /M:"a" the name starts at 4 and ends before the
    // quote at 5.
    std::size_t start = m + 4, end = para.find('"', start);
    f.messageFile = true;
    f.file = start <= para.size() ? para.substr(start, end == std::string::npos ? std::string::npos : end - start) : "";
    return f;
  }
  std::size_t s = upper.find("/S:");
  std::size_t body = std::string::npos;
  if (s == std::string::npos) {
    body = para.find('"');
    if (body != std::string::npos) ++body;
  } else {
    // With a subject present, the body opens at the third quote, since the first two enclose the
    // subject.
    std::size_t q1 = para.find('"', s), q2 = q1 == std::string::npos ? q1 : para.find('"', q1 + 1),
                q3 = q2 == std::string::npos ? q2 : para.find('"', q2 + 1);
    if (q3 != std::string::npos) body = q3 + 1;
  }
  for (auto [key, field] :
       {std::pair{"/T:", &f.to}, std::pair{"/C:", &f.cc}, std::pair{"/B:", &f.bcc}, std::pair{"/F:", &f.from}}) {
    std::size_t at = upper.find(key);
    // A key found behind the start of the body belongs to the mail's wording and is no option.
    if (at == std::string::npos || (body != std::string::npos && at > body)) continue;
    std::size_t end = para.find(' ', at + 3);
    *field = para.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
  }
  if (s != std::string::npos) {
    std::size_t start = para.find('"', s);
    start = start == std::string::npos ? s + 3 : start + 1;
    // Steps back over the body's opening quote, the blank and the subject's closing quote: /S:"ab"
    // "cd" has body 9, so the subject runs from 4 up to 6.
    std::size_t end = body == std::string::npos ? para.size() - 1 : body - 3;
    if (end > start) f.subject = para.substr(start, end - start);
  }
  if (body != std::string::npos && body <= para.size()) {
    std::string rest = para.substr(body);
    if (!rest.empty() && rest.back() == '"') rest.pop_back();
    f.body = rest;
  }
  return f;
}

int BuildMailParameters(const MailForm& f, std::string* para) {
  if (f.messageFile) {
    if (f.file.empty()) return 91;
    *para = "/M:" + (f.file[0] == '"' ? f.file : "\"" + f.file + "\"");
    return 0;
  }
  // The first failed check decides the message, and para stays untouched on each refusal.
  if (f.to.empty()) return 87;
  if (f.from.empty()) return 88;
  if (!f.body.empty() && f.body[0] == '/') return 89;
  if (f.subject.empty() && !f.noSubjectAccepted) return 680;
  if (f.body.empty() && !f.noBodyAccepted) return 681;
  // The reader ends an address at the first blank, so the rest of such an address would be lost.
  for (const std::string* a : {&f.to, &f.cc, &f.bcc, &f.from}) {
    if (a->find(' ') != std::string::npos) return 90;
  }
  std::string p = "/T:" + f.to;
  if (!f.cc.empty()) p += " /C:" + f.cc;
  if (!f.bcc.empty()) p += " /B:" + f.bcc;
  p += " /F:" + f.from;
  // A quote inside the subject would upset the reader's counting of quotes, so it becomes a blank.
  if (!f.subject.empty()) p += " /S:\"" + Blanked(f.subject) + "\"";
  if (!f.body.empty()) p += " \"" + Blanked(f.body) + "\"";
  *para = p;
  return 0;
}

int StoreMailBox(const MailForm& f, jobnet::BoxRecord* r) {
  std::string para;
  // Returns before the first assignment, so a refused form leaves the record as it was.
  if (int m = BuildMailParameters(f, &para)) return m;
  r->exec = "TVMAILER";
  r->name = Cut(f.name.empty() ? kDefaultName : f.name, jobnet::kWidthName);
  r->para = Cut(para, jobnet::kWidthText);
  r->que = Cut(f.que, jobnet::kWidthQueue);
  r->codeRadix = 1;
  r->endcond = 1;
  r->norvForm = 2;
  r->norvLow = r->norvHigh = "0";
  return 0;
}

int StoreMailRecovery(const MailForm& f, jobnet::BoxExtension* e) {
  std::string para;
  if (int m = BuildMailParameters(f, &para)) return m;
  e->rec_exec = "TVMAILER";
  e->rec_name = Cut(f.name.empty() ? kDefaultName : f.name, jobnet::kWidthName);
  e->rec_para = Cut(para, jobnet::kWidthText);
  e->rec_que = Cut(f.que, jobnet::kWidthQueue);
  return 0;
}

}  // namespace designer
