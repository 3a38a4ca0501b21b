// tvmailer: sends one plain-text mail through an SMTP server, with the
// fields from options or from a message file and the settings from
// tvmailer.ini beside the program (or a /Profile: file).
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/tvmailer/mailer.h"
#include "commands/tvmailer/send.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace {

using namespace tvmailer;

constexpr const char* kUsage[] = {
    "\r\n使用方法：tvmailer <オプション> <本文>\r\n",
    "        ：tvmailer </Msgfile:メッセージファイル名>\r\n",
    "  オプションを指定することあるいはメッセージファイルを指定することが可能です。\r\n\r\n",
    "  オプション：以下のオプションが指定可能です。\r\n",
    "    [/To:送信先メールアドレス]           送信先メールアドレスを指定します。\r\n",
    "    [/Cc:写し送信先メールアドレス]       写し送信先メールアドレスを指定します。\r\n",
    "    [/Bcc:隠し写し送信先メールアドレス]  隠し写し送信先メールアドレスを指定します。\r\n",
    "    [/From:送信元メールアドレス]         送信元メールアドレスを指定します。\r\n",
    "    [/Subject:題名]                      題名を指定します。\r\n\r\n",
    "    [/Msgfile:メッセージファイル]        メッセージファイル名を指定します。\r\n\r\n",
    "    [/Profile:設定ファイル名]            設定ファイル名を指定します。\r\n\r\n",
    "○オプションの指定は最初の1文字のみでも可能です。\r\n",
    "○[/Cc:][/Bcc:]は省略可能です。\r\n",
    "○メッセージファイル名、Subject、本文に空白が含まれる場合は(\")で囲んでください。\r\n",
    "○本文は128バイトまで指定できます。\r\n",
    "○本文の先頭に\"/\"は使用できません。\r\n\r\n",
    "--- メッセージファイルの内容 ---\r\n\r\n",
    "To:<送信先メールアドレス> \r\n",
    "Cc:<写し送信先メールアドレス>      #この行は省略可\r\n",
    "Bcc:<隠し写し送信先メールアドレス> #この行は省略可\r\n",
    "From:<送信元メールアドレス> \r\n",
    "Subject:<題名> \r\n\r\n",
    "<メッセージ本文>\r\n\r\n",
    "○Subjectとメッセージ本文の間は1行空けてください。\r\n",
    "○Subjectに改行を含めることはできません。\r\n",
    "○上記順番は変更しないでください。\r\n\r\n",
    "--- 共通の注意事項 ---\r\n\r\n",
    "◎半角カナは使用できません。\r\n",
    "◎TVMAILER.INIの[mail]セクションの\"smtp\"は必ず設定してください。\r\n",
};

constexpr char kParameterError[] = "パラメータの指定が違います。\r\ntvmailer /h を参照してください。\r\n";
constexpr char kOptionError[] = "オプションの指定が違います。\r\ntvmailer /h を参照してください。\r\n";
constexpr char kBodyNotLast[] = "本文は最後に指定してください。\r\n";
constexpr char kNoTo[] = "送信先メールアドレス(To:)の指定がありません。\r\n";
constexpr char kNoFrom[] = "送信元メールアドレス(From:)の指定がありません。\r\n";
constexpr char kNoSmtp[] = "SMTPサーバが指定されていません。\r\n";
constexpr char kSettingsError[] = "設定ファイルの読み込みに失敗しました。\r\n";
constexpr char kMessageError[] = "メッセージファイルの読み込みに失敗しました。\r\n";

struct CommandLine {
  Message fields;
  bool has[5] = {};  // to, cc, bcc, from, subject given
  std::string msgfile;
  bool has_msgfile = false;
  std::string profile;
  bool has_profile = false;
  bool has_body = false;
};

// Parses the words; prints the first error and returns it.
Failure Parse(const std::vector<std::string>& words, CommandLine* cl) {
  struct Option {
    const char* short_form;
    const char* long_form;
    int field;  // index into has[], -1 msgfile, -2 profile
  };
  static constexpr Option kOptions[] = {
      {"/T:", "/To:", 0},      {"/C:", "/Cc:", 1},       {"/B:", "/Bcc:", 2},      {"/F:", "/From:", 3},
      {"/S:", "/Subject:", 4}, {"/P:", "/Profile:", -2}, {"/M:", "/Msgfile:", -1},
  };
  std::string* values[5] = {&cl->fields.to, &cl->fields.cc, &cl->fields.bcc, &cl->fields.from, &cl->fields.subject};
  bool any_field = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || w[0] != '/') {
      if (i + 1 != words.size()) {
        tvcmd::WriteStdout(kBodyNotLast);
        return Failure::kParameter;
      }
      if (cl->has_msgfile) {
        tvcmd::WriteStdout(kOptionError);
        return Failure::kParameter;
      }
      cl->has_body = true;
      cl->fields.body = std::string(platform::CutToBytes(w, kBodyWordMax));
      continue;
    }
    const Option* found = nullptr;
    std::string value;
    for (const Option& o : kOptions) {
      for (const char* form : {o.long_form, o.short_form}) {
        if (found == nullptr && platform::StartsWithNoCase(w, form)) {
          found = &o;
          value = w.substr(std::char_traits<char>::length(form));
        }
      }
    }
    if (found == nullptr) {
      tvcmd::WriteStdout(kParameterError);
      return Failure::kParameter;
    }
    if (value.empty() || (found->field >= 0 && cl->has_msgfile) ||
        (found->field == -1 && (any_field || cl->has_body))) {
      tvcmd::WriteStdout(kOptionError);
      return Failure::kParameter;
    }
    if (found->field >= 0) {
      any_field = true;
      if (!cl->has[found->field]) *values[found->field] = std::string(platform::CutToBytes(value, kFieldMax));
      cl->has[found->field] = true;
    } else if (found->field == -1) {
      if (!cl->has_msgfile) cl->msgfile = std::string(platform::CutToBytes(value, 260));
      cl->has_msgfile = true;
    } else {
      if (!cl->has_profile) cl->profile = std::string(platform::CutToBytes(value, kFieldMax));
      cl->has_profile = true;
    }
  }
  return Failure::kNone;
}

