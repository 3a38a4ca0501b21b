// Notices on real pseudo-terminals: what a text of a job (its business
// name comes from whoever submitted it) puts on another user's terminal is
// shown as text and never obeyed, Japanese text comes through whole, and
// a terminal whose user refuses messages gets nothing.
#include "platform/notice/notice.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace platform {
namespace {

// A pseudo-terminal whose bytes are read back as written, open to
// messages (mode 0620) as a login leaves its terminal.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    device_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || ::fchmod(slave_, 0620) != 0) return;
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0 && !device_.empty(); }
  const std::string& device() const { return device_; }
  // What reached the terminal so far (all of a write is there once it returned).
  std::string Take() {
    std::string got;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string device_;
};

// UTF-8 bytes of a literal (the suite's own literals are CP932).
std::string Utf8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

TEST(TerminalNotice, ControlCharactersAreShownNeverObeyedAndJapaneseTextComesThrough) {
  struct Case {
    const char* name;
    std::string text;   // CP932
    std::string shown;  // UTF-8, between the notice's own line ends
  };
  const Case kCases[] = {
      {"a window title", "\x1b]0;pwned\x07", "^[]0;pwned^G"},
      {"a cleared screen", "\x1b[2J\x1b[H", "^[[2J^[[H"},
      {"a line written over", "ok\rX\b\x7f", "ok^MX^H^?"},
      {"lines and a tab", "a\n\tb", "a\r\n\tb"},
      {"kanji and half-width kana", "業務名ｱｲ", Utf8(u8"業務名ｱｲ")},
      {"the byte of an 8-bit CSI",
       "\x9b"
       "2J",
       Utf8(u8"\uFFFD2J")},
      {"a name cut inside a kanji", std::string("業務").substr(0, 3), Utf8(u8"業\uFFFD")},
  };
  Pty pty;
  ASSERT_TRUE(pty.ok());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteToTerminals({pty.device()}, c.text), 1);
    EXPECT_EQ(pty.Take(), "\r\n" + c.shown + "\r\n");
  }
}

TEST(TerminalNotice, ATerminalWhoseUserRefusesMessagesGetsNothing) {
  Pty open_to_messages, refusing;
  ASSERT_TRUE(open_to_messages.ok() && refusing.ok());
  ASSERT_EQ(::chmod(refusing.device().c_str(), 0600), 0);  // as "mesg n" leaves it
  EXPECT_EQ(WriteToTerminals({open_to_messages.device(), refusing.device()}, "notice"), 1);
  EXPECT_EQ(open_to_messages.Take(), "\r\nnotice\r\n");
  EXPECT_EQ(refusing.Take(), "");
}

}  // namespace
}  // namespace platform
