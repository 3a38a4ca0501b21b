// tvshutdown: asks hostd of this or another machine to shut the machine
// down or restart it after a waiting time with a message, or to cancel a
// pending shutdown. hostd accepts the request from administrators only.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/common/command.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/hostlink/protocol.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;

// Turns the command line into one request to hostd on the chosen machine and reports the outcome
// as text and exit status. main joins argv into one line, splits it into words again and lets
// Parse fill a Request; the action letter then picks the abort call or the shutdown call. Failures
// leave through End, with 50 for a bad command line and 69 when connecting, calling or hostd
// itself reports an error. A line of two or more options without an action ends quietly with 0.
constexpr std::uint32_t kExitParameter = 50;
constexpr std::uint32_t kExitRefused = 69;
// Counted in bytes, without the two leading backslashes.
constexpr std::size_t kMaxMachine = 15;
constexpr std::size_t kMaxMessage = 1026;

const char* const kUsage[] = {
    "指定されたマシンをシャットダウンします。\r\n",
    "使い方：tvshutdown [オプション] 動作種別 [マシン名] [メッセージ]\r\n",
    "　オプション\r\n",
    "　　[/force]　     強制的にシャットダウンします\r\n",
    "　　[/w:待ち時間]　シャットダウンまでの待ち時間を秒単位で指定します\r\n",
    "　　             (省略時は20秒となります)\r\n",
    "　動作種別　  　以下の動作の種別を指定します\r\n",
    "　　s　          シャットダウンします\r\n",
    "　　r            シャットダウン後、再起動します\r\n",
    "　　c            シャットダウンをキャンセルします\r\n",
    "　[マシン名]　　対象のマシン名を指定します\r\n",
    "　[メッセージ]　シャットダウン待ち状態の時に表示するメッセージを指定します\r\n",
};

void Print(const std::string& text) {
  std::uint32_t detail = 0;
  CmdPrintText(text.c_str(), TVC_STD_OUTPUT_HANDLE, &detail);
}

int End(std::uint32_t code, std::uint32_t error) {
  std::uint32_t detail = 0;
  CmdPrintCodeMessage(code, error, TVC_STD_OUTPUT_HANDLE, &detail);
  return tvcmd::ProcessExitStatus(code);
}

struct Request {
  char action = 0;  // 's', 'r', 'c' or 0
  bool force = false;
  DWORD wait_s = 20;
  // Empty when no name was given, which main takes as this machine.
  std::string machine;  // as stored, with its two backslashes
  std::string message;
};

// Options may stand before, between or after the action and machine words; the other words are
// taken in the order action, machine, message. The result is also true when only options were
// given, so the caller has to test for action 0.
bool Parse(const std::vector<std::string>& words, Request* r) {
  bool have_machine = false;
  for (const std::string& w : words) {
    if (!w.empty() && w[0] == '/') {
      if (platform::EqualsNoCase(w, "/force")) {
        r->force = true;
      } else if (w.size() >= 3 && platform::EqualsNoCase(std::string_view(w).substr(0, 3), "/w:")) {
        std::string v = w.substr(3);
        std::size_t n = 0;
        while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
        // Only leading digits count: /w:5x gives 5, and /w:x keeps the 20 seconds.
        if (n > 0) {
          unsigned long long s = std::strtoull(v.substr(0, n).c_str(), nullptr, 10);
          // strtoull returns its largest value on overflow, so even an overlong number ends as
          // 0xFFFFFFFF instead of wrapping to a short wait.
          r->wait_s = s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(s);
        }
      } else {
        return false;
      }
      continue;
    }
    if (r->action == 0) {
      if (w.size() != 1) return false;
      // Setting bit 0x20 folds case: 'S' (0x53) becomes 's' (0x73).
      char a = static_cast<char>(w[0] | 0x20);
      if (a != 's' && a != 'r' && a != 'c') return false;
      r->action = a;
    } else if (!have_machine) {
      // MACHB and \\MACHB are stored alike; main relies on the prefix when it compares with its
      // own name and when it cuts two characters off.
      std::string m = w.starts_with("\\\\") ? w : "\\\\" + w;
      // Longer names do not fit the field: refused rather than cut.
      if (m.size() - 2 > kMaxMachine || m.size() == 2) return false;
      r->machine = m;
      have_machine = true;
    } else {
      if (w.size() > kMaxMessage) return false;
      r->message = w;
      // Words after the message are dropped, options included, so a /force placed there has no
      // effect.
      break;
    }
  }
  return true;
}

}  // namespace

// The message shown while the machine waits to shut down (the third word
// that is no option) is a shown text.
bool tvcmd::ShownArgument(int, char** argv, int i) {
  // Options do not count: in /w:60 r MACHB text, i = 4 gives three words, so text is the message.
  int words = 0;
  for (int k = 1; k <= i; ++k)
    if (argv[k][0] != '/') ++words;
  return argv[i][0] != '/' && words == 3;
}

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  std::vector<std::string> words;
  {
    std::string line = tvcmd::JoinCommandLine(argc, argv);
    std::size_t pos = 0;
    for (std::string w; tvcmd::NextWord(line, &pos, &w);) words.push_back(w);
  }
  if (words.size() == 1 && words[0] == "/?") {
    for (const char* l : kUsage) Print(l);
    return 0;
  }
  Request req;
  // Options count here, so s alone is refused while s /w:30 goes to this machine.
  if (words.size() < 2 || !Parse(words, &req)) return End(kExitParameter, 0);
  if (req.action == 0) return 0;

  const std::string own = "\\\\" + platform::ComputerName();
  const bool local = req.machine.empty() || platform::EqualsNoCase(req.machine, own);
  const std::string host = local ? std::string("localhost") : req.machine.substr(2);

  hostd::HostConnection conn;
  DWORD e = conn.Open(host);
  if (e != 0) return End(kExitRefused, e);
  hostd::Frame reply;
  if (req.action == 'c') {
    e = conn.Call(hostd::kOpPowerAbort, {}, &reply);
  } else {
    hostd::BodyWriter body;
    body.U32((req.action == 'r' ? hostd::kPowerRestart : 0) | (req.force ? hostd::kPowerForce : 0))
        .U32(req.wait_s)
        .Bytes(req.message);
    e = conn.Call(hostd::kOpPowerShutdown, body.str(), &reply);
  }
  // reply.status is looked at only when the exchange itself succeeded; a failed call keeps its own
  // error.
  if (e == 0) e = reply.status;
  if (e != 0) return End(kExitRefused, e);
  Print(req.machine + (req.action == 'c' ? "のShutdownを中止しました\r\n" : "のShutdownを要求しました\r\n"));
  return 0;
}
