/*
 * Turns an alert form into the parameter text of a TVALERT job and reads such text back into a
 * form. Both Store functions build the text first and return 92 when it comes out empty, before
 * they touch the record, so a refused form leaves the old job as it was. Names and queues are cut
 * to the record's field widths on the way in.
 */
#include "gui/tvdesigner/core/alert_params.h"

#include <algorithm>

#include "platform/text/text.h"

namespace designer {

namespace {
constexpr const char* kDefaultName = "ｱﾗｰﾄ送信";

// One byte of the width is kept free, so a width of 9 lets 8 bytes through.
std::string Cut(const std::string& s, std::size_t width) { return std::string(platform::CutToBytes(s, width - 1)); }
}  // namespace

AlertForm AlertFormFromParameters(const std::string& name, const std::string& para, const std::string& que) {
  AlertForm f;
  f.name = name.empty() ? kDefaultName : name;
  f.que = que;
  std::string upper = platform::UpperAscii(para);
  f.console = upper.find("/M ") != std::string::npos;
  f.pager = upper.find("/P ") != std::string::npos;
  f.level = upper.find("/E ") != std::string::npos ? 2 : upper.find("/W ") != std::string::npos ? 1 : 0;
  // The message lies between the first and the last double quote.
  std::size_t a = para.find('"');
  std::size_t b = para.rfind('"');
  // A lone quote makes a and b equal, and the message then stays empty.
  if (a != std::string::npos && b > a) f.message = para.substr(a + 1, b - a - 1);
  return f;
}

std::string BuildAlertParameters(const AlertForm& f) {
  std::string message = f.message;
  // Quotes are taken out because the message is later found by its outermost quotes; a message of
  // nothing but quotes thus counts as empty.
  message.erase(std::remove(message.begin(), message.end(), '"'), message.end());
  if (message.empty()) return {};
  std::string p;
  if (f.console) p += "/M ";
  if (f.pager) p += "/P ";
  p += f.level == 2 ? "/E " : f.level == 1 ? "/W " : "/I ";
  p += "\"" + message + "\"";
  return Cut(p, jobnet::kWidthText);
}

int StoreAlertBox(const AlertForm& f, jobnet::BoxRecord* r) {
  std::string para = BuildAlertParameters(f);
  if (para.empty()) return 92;
  r->exec = "TVALERT";
  r->name = Cut(f.name.empty() ? kDefaultName : f.name, jobnet::kWidthName);
  r->para = para;
  r->que = Cut(f.que, jobnet::kWidthQueue);
  // Only exit code 0 is a normal end.
  r->codeRadix = 1;
  r->endcond = 1;
  r->norvForm = 2;
  r->norvLow = r->norvHigh = "0";
  return 0;
}

int StoreAlertRecovery(const AlertForm& f, jobnet::BoxExtension* e) {
  std::string para = BuildAlertParameters(f);
  if (para.empty()) return 92;
  e->rec_exec = "TVALERT";
  e->rec_name = Cut(f.name.empty() ? kDefaultName : f.name, jobnet::kWidthName);
  e->rec_para = para;
  e->rec_que = Cut(f.que, jobnet::kWidthQueue);
  return 0;
}

}  // namespace designer
