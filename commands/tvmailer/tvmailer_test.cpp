// tvmailer run as a program: its command line, settings and message
// checks, and its SMTP and POP dialogue against scripted servers that
// answer what real ones do not on demand (refusals, parted and refused
// EHLO replies, dropped connections, APOP without a time stamp).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvmailer/mail_test_support.h"
#include "commands/tvmailer/scripted_server.h"
#include "tests/support/machine_root.h"

namespace {

using tvcmdtest::U8;
using tvmailtest::Base64;
using tvmailtest::Fields;
using tvmailtest::ScriptedServer;
using tvmailtest::SmtpResponder;
using tvmailtest::Stored;

const std::string kParameterError = U8(u8"パラメータの指定が違います。\ntvmailer /h を参照してください。\n");
const std::string kOptionError = U8(u8"オプションの指定が違います。\ntvmailer /h を参照してください。\n");
// SendMail writes this text with CR LF; the tests expect it in the result with LF alone.
const std::string kSendFailed = U8(u8"メールの送信に失敗しました。\n");
const std::string kAuthFailed = U8(u8"SMTP認証に失敗しました。\n");
const std::string kPopFailed = U8(u8"POPbeforeSMTP認証に失敗しました。\n");

// Runs the real program as a child process from a private copy in the test's own directory. The
// settings files are written beside that copy, so a test neither sees nor changes the settings of
// another. Each run writes its trace to trace_.
class TvmailerTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    prog_ = tmp() + "/prog";
    std::filesystem::create_directories(prog_);
    std::filesystem::copy_file(BinDir() + "/tvmailer", prog_ + "/tvmailer");
    trace_ = tmp() + "/trace.log";
  }
  void Ini(const std::string& text, const std::string& name = "tvmailer.ini") {
    // The mode is narrowed after writing, because the program refuses a settings file that holds a
    // password and can be read by others (see SettingsThatAreIncompleteOrExposed). Tests with
    // smtp_pass or pop_pass depend on this.
    tvtest::WriteFile(prog_ + "/" + name, text);
    ::chmod((prog_ + "/" + name).c_str(), 0600);
  }
  // The server must exist before the settings are written: its port is chosen by the system and
  // known only once it is constructed. The text in more continues the [mail] section unless it
  // opens another one.
  void IniFor(const ScriptedServer& smtp, const std::string& more = "") {
    Ini("[mail]\nsmtp=127.0.0.1:" + std::to_string(smtp.port()) + "\n" + more);
  }
  tvcmdtest::Result Mail(const std::vector<std::string>& args) {
    return tvcmdtest::Run(prog_ + "/tvmailer", args, {"TVMAILSOCK_TRACE=" + trace_});
  }
  std::string prog_;
  std::string trace_;
};