// The value is CP932 like every argument; the file is opened under the
// system's name. "" (a file not found) for a name without a faithful form
// there, never another file.
std::string ProfilePath(const std::string& folder, const std::string& value) {
  const bool whole = value[0] == '/' || value[0] == '\\' || value.find(':') != std::string::npos;
  std::string local;
  if (!platform::Cp932ToSystem(whole ? platform::ToSlashes(value) : value, &local)) return "";
  return whole ? local : folder + "/" + local;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  *text = s.str();
  return !text->empty();
}

int Finish(Failure f, bool old_codes) {
  Trace("main", "end");
  return tvcmd::ProcessExitStatus(ExitCode(f, old_codes));
}

}  // namespace

// The subject and the body are texts of the mail; addresses and the
// message and profile files are not.
bool tvcmd::ShownArgument(int, char** argv, int i) {
  std::string_view a = argv[i];
  if (a.empty() || a[0] != '/') return true;
  return platform::StartsWithNoCase(a, "/Subject:") || platform::StartsWithNoCase(a, "/S:");
}

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  Trace("main", "start");
  std::vector<std::string> words;
  {
    std::string line = tvcmd::JoinCommandLine(argc, argv);
    std::size_t pos = 0;
    for (std::string w; tvcmd::NextWord(line, &pos, &w);) {
      // Words typed in a UTF-8 terminal become the CP932 the mail is made of.
      std::string cp932;
      if (platform::TerminalCharset() == platform::ConsoleCharset::kUtf8 && platform::Utf8ToCp932Nearest(w, &cp932))
        w = cp932;
      words.push_back(w);
    }
  }
  const std::string folder = platform::ProgramFolder();
  const std::string ini = folder + "/" + kIniName;

  // The usage needs no settings: a user who has not set the SMTP server yet
  // is the one who reads it.
  if (words.size() == 1 && (words[0] == "/?" || words[0] == "--help" || tvcmd::SameOption(words[0], "/h"))) {
    for (const char* line : kUsage) tvcmd::WriteStdout(line);
    Trace("main", "end");
    return 0;
  }

  // 1. The program's own settings: without an SMTP server nothing goes on.
  Settings settings;
  SettingsRead read = ReadSettings(ini, &settings);
  bool old_codes = settings.old_codes;
  if (read == SettingsRead::kNoSmtp) {
    Trace("main", "GetPrivateProfileString error - NON SMTP NAME");
    tvcmd::WriteStdout(kNoSmtp);
    return Finish(Failure::kSettings, old_codes);
  }
  if (read != SettingsRead::kOk) old_codes = true;

  // 2. Count.
  if (words.empty() || words.size() > 7) {
    tvcmd::WriteStdout(kParameterError);
    return Finish(Failure::kParameter, old_codes);
  }
  // 3, 4. The options and the body word.
  CommandLine cl;
  if (Failure f = Parse(words, &cl); f != Failure::kNone) return Finish(f, old_codes);

  // 6. Without a message file To and From are needed.
  std::string text;
  if (!cl.has_msgfile) {
    if (cl.fields.to.empty()) {
      tvcmd::WriteStdout(kNoTo);
      return Finish(Failure::kParameter, old_codes);
    }
    if (cl.fields.from.empty()) {
      tvcmd::WriteStdout(kNoFrom);
      return Finish(Failure::kParameter, old_codes);
    }
    text = BuildMessageText(cl.fields);
  }

  // 5. The settings again, the /Profile: file replacing every key.
  read = ReadSettings(ini, &settings);
  if (read == SettingsRead::kOk && cl.has_profile) read = ReadSettings(ProfilePath(folder, cl.profile), &settings);
  old_codes = settings.old_codes;
  if (read != SettingsRead::kOk) {
    if (read == SettingsRead::kNoSmtp) tvcmd::WriteStdout(kNoSmtp);
    if (read == SettingsRead::kExposed)
      Trace("main", "settings file with a password may be read or changed by other users");
    tvcmd::WriteStdout(kSettingsError);
    return Finish(Failure::kSettings, old_codes);
  }

  Message message;
  bool ok = cl.has_msgfile ? ReadWholeFile(ProfilePath(".", cl.msgfile), &text) : true;
  ok = ok && ParseMessage(text, settings.contents_max, &message);
  if (!ok) {
    Trace("main", "DoReadMailFile error");
    tvcmd::WriteStdout(kMessageError);
    return Finish(Failure::kSettings, old_codes);
  }

  Failure f = SendMail(settings, message);
  if (f == Failure::kNone) {
    tvcmd::PrintStdout("To:%s\r\n", message.to.c_str());
    tvcmd::PrintStdout("Cc:%s\r\n", message.cc.c_str());
    tvcmd::PrintStdout("Bcc:%s\r\n", message.bcc.c_str());
    tvcmd::PrintStdout("From:%s\r\n", message.from.c_str());
    tvcmd::PrintStdout("Subject:%s\r\n", message.subject.c_str());
  }
  return Finish(f, old_codes);
}
