// tvmailer against real mail servers on loopback ports (mail_servers.sh):
// OpenSMTPD takes and delivers the mail, Dovecot serves POP3 (POP before
// SMTP, and the reading back) and its submission server the SMTP AUTH
// methods. What arrives is decoded by an independent mail reader
// (read_mail.py, Python's email package).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvmailer/mail_test_support.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using tvcmdtest::U8;
using tvmailtest::Fields;
using tvmailtest::Stored;

// One mail as Parse reads it from the output of read_mail.py. If a header name occurs twice, the
// later value replaces the earlier one.
struct Mail {
  std::map<std::string, std::string> headers;
  std::string body;
};

// Starts the mail servers for each test and runs a private copy of tvmailer against them. A test
// writes the settings with Ini, runs the program with Send, and reads what was delivered with
// Mailbox.
class MailServersTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    TV_REQUIRE(::geteuid() == 0) << "the mail servers are started as root";
    for (const char* tool : {"/usr/sbin/smtpd", "/usr/sbin/dovecot"})
      TV_REQUIRE(::access(tool, X_OK) == 0) << tool << " is not installed (scripts/setup installs it)";
    src_ = TVMAIL_SCRIPT_DIR;      // mail_servers.sh and read_mail.py
    ::chmod(tmp().c_str(), 0711);  // the servers' users deliver and read below it
    servers_ = tmp() + "/servers";
    std::filesystem::create_directories(servers_);
    auto r = tvcmdtest::Run("/bin/bash", {src_ + "/mail_servers.sh", "start", servers_}, {}, 60);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Set only after a successful start: googletest calls TearDown even when SetUp has failed, and
    // there must be something to stop.
    started_ = true;
    std::string ports = tvtest::ReadFile(servers_ + "/ports");
    // The script leaves lines of the form name=port; the tests look up "smtp", "submission" and
    // "pop". The count is checked because ports_[...] would quietly give an empty port for a
    // missing name.
    for (std::string_view l : platform::Split(ports, '\n')) {
      std::size_t eq = l.find('=');
      if (eq != std::string_view::npos) ports_[std::string(l.substr(0, eq))] = std::string(l.substr(eq + 1));
    }
    ASSERT_EQ(ports_.size(), 3u) << ports;
    // Ini writes tvmailer.ini beside this copy, so the folder of the built programs stays
    // untouched.
    prog_ = tmp() + "/prog";
    std::filesystem::create_directories(prog_);
    std::filesystem::copy_file(BinDir() + "/tvmailer", prog_ + "/tvmailer");
    trace_ = tmp() + "/trace.log";
  }
  // The servers' folder lies below tmp(), so they are stopped before the base class cleans up.
  void TearDown() override {
    if (started_) tvcmdtest::Run("/bin/bash", {src_ + "/mail_servers.sh", "stop", servers_});
    MachineRootTest::TearDown();
  }
  // more goes into the [mail] section and must end with a line break, or "[Code]" would be joined
  // to its last setting.
  void Ini(const std::string& more) {
    tvtest::WriteFile(prog_ + "/tvmailer.ini",
                      "[mail]\n" + more + "[Code]\nMime=1\nContentType=1\nContentTransferEncoding=7\n");
    ::chmod((prog_ + "/tvmailer.ini").c_str(), 0600);
  }
  tvcmdtest::Result Send(const std::vector<std::string>& args) {
    return tvcmdtest::Run(prog_ + "/tvmailer", args, {"TVMAILSOCK_TRACE=" + trace_});
  }
  // The mails of a mailbox once count of them have arrived (delivery runs
  // after the server has accepted the mail), as the reader decodes them.
  std::vector<Mail> Mailbox(const std::string& user, std::size_t count) {
    std::vector<Mail> mails;
    // The limit is given in milliseconds, while Now() is compared in seconds. The loop reads at
    // least once, and when time runs out it returns whatever the last read gave, so callers must
    // check the size themselves.
    const double until = tvcmdtest::Now() + tvtest::TimeLimitMs(20000) / 1000.0;
    do {
      auto r = tvcmdtest::Run("/usr/bin/env", {"python3", src_ + "/read_mail.py", ports_["pop"], user, "secretpw"});
      // Each round replaces the list with a fresh reading of the mailbox, so a mail seen twice
      // isn't counted twice. More than count mails can come back, which lets the tests notice a
      // surplus one.
      mails = Parse(r.out);
      if (mails.size() >= count) break;
      ::usleep(100000);
    } while (tvcmdtest::Now() < until);
    return mails;
  }
  // Expects "Name: value" lines, "--body--", the body lines, then "--end--" for each mail. A mail
  // without its "--end--" is dropped, so output cut short can't pass for a complete mail.
  static std::vector<Mail> Parse(const std::string& out) {
    std::vector<Mail> mails;
    Mail m;
    bool in_body = false;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t nl = out.find('\n', pos);
      // A last line without a line break is still taken.
      if (nl == std::string::npos) nl = out.size();
      std::string line = out.substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "--end--") {
        mails.push_back(m);
        m = Mail{};
        in_body = false;
      } else if (in_body) {
        m.body += line + "\n";
      } else if (line == "--body--") {
        in_body = true;
      } else if (std::size_t c = line.find(": "); c != std::string::npos) {
        // Split at the first ": " only, so "Subject: a: b" keeps "a: b" as its value.
        m.headers[line.substr(0, c)] = line.substr(c + 2);
      }
    }
    return mails;
  }
  std::string Cp932(const char8_t* s) { return platform::Cp932FromUtf8(U8(s)); }

  std::string src_, servers_, prog_, trace_;
  std::map<std::string, std::string> ports_;
  bool started_ = false;
};