TEST_F(TvmailerTest, CommandLineErrors) {
  // Port 1 on loopback stands for a server that nobody runs. The last case needs it to fail on
  // connecting; the other cases are expected to end before a connection is tried.
  Ini("[mail]\nsmtp=127.0.0.1:1\n");
  tvtest::WriteFile(tmp() + "/msg.txt", "To:a@x\r\nFrom:f@x\r\nSubject:s\r\n\r\nbody\r\n");
  const std::string msg = "/M:" + tmp() + "/msg.txt";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The statuses tell the kinds of failure apart: 1 for the command line, 6 for the message file,
  // 3 for a server that cannot be reached. Eight arguments are one more than the seven that
  // AMailWithoutAuth passes with success, so that case sits just past the limit. The output is
  // compared whole, so a second message after the first would fail the case.
  const Case kCases[] = {
      {"no argument", {}, 1, kParameterError},
      {"eight arguments", {"/T:a", "/T:a", "/T:a", "/T:a", "/T:a", "/T:a", "/F:f", "body"}, 1, kParameterError},
      {"an unknown option", {"/T:a", "/X:y"}, 1, kParameterError},
      {"/h among others", {"/T:a", "/h"}, 1, kParameterError},
      {"an option without value", {"/T:", "/F:f"}, 1, kOptionError},
      {"/Msgfile: after a field", {"/S:subject", msg}, 1, kOptionError},
      {"a field after /Msgfile:", {msg, "/S:subject"}, 1, kOptionError},
      {"/Msgfile: with a body word", {msg, "hello"}, 1, kOptionError},
      {"a body word before an option", {"/T:a", "hello", "/F:f"}, 1, U8(u8"本文は最後に指定してください。\n")},
      {"no To", {"/F:f@x", "hello"}, 1, U8(u8"送信先メールアドレス(To:)の指定がありません。\n")},
      {"no From", {"/To:a@x", "hello"}, 1, U8(u8"送信元メールアドレス(From:)の指定がありません。\n")},
      {"a message file that does not exist",
       {"/M:" + tmp() + "/none.txt"},
       6,
       U8(u8"メッセージファイルの読み込みに失敗しました。\n")},
      {"an unreachable server", {"/T:a@x", "/F:f@x", "hi"}, 3, U8(u8"SMTPサーバに接続できませんでした。\n")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Mail(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  tvtest::WriteFile(tmp() + "/empty.txt", "");
  // A file without a From line must fail in the same way as an empty one and as one that does not
  // exist: status 6 and the text for a message file that could not be read.
  tvtest::WriteFile(tmp() + "/nofrom.txt", "To:a@x\r\nSubject:s\r\n\r\nb\r\n");
  for (const char* f : {"empty.txt", "nofrom.txt"}) {
    auto r = Mail({"/Msgfile:" + tmp() + "/" + f});
    EXPECT_EQ(r.status, 6) << f;
    EXPECT_EQ(r.out, U8(u8"メッセージファイルの読み込みに失敗しました。\n")) << f;
  }
  // The runs above were given this file by name and must leave it byte for byte as it was written.
  EXPECT_EQ(tvtest::ReadFile(tmp() + "/msg.txt"), "To:a@x\r\nFrom:f@x\r\nSubject:s\r\n\r\nbody\r\n");

  // With olderrorcode=0 the result is a 32-bit code, of which an exit status keeps the low byte.
  // 0x60000002 gives 2, where the default setting gave 3 for the same unreachable server.
  // 0x60000000 would give 0, which a shell takes for success, so 255 is expected there.
  Ini("[mail]\nsmtp=127.0.0.1:1\nolderrorcode=0\n");
  EXPECT_EQ(Mail({"/To:a@x", "hello"}).status, 255) << "0x60000000 ends with a failing status";
  EXPECT_EQ(Mail({"/To:a@x", "/F:f@x", "x"}).status, 2) << "0x60000002 keeps its low byte";
}

// The usage is shown with or without an SMTP server: a user who has not
// set one yet is the one who reads it. Anything else needs the server.
TEST_F(TvmailerTest, HelpNeedsNoSmtpServerButMailDoes) {
  // A settings file that is present but has no smtp key; the case without a file comes at the end.
  Ini("[mail]\nsmtp_check=0\n");
  for (const char* h : {"/h", "/H", "/?", "--help"}) {
    auto r = Mail({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_TRUE(r.out.starts_with(U8(u8"\n使用方法：tvmailer <オプション> <本文>\n")));
    EXPECT_TRUE(r.out.ends_with(U8(u8"◎TVMAILER.INIの[mail]セクションの\"smtp\"は必ず設定してください。\n")));
    std::size_t lines = 0;
    // Counts line feeds. The ++p steps past the one just found, or the search would find it for
    // ever. The sum to reach is 40.
    for (std::size_t p = 0; (p = r.out.find('\n', p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 29u + 11u) << "29 lines, eleven empty lines among them";
  }
  auto r = Mail({"/T:a", "/F:f", "b"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, U8(u8"SMTPサーバが指定されていません。\n"));
  // A missing file must end with the same status as a file without the smtp key.
  std::filesystem::remove(prog_ + "/tvmailer.ini");
  EXPECT_EQ(Mail({"/T:a", "/F:f", "b"}).status, 6) << "no settings file at all";
}

TEST_F(TvmailerTest, AMailWithoutAuth) {
  ScriptedServer smtp("220 scripted\r\n", SmtpResponder());
  IniFor(smtp, "[Code]\nMime=1\nContentType=1\nContentTransferEncoding=7\n");
  // The recipients are given twice, with /To: and with /T:, and ignored@x must turn up neither in
  // the printed fields nor in the dialogue. The seven arguments are as many as these tests show to
  // be accepted.
  auto r = Mail(
      {"/To:a@x,b@x", "/T:ignored@x", "/Cc:c@x", "/B:d@x", "/From:f@x", U8(u8"/S:件名テスト"), std::string(200, 'y')});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, Fields("a@x,b@x", "c@x", "d@x", "f@x", U8(u8"件名テスト")));
  // smtp_check is not set, so the dialogue opens with HELO and not EHLO. The recipients follow in
  // the order To, Cc, Bcc, with the list in To split at its comma. The server records the end of
  // the mail as "." and keeps the mail text apart, so no header or body line appears here.
  const std::vector<std::string> expected = {"HELO 127.0.0.1",
                                             "MAIL FROM:<f@x>",
                                             "RCPT TO:<a@x>",
                                             "RCPT TO:<b@x>",
                                             "RCPT TO:<c@x>",
                                             "RCPT TO:<d@x>",
                                             "DATA",
                                             ".",
                                             "QUIT"};
  EXPECT_EQ(smtp.Lines(), expected);
  std::string data = smtp.Data();
  EXPECT_TRUE(data.starts_with("From:f@x\r\nTo:a@x,b@x\r\nCc:c@x\r\nX-Mailer: TAVO Mail (7.0)\r\nDate: ")) << data;
  // d@x was named to the server as a recipient above, but the mail itself must not tell the others
  // about it.
  EXPECT_EQ(data.find("Bcc"), std::string::npos);
  EXPECT_NE(data.find("\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n"
                      "Content-Transfer-Encoding: 7bit\r\nSubject:=?ISO-2022-JP?B?GyRCN29MPiVGJTklSBsoQg==?=\r\n\r\n"),
            std::string::npos)
      << data;
  // 76 + 52 = 128, so 72 of the 200 characters are gone. The last "\r\n" is the one Body sends
  // after the text; Data() keeps it, because the server cuts the mail after the CR LF that
  // precedes the final ".".
  EXPECT_TRUE(data.ends_with("\r\n\r\n" + std::string(76, 'y') + "\n" + std::string(52, 'y') + "\r\n"))
      << "the body word is cut to 128 bytes and folded at 76 (line ends sent as LF alone)";
}

TEST_F(TvmailerTest, AMessageFileWithProfileAndLineEnds) {
  ScriptedServer smtp("220 scripted\r\n", SmtpResponder());
  // The default settings name a port without a server, so the mail can only succeed if the profile
  // is the file that was read.
  Ini("[mail]\nsmtp=127.0.0.1:1\n");
  Ini("[mail]\nsmtp=127.0.0.1:" + std::to_string(smtp.port()) + "\nsend_type=1\nCRLF=1\n", "other.ini");
  // The file is written with LF alone and with a semicolon between the recipients. The printed
  // fields and the To header must show a comma, and with CRLF=1 the body must go out with CR LF.
  tvtest::WriteFile(tmp() + "/msg.txt",
                    "To:a@x;b@x\nFrom:f@x\nSubject:s\n\n.dot\nline\n" + std::string(100, 'z') + "\n");
  auto r = Mail({"/Profile:other.ini", "/Msgfile:" + tmp() + "/msg.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, Fields("a@x,b@x", "", "", "f@x", "s"));
  auto lines = smtp.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "RCPT TO:<a@x>");
  EXPECT_EQ(lines[3], "RCPT TO:<b@x>");
  std::string data = smtp.Data();
  EXPECT_TRUE(data.starts_with("From:<f@x>\r\nTo:a@x,b@x\r\nX-Mailer")) << data;
  // The server stores what came over the wire, so ".dot" is seen with its dot doubled, as SMTP
  // requires for a body line that begins with one. The 100 characters are folded into 76 + 24. Of
  // the two line ends at the close, one belongs to the last line of the file and one is added by
  // Body.
  EXPECT_TRUE(data.ends_with("Subject:=?ISO-2022-JP?B?cw==?=\r\n\r\n..dot\r\nline\r\n" + std::string(76, 'z') + "\r\n" +
                             std::string(24, 'z') + "\r\n\r\n"))
      << data;
}

// A profile and a message file named in Japanese, as a user types them:
// both are read under the names the system gives them.
TEST_F(TvmailerTest, AProfileAndMessageFileWithJapaneseNames) {
  ScriptedServer smtp("220 scripted\r\n", SmtpResponder());
  // As in the test before, the default settings lead nowhere, so success shows that the profile
  // was found by its Japanese name.
  Ini("[mail]\nsmtp=127.0.0.1:1\n");
  Ini("[mail]\nsmtp=127.0.0.1:" + std::to_string(smtp.port()) + "\nsend_type=1\n", U8(u8"夜間設定.ini"));
  const std::string msg = tmp() + "/" + U8(u8"本文.txt");
  tvtest::WriteFile(msg, "To:a@x\nFrom:f@x\nSubject:s\n\nbody\n");
  auto r = Mail({"/Profile:" + U8(u8"夜間設定.ini"), "/Msgfile:" + msg});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, Fields("a@x", "", "", "f@x", "s"));
  EXPECT_NE(smtp.Data().find("body"), std::string::npos) << smtp.Data();
}

TEST_F(TvmailerTest, RefusalsAndDropsEndTheMail) {
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<std::pair<std::string, std::string>> overrides;
    int status;
    std::vector<std::string> lines;  // what the server received
  };
  // An override replaces the answer to the first line that begins with its prefix, so each case
  // breaks the dialogue at one point, and the lines end with the command that was refused or
  // dropped: no QUIT follows. In the case with DATA answered by 250 the client goes on, as
  // NotRefused accepts it, but the scripted server starts collecting mail only after 354. It
  // therefore takes the mail as ordinary lines and answers them one by one, which is why that case
  // lists no lines.
  const Case kCases[] = {
      {"greeting 554", "554 no service\r\n", {}, 7, {}},
      {"second recipient 550",
       "220 hi\r\n",
       {{"RCPT TO:<b@x>", "550 no such user\r\n"}},
       7,
       {"HELO 127.0.0.1", "MAIL FROM:<f@x>", "RCPT TO:<a@x>", "RCPT TO:<b@x>"}},
      {"DATA 451",
       "220 hi\r\n",
       {{"DATA", "451 later\r\n"}},
       7,
       {"HELO 127.0.0.1", "MAIL FROM:<f@x>", "RCPT TO:<a@x>", "RCPT TO:<b@x>", "RCPT TO:<c@x>", "DATA"}},
      {"DATA 250 is accepted", "220 hi\r\n", {{"DATA", "250 fine\r\n"}}, 0, {}},
      {"MAIL FROM refused", "220 hi\r\n", {{"MAIL", "553 bad sender\r\n"}}, 7, {"HELO 127.0.0.1", "MAIL FROM:<f@x>"}},
      {"a dropped connection", "220 hi\r\n", {{"MAIL", tvmailtest::kDrop}}, 7, {"HELO 127.0.0.1", "MAIL FROM:<f@x>"}},
      {"end of data refused", "220 hi\r\n", {{".", "554 rejected\r\n"}}, 7, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since overrides are used up and the records have to start empty.
    // Its port is new too, so the settings are written again.
    ScriptedServer smtp(c.greeting, SmtpResponder(c.overrides));
    IniFor(smtp);
    auto r = Mail({"/T:a@x,b@x,c@x", "/F:f@x", "body"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.status == 0 ? Fields("a@x,b@x,c@x", "", "", "f@x", "") : kSendFailed);
    // An empty list normally means that the lines are not compared. The 554 greeting is the
    // exception: there the empty list is the expectation itself, because the client has to stop
    // before its HELO.
    if (!c.lines.empty() || c.greeting.starts_with("5")) {
      EXPECT_EQ(smtp.Lines(), c.lines);
    }
  }
}

// A server's replies are traced as text: a line feed inside a reply or an
// escape sequence in it is shown (^J, ^[), never a line of the trace's
// own form or a sequence for the terminal of whoever reads the trace.
TEST_F(TvmailerTest, AServersRepliesAreTracedAsText) {
  // The greeting still begins with 220, so the mail has to go through; only its trace is in
  // question.
  ScriptedServer smtp("220 hi\x1b]0;t\x07\n[TVMAILER - main]:forged\r\n", SmtpResponder());
  IniFor(smtp);
  auto r = Mail({"/T:a@x", "/F:f@x", "body"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string trace = tvtest::ReadFile(trace_);
  EXPECT_NE(trace.find("RECV -> 220 hi^[]0;t^G^J[TVMAILER - main]:forged\r\n"), std::string::npos) << trace;
  // This would be found only if the line feed inside the greeting had reached the trace as a real
  // line end.
  EXPECT_EQ(trace.find("\n[TVMAILER - main]:forged"), std::string::npos) << trace;
  EXPECT_EQ(trace.find('\x1b'), std::string::npos) << trace;
}

// The AUTH exchanges. CRAM-MD5 uses RFC 2195's own example, so the
// expected response is the published one.
TEST_F(TvmailerTest, SmtpAuthMethods) {
  const std::string kChallenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
  const std::string kCramResponse = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";
  const std::string kPass = "tanstaaftanstaaf";
  // The length is given because the literal contains NUL bytes: 3 + 1 + 3 + 1 = 8. Without it the
  // string would end at the first NUL, after "tim".
  const std::string kPlain = std::string("tim\0tim\0", 8) + kPass;
  // The '\f' marks make the server send this in three writes, 100 ms apart. AUTH comes only in the
  // third, so the client finds the methods only if it goes on reading after the first part.
  const std::string kEhlo = "250-scripted\r\n\f250-SIZE 100000\r\n\f250-AUTH CRAM-MD5 LOGIN PLAIN\r\n250 HELP\r\n";
  struct Case {
    const char* name;
    int type;
    std::string ehlo;
    std::vector<std::pair<std::string, std::string>> overrides;
    int status;
    std::vector<std::string> auth_lines;  // after EHLO/HELO, up to MAIL or QUIT
  };
  // The order of the overrides matters, because the first matching prefix wins and is then used
  // up. The CRAM-MD5 response begins with "dGlt", which is also what Login sends for the account
  // tim; kCramResponse therefore stands before "dGlt", or the response would use up the rule meant
  // for LOGIN. "AUTH PLAIN tim" matches only the second, unencoded try. Status 8 means that no
  // method was accepted, and a QUIT is sent; status 7 means that the dialogue broke or that HELO
  // was refused too.
  const Case kCases[] = {
      {"CRAM-MD5 from a reply in parts",
       1,
       kEhlo,
       {{"AUTH CRAM-MD5", "334 " + kChallenge + "\r\n"}, {kCramResponse, "235 ok\r\n"}},
       0,
       {"AUTH CRAM-MD5", kCramResponse, "MAIL FROM:<f@x>"}},
      {"type 3 without CRAM-MD5 offered uses LOGIN",
       3,
       "250-s\r\n250 AUTH LOGIN PLAIN\r\n",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"dGlt", "334 UGFzc3dvcmQ6\r\n"}, {Base64(kPass), "235 ok\r\n"}},
       0,
       {"AUTH LOGIN", "dGlt", Base64(kPass), "MAIL FROM:<f@x>"}},
      {"PLAIN refused encoded is sent again unencoded",
       4,
       kEhlo,
       {{"AUTH PLAIN " + Base64(kPlain), "535 no\r\n"}, {"AUTH PLAIN tim", "235 ok\r\n"}},
       0,
       {"AUTH PLAIN " + Base64(kPlain), "AUTH PLAIN " + kPlain, "MAIL FROM:<f@x>"}},
      {"CRAM-MD5 refused falls to LOGIN",
       3,
       kEhlo,
       {{"AUTH CRAM-MD5", "334 " + kChallenge + "\r\n"},
        {kCramResponse, "535 no\r\n"},
        {"AUTH LOGIN", "334 x\r\n"},
        {"dGlt", "334 y\r\n"},
        {Base64(kPass), "235 ok\r\n"}},
       0,
       {"AUTH CRAM-MD5", kCramResponse, "AUTH LOGIN", "dGlt", Base64(kPass), "MAIL FROM:<f@x>"}},
      {"type 0 uses nothing", 0, kEhlo, {}, 8, {"QUIT"}},
      {"every method refused",
       7,
       kEhlo,
       {{"AUTH CRAM-MD5", "334 " + kChallenge + "\r\n"},
        {kCramResponse, "535 no\r\n"},
        {"AUTH LOGIN", "334 x\r\n"},
        {"dGlt", "334 y\r\n"},
        {Base64(kPass), "535 no\r\n"},
        {"AUTH PLAIN", "535 no\r\n"},
        {"AUTH PLAIN", "535 no\r\n"}},
       8,
       {"AUTH CRAM-MD5", kCramResponse, "AUTH LOGIN", "dGlt", Base64(kPass), "AUTH PLAIN " + Base64(kPlain),
        "AUTH PLAIN " + kPlain, "QUIT"}},
      {"EHLO refused leads to HELO and no method", 7, "502 no EHLO\r\n", {}, 8, {"QUIT"}},
      {"EHLO and HELO refused", 7, "502 no EHLO\r\n", {{"HELO", "502 nor HELO\r\n"}}, 7, {}},
      {"a dropped connection during AUTH", 1, kEhlo, {{"AUTH CRAM-MD5", tvmailtest::kDrop}}, 7, {"AUTH CRAM-MD5"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto overrides = c.overrides;
    // The rule for EHLO is added to a copy, as the cases are const. No other rule matches an EHLO
    // line, so its place in front changes nothing for them.
    overrides.insert(overrides.begin(), {"EHLO", c.ehlo});
    ScriptedServer smtp("220 scripted\r\n", SmtpResponder(overrides));
    IniFor(smtp, "smtp_check=1\nsmtp_type=" + std::to_string(c.type) +
                     "\nsmtp_account=tim\nsmtp_pass=" + Stored(kPass) + "\n");
    // Removed so that the checks below see the trace of this run and not that of an earlier case.
    std::filesystem::remove(trace_);
    auto r = Mail({"/T:a@x", "/F:f@x", "body"});
    EXPECT_EQ(r.status, c.status);
    // Both failing statuses come with the same text, because SendMail prints it for whatever
    // failure SmtpAuth returns.
    EXPECT_EQ(r.out, c.status == 0 ? Fields("a@x", "", "", "f@x", "") : kAuthFailed);
    auto lines = smtp.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "EHLO 127.0.0.1");
    // Skips the opening of the dialogue. For EHLO, HELO, QUIT from is 2 and the compared part is
    // QUIT; without a HELO it starts at 1.
    std::size_t from = lines.size() > 1 && lines[1].starts_with("HELO") ? 2 : 1;
    // Both ends are limited to the number of lines received. If the client stopped early, the
    // comparison fails with a short list instead of reading past the end.
    std::vector<std::string> auth(
        lines.begin() + static_cast<long>(std::min(from, lines.size())),
        lines.begin() + static_cast<long>(std::min(from + c.auth_lines.size(), lines.size())));
    if (!c.auth_lines.empty()) {
      EXPECT_EQ(auth, c.auth_lines);
    }
    std::string trace = tvtest::ReadFile(trace_);
    EXPECT_NE(trace.find("[TVMAILER - main]:start\r\n"), std::string::npos);
    // The password is looked for as it is, encoded alone, within the PLAIN credentials and as the
    // CRAM-MD5 response. The account is not in the list: Login sends it encoded and lets the trace
    // show it.
    for (const std::string& secret : {kPass, Base64(kPass), Base64(kPlain), kCramResponse})
      EXPECT_EQ(trace.find(secret), std::string::npos) << "the trace shows a credential: " << secret;
  }
}

TEST_F(TvmailerTest, PopBeforeSmtp) {
  const std::string kPass = "tanstaaf";
  struct Case {
    const char* name;
    bool apop;
    std::string greeting;
    std::vector<std::pair<std::string, std::string>> replies;
    int status;
    std::string out;
    std::vector<std::string> pop_lines;
  };
  // The expected lines show which way PopLogon went. After a refusal, and after a greeting without
  // a time stamp, it still sends QUIT; after a dropped connection it does not, so that list ends
  // with USER. The status differs in the same way, 8 against 7, while the text is the same. An
  // empty list of lines is not compared.
  const Case kCases[] = {
      {"USER and PASS", false, "+OK ready\r\n", {}, 0, "", {"USER ops", "PASS " + kPass, "QUIT"}},
      {"USER refused", false, "+OK ready\r\n", {{"USER", "-ERR who\r\n"}}, 8, kPopFailed, {"USER ops", "QUIT"}},
      {"PASS refused",
       false,
       "+OK ready\r\n",
       {{"PASS", "-ERR no\r\n"}},
       8,
       kPopFailed,
       {"USER ops", "PASS " + kPass, "QUIT"}},
      {"APOP with RFC 1939's example",
       true,
       "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n",
       {},
       0,
       "",
       {"APOP ops c4c9334bac560ecc979e58001b3e22fb", "QUIT"}},
      {"APOP without a time stamp", true, "+OK POP3 server ready\r\n", {}, 8, kPopFailed, {"QUIT"}},
      {"APOP refused", true, "+OK <1.2@h>\r\n", {{"APOP", "-ERR no\r\n"}}, 8, kPopFailed, {}},
      {"a dropped POP connection", false, "+OK ready\r\n", {{"USER", tvmailtest::kDrop}}, 7, kPopFailed, {"USER ops"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto replies = std::make_shared<std::vector<std::pair<std::string, std::string>>>(c.replies);
    // SmtpResponder does not fit here, as its usual answer is 250 and PopLogon accepts only
    // replies that begin with "+". Each entry is used once, as there. The list is held by a shared
    // pointer, so copies of the lambda see the same entries.
    ScriptedServer pop(c.greeting, [replies](const std::string& line) -> std::string {
      for (auto it = replies->begin(); it != replies->end(); ++it)
        if (line.rfind(it->first, 0) == 0) {
          std::string r = it->second;
          replies->erase(it);
          return r;
        }
      return "+OK\r\n";
    });
    ScriptedServer smtp("220 scripted\r\n", SmtpResponder());
    IniFor(smtp, "pop_check=1\npop=127.0.0.1:" + std::to_string(pop.port()) + "\npop_account=ops\npop_pass=" +
                     Stored(kPass) + "\npop_type=" + (c.apop ? "1" : "0") + "\npop_sleep=10\n");
    std::filesystem::remove(trace_);
    auto r = Mail({"/T:a@x", "/F:f@x", "body"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.status == 0 ? Fields("a@x", "", "", "f@x", "") : c.out);
    if (!c.pop_lines.empty()) {
      EXPECT_EQ(pop.Lines(), c.pop_lines);
    }
    // SendMail connects to the SMTP server before the POP logon, so a connection is made even in
    // the failing cases. What must not happen is that a command is sent on it.
    EXPECT_EQ(smtp.Lines().empty(), c.status != 0) << "nothing is sent on SMTP after a failed POP logon";
    std::string trace = tvtest::ReadFile(trace_);
    EXPECT_EQ(trace.find(kPass), std::string::npos);
    // The APOP digest has to be masked just like the password it was made from.
    EXPECT_EQ(trace.find("c4c9334bac560ecc979e58001b3e22fb"), std::string::npos);
  }
  Ini("[mail]\nsmtp=127.0.0.1:1\npop_check=1\npop=127.0.0.1:1\npop_account=ops\n");
  // This time the SMTP server can be reached and the POP server cannot. Status 3 alone would fit
  // either one; the text shows that it was POP.
  ScriptedServer smtp("220 scripted\r\n", SmtpResponder());
  IniFor(smtp, "pop_check=1\npop=127.0.0.1:1\npop_account=ops\n");
  auto r = Mail({"/T:a@x", "/F:f@x", "body"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, U8(u8"POPサーバに接続できませんでした。\n"));
}

TEST_F(TvmailerTest, SettingsThatAreIncompleteOrExposed) {
  // One server serves the whole test, and its single EHLO answer has to last until the final mail.
  // It does: the cases with status 6 send nothing, and the one that succeeds has no smtp_check and
  // therefore says HELO.
  ScriptedServer smtp("220 scripted\r\n", SmtpResponder({{"EHLO", "250-s\r\n250 AUTH LOGIN\r\n"}}));
  const std::string server = "[mail]\nsmtp=127.0.0.1:" + std::to_string(smtp.port()) + "\n";
  const std::string kReadFailed = U8(u8"設定ファイルの読み込みに失敗しました。\n");
  struct Case {
    const char* name;
    std::string ini;
    mode_t mode;
    int status;
    std::string out;
  };
  // Each case differs from working settings in one point. The last one shows that the mode matters
  // only when the file holds a password: 0644 is then accepted and the mail is sent.
  const Case kCases[] = {
      {"AUTH without an account", server + "smtp_check=1\n", 0600, 6, kReadFailed},
      {"POP without an account", server + "pop_check=1\npop=127.0.0.1\n", 0600, 6, kReadFailed},
      {"a password that is not base64", server + "smtp_pass=#!\n", 0600, 6, kReadFailed},
      {"a password readable by everyone", server + "smtp_pass=" + Stored("pw") + "\n", 0644, 6, kReadFailed},
      {"a password readable by another group", server + "smtp_pass=" + Stored("pw") + "\n", 0640, 6, kReadFailed},
      {"no password: readable by everyone is fine", server, 0644, 0, Fields("a@x", "", "", "f@x", "")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Ini leaves the file at 0600, so the mode of the case has to be set after it. For 0640 the
    // file is also given to group 100, which makes the group that can read it a different one from
    // the owner's group 0.
    Ini(c.ini);
    ::chmod((prog_ + "/tvmailer.ini").c_str(), c.mode);
    ::chown((prog_ + "/tvmailer.ini").c_str(), 0, c.mode == 0640 ? 100 : 0);
    auto r = Mail({"/T:a@x", "/F:f@x", "body"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // A /Profile: file replaces every key: without smtp_type only CRAM-MD5 is
  // allowed, whatever tvmailer.ini says, and the server offers LOGIN only.
  Ini(server + "smtp_check=1\nsmtp_type=2\nsmtp_account=tim\nsmtp_pass=" + Stored("pw") + "\n");
  Ini(server + "smtp_check=1\nsmtp_account=tim\nsmtp_pass=" + Stored("pw") + "\n", "p.ini");
  auto r = Mail({"/P:p.ini", "/T:a@x", "/F:f@x", "body"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, kAuthFailed);
}

}  // namespace
