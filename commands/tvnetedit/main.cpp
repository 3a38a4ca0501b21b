// tvnetedit: replaces a string in the job-net files that match a pattern.
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "commands/common/command.h"
#include "commands/tvnetedit/replace.h"
#include "libs/tvcmdlib/tvcmdlib.h"

namespace {

// ParseReplaceOptions accepts exactly the sixteen /i codes shown here, through kItems in
// replace.cpp, so a code added or dropped in one place has to change in the other.
const char* const kUsage[] = {
    "ジョブネットファイル内の文字列を一括置換します。\n",
    "使い方：tvnetedit [ｵﾌﾟｼｮﾝ] 置換文字列 置換後文字列 ｼﾞｮﾌﾞﾈｯﾄﾌｧｲﾙ名\n",
    "  ｵﾌﾟｼｮﾝ\n",
    "      [/q]         置換時に確認する\n",
    "      [/i:項目]    置換対象項目を指定（省略時全項目対象）\n",
    "           tl       業務名／条件名\n",
    "           jn       ジョブ名\n",
    "           jp       パラメータ\n",
    "           dr       実行ディレクトリ\n",
    "           qn       投入先キュー名\n",
    "           of       標準出力保存先ファイル名\n",
    "           et       ジョブ起動方式\n",
    "           rt       リカバリジョブ業務名\n",
    "           rn       リカバリジョブ名\n",
    "           rp       リカバリジョブパラメータ\n",
    "           rd       リカバリジョブ実行ディレクトリ\n",
    "           rq       リカバリジョブ投入先キュー名\n",
    "           ro       リカバリジョブ標準出力保存先ファイル名\n",
    "           re       リカバリジョブジョブ起動方式\n",
    "           se       環境変数（条件分岐ボックス）\n",
    "           sf       存在チェックファイル名（条件分岐ボックス）\n",
    "  置換文字列      置換したい文字列を指定（スペースを含めたい場合は\"\"で囲む）\n",
    "  置換後文字列    置換後の文字列を指定（スペースを含めたい場合は\"\"で囲む）\n",
    "  ｼﾞｮﾌﾞﾈｯﾄﾌｧｲﾙ名  置換するジョブネットファイル名（DOS表記のWildcard指定も可能）\n",
};

// One key press without echo (a terminal is put in its raw mode for it).
int ReadKey() {
  termios old{};
  bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  // With input from a pipe or a file tcgetattr fails, so no mode is switched and the byte is
  // simply read. On a terminal, clearing ICANON delivers the key without waiting for Enter. ISIG
  // is left set, so the interrupt key still raises its signal.
  if (tty) {
    termios raw = old;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  // Unsigned, so that a byte of 0x80 or more comes back as 128 to 255 and cannot be mistaken for
  // the -1 that stands for end of input or a read error.
  unsigned char c = 0;
  ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  return n == 1 ? c : -1;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  uint32_t detail = 0;
  if (argc >= 2 && std::strcmp(argv[1], "/?") == 0) {
    for (const char* line : kUsage) CmdPrintText(line, TVC_STD_OUTPUT_HANDLE, &detail);
    return 0;
  }
  tvnetedit::Options options;
  if (tvnetedit::ParseReplaceOptions(argc, argv, &options) != 0) {
    CmdPrintCodeMessage(tvnetedit::kCommandLineError, 0, TVC_STD_OUTPUT_HANDLE, &detail);
    return tvcmd::ProcessExitStatus(tvnetedit::kCommandLineError);
  }
  tvnetedit::Io io;
  // The replacing code reaches the user through these three callbacks, not through the terminal
  // directly. Each print or message uses its own detail variable and drops it, so a failed print
  // does not change the result of the run.
  io.print = [](const std::string& text) {
    uint32_t d = 0;
    CmdPrintText(text.c_str(), TVC_STD_OUTPUT_HANDLE, &d);
  };
  io.message = [](std::uint32_t code, std::uint32_t error) {
    uint32_t d = 0;
    CmdPrintCodeMessage(code, error, TVC_STD_OUTPUT_HANDLE, &d);
  };
  io.read_key = ReadKey;
  return tvcmd::ProcessExitStatus(tvnetedit::ReplaceInMatchingFiles(options, io));
}