// Follows one CP932 message file through to three mailboxes. The two To addresses are separated by
// a semicolon in the file, by a comma in the program's output, and by a comma and a blank in the
// delivered header.
TEST_F(MailServersTest, JapaneseMailArrivesIntactThroughOpenSmtpd) {
  Ini("smtp=127.0.0.1:" + ports_["smtp"] + "\n");
  // At 100 characters it is longer than the 76 at which the body is folded, so it should arrive as
  // lines of 76 and 24.
  const std::string long_line(100, 'x');
  tvtest::WriteFile(tmp() + "/msg.txt", Cp932(u8"To:alice@example.org;carol@example.org\r\nCc:ops@example.org\r\n"
                                              u8"From:batch@example.com\r\nSubject:ジョブ終了のお知らせ\r\n\r\n"
                                              u8"夜間バッチが正常に終了しました。\r\n.dot line\r\n") +
                                            long_line + "\r\n");
  auto r = Send({"/Msgfile:" + tmp() + "/msg.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, Fields("alice@example.org,carol@example.org", "ops@example.org", "", "batch@example.com",
                          U8(u8"ジョブ終了のお知らせ")));
  // ops is only in Cc, so its mailbox shows that Cc addresses receive the mail too.
  for (const char* user : {"alice", "carol", "ops"}) {
    SCOPED_TRACE(user);
    auto mails = Mailbox(user, 1);
    ASSERT_EQ(mails.size(), 1u);
    const Mail& m = mails[0];
    EXPECT_EQ(m.headers.at("Subject"), U8(u8"ジョブ終了のお知らせ"));
    EXPECT_EQ(m.headers.at("From"), "batch@example.com");
    EXPECT_EQ(m.headers.at("To"), "alice@example.org, carol@example.org");
    EXPECT_EQ(m.headers.at("Cc"), "ops@example.org");
    EXPECT_EQ(m.headers.at("X-Mailer"), "TAVO Mail (7.0)");
    EXPECT_EQ(m.headers.count("Date"), 1u);
    EXPECT_EQ(m.body, U8(u8"夜間バッチが正常に終了しました。\n.dot line\n") + std::string(76, 'x') + "\n" +
                          std::string(24, 'x') + "\n\n")
        << "the period comes back single, the long line folded at 76";
  }
}

