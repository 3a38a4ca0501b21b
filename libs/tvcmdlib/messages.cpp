// The messages of the commands' exit codes and the two print operations.
#include <cstdio>
#include <cstring>
#include <string>

#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace {

// Turns exit codes into message texts and prints texts and code lines to stdout.
// CmdCodeMessageText looks a code up in one table; both code-message operations go through
// PrintCode, which builds the line from that text and the numbers and hands it to Write, as
// CmdPrintText does with its own text. A failed write comes back as 0, with an error in the
// caller's detail.
struct Message {
  uint32_t code;
  const char* text;
};

// One text per code of the commands' common table; each command's Part
// says which it uses.
const Message kMessages[] = {
    {0, "正常終了しました。"},
    {10, "サーバから予期しない応答がありました。"},
    {14, "メモリが確保できませんでした。"},
    {21, "サービスが一覧の取得にエラーを返しました。"},
    {50, "パラメータの指定が誤っています。"},
    {51, "サーバから情報を取得できませんでした。"},
    {52, "既定のサーバ名が取得できませんでした。"},
    {53, "インストール情報が取得できませんでした。"},
    {54, "サーバインストール環境ではありません。"},
    {56, "ジョブキューが取得できないか、指定したジョブキューがありません。"},
    {57, "サーバに接続できないか、指定したマシンがありません。"},
    {58, "システムの要求が失敗しました。"},
    {59, "指定した対象がありません。"},
    {60, "カレンダーが取得できないか、指定したカレンダーがありません。"},
    {62, "ファイルまたはフォルダがありません。"},
    {63, "ディスクの空き容量が不足しました。"},
    {64, "ファイルの読込、書込または作成ができませんでした。"},
    {65, "権限の確認ができませんでした。"},
    {66, "この操作を行う権限がありません。"},
    {69, "シャットダウンができませんでした。"},
    {70, "変更できませんでした。"},
    {72, "スケジュールサービスでエラーが発生しました。"},
    {73, "登録できる件数の上限に達しました。"},
    {74, "過去の日付は指定できません。"},
    {75, "スケジュールサービスが要求を受け付けませんでした。"},
    {76, "指定日は休日です。"},
    {77, "指定日は電源切断期間中です。"},
    {80, "該当する対象が複数あります。"},
    {100, "エラーが発生しました。"},
};

uint32_t Ignore;

// A null detail pointer is allowed: the code then goes to Ignore, which nothing reads.
uint32_t& Detail(uint32_t* detail) { return detail != nullptr ? *detail : Ignore; }

bool Write(std::string_view text) {
  bool ok = platform::ConsoleWrite(stdout, text);
  // The flush stands first in the test, so it happens even after a failed write, and an error that
  // stdout's buffer held back shows here.
  return std::fflush(stdout) == 0 && ok;
}

TVC_BOOL PrintCode(uint32_t code, uint32_t detail_code, uint32_t* detail) {
  char line[512];
  // detail is read as well as written, so the caller must set it before the call. With detail_code
  // 5, a value of 0 or 5 gives the short line, and 7 adds a third number.
  uint32_t more = detail != nullptr ? *detail : 0;
  if (more != 0 && more != detail_code) {
    std::snprintf(line, sizeof line, "%s(終了コード:%lu 詳細コード:%lu 詳細番号:%lu)\r\n", CmdCodeMessageText(code),
                  static_cast<unsigned long>(code), static_cast<unsigned long>(detail_code),
                  static_cast<unsigned long>(more));
  } else {
    std::snprintf(line, sizeof line, "%s(終了コード:%lu 詳細コード:%lu)\r\n", CmdCodeMessageText(code),
                  static_cast<unsigned long>(code), static_cast<unsigned long>(detail_code));
  }
  if (!Write(line)) {
    Detail(detail) = platform::ERROR_WRITE_FAULT;
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

const char* CmdCodeMessageText(uint32_t code) {
  for (const Message& m : kMessages) {
    if (m.code == code) return m.text;
  }
  // An unlisted code such as 55 gets the same text as 100, so the result is never null.
  return "エラーが発生しました。";
}

TVC_BOOL CmdPrintText(const char* text, int32_t, uint32_t* detail) {
  if (text == nullptr) {
    Detail(detail) = platform::ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (!Write(text)) {
    Detail(detail) = platform::ERROR_WRITE_FAULT;
    return 0;
  }
  return 1;
}

TVC_BOOL CmdPrintCodeMessage(uint32_t code, uint32_t detail_code, int32_t, uint32_t* detail) {
  return PrintCode(code, detail_code, detail);
}

TVC_BOOL CmdPrintAuditCodeMessage(uint32_t code, uint32_t detail_code, int32_t, uint32_t* detail) {
  return PrintCode(code, detail_code, detail);
}

}  // extern "C"