// Sends one mail with each smtp_type and looks in the trace for the AUTH command it led to, then
// tries a wrong password.
TEST_F(MailServersTest, SmtpAuthMethodsAgainstDovecotSubmission) {
  struct Case {
    int type;
    const char* method;
  };
  const Case kCases[] = {{1, "CRAM-MD5"}, {2, "LOGIN"}, {4, "PLAIN"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    Ini("smtp=127.0.0.1:" + ports_["submission"] + "\nsmtp_check=1\nsmtp_type=" + std::to_string(c.type) +
        "\nsmtp_account=ops\nsmtp_pass=" + Stored("secretpw") + "\n");
    // The subject names the method, so the mailbox later shows which of the three mails arrived.
    auto r = Send({"/T:ops@example.org", "/F:batch@example.com", std::string("/S:") + c.method, "body"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string trace = tvtest::ReadFile(trace_);
    EXPECT_NE(trace.find(std::string("SEND -> AUTH ") + c.method), std::string::npos);
    EXPECT_EQ(trace.find("secretpw"), std::string::npos);
    // AUTH LOGIN sends the password by itself in base64, so the trace is searched for that form as
    // well as the plain one.
    EXPECT_EQ(trace.find(tvmailtest::Base64("secretpw")), std::string::npos);
  }
  auto mails = Mailbox("ops", 3);
  ASSERT_EQ(mails.size(), 3u);
  // Delivery order isn't fixed, so subjects are compared as a set; the size check before it
  // catches a duplicate the set would hide.
  std::set<std::string> subjects;
  for (const Mail& m : mails) subjects.insert(m.headers.at("Subject"));
  EXPECT_EQ(subjects, (std::set<std::string>{"CRAM-MD5", "LOGIN", "PLAIN"}));

  // With a wrong password the program must end with 8 and print the failure message alone, without
  // the list of mail fields a successful run prints.
  Ini("smtp=127.0.0.1:" + ports_["submission"] +
      "\nsmtp_check=1\nsmtp_type=7\nsmtp_account=ops\nsmtp_pass=" + Stored("wrongpw") + "\n");
  auto r = Send({"/T:ops@example.org", "/F:batch@example.com", "body"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, U8(u8"SMTP認証に失敗しました。\n"));
}

// Logs on to the POP3 server as alice before sending, once for each pop_type, and the password
// must stay out of the trace in both cases.
TEST_F(MailServersTest, PopBeforeSmtpWithDovecot) {
  for (const char* type : {"0", "1"}) {
    SCOPED_TRACE(type);
    Ini("smtp=127.0.0.1:" + ports_["smtp"] + "\npop_check=1\npop=127.0.0.1:" + ports_["pop"] +
        "\npop_account=alice\npop_pass=" + Stored("secretpw") + "\npop_type=" + type + "\n");
    auto r = Send({"/T:carol@example.org", "/F:alice@example.org", std::string("/S:pop ") + type, "body"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tvtest::ReadFile(trace_).find("secretpw"), std::string::npos);
  }
  auto mails = Mailbox("carol", 2);
  ASSERT_EQ(mails.size(), 2u);
  std::set<std::string> subjects = {mails[0].headers["Subject"], mails[1].headers["Subject"]};
  EXPECT_EQ(subjects, (std::set<std::string>{"pop 0", "pop 1"}));

  // A refused POP logon ends with 8, like refused SMTP AUTH, but with a message of its own.
  for (const char* type : {"0", "1"}) {
    Ini("smtp=127.0.0.1:" + ports_["smtp"] + "\npop_check=1\npop=127.0.0.1:" + ports_["pop"] +
        "\npop_account=alice\npop_pass=" + Stored("wrongpw") + "\npop_type=" + type + "\n");
    auto r = Send({"/T:carol@example.org", "/F:alice@example.org", "body"});
    EXPECT_EQ(r.status, 8) << type;
    EXPECT_EQ(r.out, U8(u8"POPbeforeSMTP認証に失敗しました。\n")) << type;
  }
}

// alice is a valid recipient, so a program that carried on after the refusal would still deliver
// her copy. The second, accepted mail gives Mailbox something to wait for; a stray copy of the
// first would then show up as a wrong count or subject.
TEST_F(MailServersTest, ARefusedRecipientStopsTheWholeMail) {
  Ini("smtp=127.0.0.1:" + ports_["smtp"] + "\n");
  auto r = Send({"/T:alice@example.org,someone@elsewhere.invalid", "/F:batch@example.com", "/S:refused", "x"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, U8(u8"メールの送信に失敗しました。\n"));
  r = Send({"/T:alice@example.org", "/F:batch@example.com", "/S:accepted", "x"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto mails = Mailbox("alice", 1);
  ASSERT_EQ(mails.size(), 1u) << "nothing of the refused mail was delivered";
  EXPECT_EQ(mails[0].headers["Subject"], "accepted");
}

}  // namespace
