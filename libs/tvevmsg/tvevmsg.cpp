/*
 * Keeps the message texts of the event log entries by id and registers them for each source name.
 * Build puts the list together once, from written-out entries and from id ranges computed in
 * loops. Texts hands out that one list, which TextOf searches and Register compares with the
 * registry. A text changed here therefore reaches both, but the registry copy only when Register
 * runs again.
 */
#include "libs/tvevmsg/tvevmsg.h"

#include <cstdio>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"

namespace tvevmsg {
namespace {

using platform::DWORD;

// Entries of the operation service carry the service's display name first;
// the engine's its own name; the rights library's the word for security.
std::vector<EventText> Build() {
  // The number after '%' names the argument, not its place in the sentence: 0xE000044F shows %4
  // before %3, and 0xE00410D5 leaves out %3. Rewording may move the placeholders, but renumbering
  // them would show the wrong arguments. Ids differ by their high digits too: 0x60000712 and
  // 0xA0000712 are separate entries.
  std::vector<EventText> t = {
      // ---- operation service
      {0x600004B3, "%2 を開始しました (%3)。"},
      {0x600004B4, "%2 を停止しました。"},
      {0xE00004B5, "%1: 設定を読み書きできません (エラー %2、位置 %3)。"},
      {0xE00004B6, "%1: ジョブを実行できるマシンがありません (%2)。"},
      {0xE0000514, "%1: %2 ファイルまたはフォルダを作成・書き込みできません (エラー %3): %4"},
      {0xE0000515, "%1: %2 エラー %3"},
      {0xE0000516, "%1: %2 ジョブログ %3 (ファイル: %4)"},
      {0xA0000518, "%1: %2 の接続は応答がないため切断しました。"},
      {0xE000051B, "%1: API の待ち受けで %2 が失敗しました (エラー %3)。"},
      {0xE00005DC, "%1: %2 エラー %3"},
      {0xE00005DD, "%1: %2 が失敗しました (エラー %3)。"},
      {0xE0000640, "%1: %2 %3 のバージョンが合わないため開始できません。"},
      {0xE0000641, "%1: %2 クライアント %3 のバージョンが合わないため接続を拒否しました。"},
      {0x60000708, "%1: ジョブ %2 (%3) を %4 に開始しました。"},
      {0x60000709, "%1: ジョブ %2 (%3) が %4 に終了しました (終了コード %5)。"},
      {0x6000070A, "%1: ジョブ %2 (%3) が %4 に強制終了されました (終了コード %5)。"},
      {0xE000070B, "%1: ジョブ %2 (%3) を開始できません (%4、コード %5)。"},
      {0x6000070C, "%1: ジョブ %2 (%3) の排他資源待ちが終わりました (%4、キュー %5)。"},
      {0x6000070D, "%1: ジョブ %2 (%3) は排他資源を待っています (%4)。"},
      {0x6000070E, "%1: キュー %2 の登録ジョブ数が回復値 %3 を下回りました。"},
      {0xA000070F, "%1: キュー %2 の登録ジョブ数が警告値 %3 を超えました。"},
      {0xE0000710,
       "%1: キュー %2 が満杯のためジョブを登録できません (登録できるジョブは %3 件まで。"
       "上限は JOBQUEUE の MaxEntryJob)。"},
      {0xA0000711, "%1: キュー名 %2 が不正なため読み込みませんでした。"},
      {0xA0000712, "%1: キュー %2 のキューファイル %3 が不正なため復元しませんでした。"},
      {0x60000712, "%1: %2 に終了メッセージを送りました: %3"},
      {0xA0000713,
       "%1: 前回の停止時にキューに残っていたジョブ %2 件を新たに保留しました。"
       "保留中のジョブは以前の起動で保留したものと合わせて %3 件です (%4)。"
       "ジョブモニタで保留を解除すると実行されます。"},
      {0xE0000714, "%1: %2 のディスクに空きがないため、ジョブを投入できません (空き %3 バイト)。"},
      {0x60000715, "%1: %2 のディスクに空きができました (空き %3 バイト)。ジョブを投入できます。"},
      {0xE000044F, "%1: %2 メールスロット %4 を作成できません (エラー %3)。"},
      {0xE00005DE, "%1: スタートアップジョブを投入できません (%2 %3 %4)。"},
      {0x600006A4, "%1: 電源切断の問い合わせを拒否しました (実行中のジョブがあります)。"},
      {0x600006A5, "%1: 電源切断の問い合わせを受け付けました。"},
      {0x600006A6, "%1: 電源切断の通知を受けました。"},
      {0x600006A7, "%1: 電源切断が取り消されました。"},
      {0x600006A8, "%1: マシン %2 の電源切断を要求されました。"},
      {0x600006A9, "%1: マシン %2 の電源切断が取り消されました。"},
      {0xE00006AA, "%1: 電源制御への応答を書き込めません (エラー %2)。"},
      {0xE00006AB, "%1: 電源制御ライブラリで電源を切断できません (%2)。"},
      {0xE00006AC, "%1: 電源制御ライブラリから前回の電源投入を取得できません (%2)。"},
      // ---- schedule service and its plug-ins (the service's title first)
      {0x600007D3, "%1 を開始しました。"},
      {0x600007D4, "%1 を停止しました。"},
      {0xE000088F, "%1: %2 のバージョンが合わないため開始できません。"},
      {0xE0000B54, "%1: %2 でエラーが発生しました (%3)。"},
      {0x60000899, "%1: %2 %3 のスケジュール %4 のジョブを投入しました。"},
      {0xE000089A, "%1: %2 %3 のスケジュール %4 のジョブを投入できません (%5)。"},
      {0xA000089B, "%1: %2 %3 のスケジュール %4 は実行されませんでした。"},
      // ---- job control engine
      {0xA0000BC1, "%1: ジョブ %2 (%3 %4) の標準出力の保存先に空きがありません (マシン %5、キュー %6)。"},
      {0x60060C1E, "%1: %2"},
      {0xE0000BC0, "%1: マシン %2 へジョブ %3 の%4を送れません (エラー %5)。"},
      {0xE0000BBA, "%1: 実行中のジョブ %2 (%3 %4、ユーザ %5、マシン %6、キュー %7) の状態を送れません。"},
      {0xE0000BBB, "%1: 待機中のジョブ %2 (%3 %4、ユーザ %5、マシン %6、キュー %7) の状態を送れません。"},
      {0xE0000BBC,
       "%1: ジョブ %2 のコマンドを解決できません (サーバ %3、業務 %4、コマンド %5 %6、"
       "作業フォルダ %7、ユーザ %8、キュー %9、エラー %10)。"},
      {0xE0000BBD, "%1: ジョブ %2 からジョブ %3 への%4が失敗しました (エラー %5)。"},
      {0xE0000BBE,
       "%1: ジョブ %2 の%3を送れません (業務 %4、ジョブ %5 %6、作業フォルダ %7、"
       "ユーザ %8、キュー %9、エラー %10)。"},
      {0x60000C20, "%1: ジョブ %2 (%3 %4、ユーザ %5、マシン %6、キュー %7) の制御を再試行して終えました (%8)。"},
      {0xA0000C21,
       "%1: ジョブの開始を再試行します (%2/%3 回目、ジョブ %4 %5 %6、ユーザ %7、"
       "マシン %8、キュー %9、エラー %10)。"},
      {0xE0000C22, "%1: ジョブ %2 (%3 %4、ユーザ %5、マシン %6、キュー %7) を開始できません (エラー %8)。"},
      {0x60000C23,
       "%1: ジョブ %2 (%3 %4、ユーザ %5、マシン %6、キュー %7) を再試行して開始しました (直前のエラー %8)。"},
      {0xA0000C24,
       "%1: ジョブの制御を再試行します (%2/%3 回目、ジョブ %4 %5 %6、ユーザ %7、"
       "マシン %8、キュー %9、エラー %10)。"},
      {0xE0000C25, "%1: ジョブ %2 (%3 %4、ユーザ %5、マシン %6、キュー %7) を制御できません (エラー %8)。"},
      {0x60000C26, "%1: ジョブ %2 (%3 %4、ユーザ %5、マシン %6、キュー %7) の制御を再試行して終えました (%8)。"},
      {0xA0000C2B, "%1: ジョブデーモンを使えないため、ジョブをこのプロセスから開始します。"},
      {0xE0000C27, "%1: NQS ジョブの終了通知のジョブ番号が正しくありません。"},
      {0x60001B59, "%1: NQS 連携を開始しました。"},
      {0xE0001C21, "%1: NQS 連携ライブラリを使えません (エラー %2)。"},
      {0xE0001C22, "%1: NQS 連携を開始できません (エラー %2)。"},
      // ---- user cache
      {0xA0000FA2, "%1: %2 (%3)"},
      {0x60000FA3, "%1: %2 (%3)"},
      // ---- rights library (audit)
      {0x20000FA1, "%1: %2 のセキュリティモードを変更しました (%3)。"},
      {0xE0020FA1, "%1: %3 はセキュリティモードを変更できません (サーバ %2)。"},
      {0xE00410D5, "%1: 権限がないため拒否しました (サーバ %2、対象 %4)。"},
  };
  // Rights audit entries: a base, the operation (0 query, 40 grant, 80
  // revoke) and the right (0 .. 7).
  const struct {
    // The lowest id of a block; the loops below add the operation and the right to it.
    DWORD base;
    const char* text;
  } kAudit[] = {
      {0x20021004, "%1: %3 の権限を変更しました (サーバ %2、キュー %4)。"},
      {0xE0021004, "%1: %3 の要求を権限がないため拒否しました (サーバ %2、キュー %4)。"},
      {0xE0021068, "%1: %3 の要求を権限がないため拒否しました (サーバ %2、キュー %4)。"},
      {0xE00210CC, "%1: %3 の要求を権限がないため拒否しました (サーバ %2、キュー %4)。"},
      {0xE0021130, "%1: %3 の要求を権限がないため拒否しました (サーバ %2、キュー %4)。"},
  };
  // Gives 24 ids for each base, all with the same text. The offsets are decimal: 0xE0021068 with
  // operation 80 and right 7 is 87 further, 0xE00210BF. The four 0xE002 bases lie 100 apart, so
  // the largest offset, 87, stays below the next block.
  for (const auto& a : kAudit) {
    for (DWORD op : {0u, 40u, 80u}) {
      for (DWORD right = 0; right <= 7; ++right) t.push_back({a.base + op + right, a.text});
    }
  }
  // Event manager server (the service's display name first).
  for (const EventText& e : std::vector<EventText>{
           {0x60001965, "%1 を開始しました。"},
           {0x60001966, "%1 を停止しています。"},
           {0xE0001A2D, "%1 を開始できませんでした。"},
           {0xE0001A2E, "%1: 設定ファイル %2 がありません。"},
           {0xE0001A2F, "%1: ボックスのモジュール %2 が設定されていません (%3 %4)。"},
           {0xE0001A30, "%1: ボックスのモジュール %2 を読み込めません (%3 %4)。"},
           {0xE0001A31, "%1: %2 がないためボックスはエラー終了しました (%3 %4)。"},
           {0xE0001A33, "%1: イベント定義が正しくありません (%2)。"},
           {0xE0001A34, "%1: メモリが足りません。"},
           {0xE0001A35, "%1: スレッドを作成できません。"},
           {0xE0001A36, "%1: イベント定義 %2 の実行を続けられないため終了しました。"},
           {0xE0001A37, "%1: イベント定義は %2 件まで登録できます。"},
           {0xE0001A38, "%1: イベント定義 %2 はすでに登録されています。"},
           {0xE0001A39, "%1: ボックスの起動リトライが上限に達しました (%2 %3 %4)。"},
           {0xE0001A3A, "%1: 接続の受け付けに失敗しました (%2)。待ち受けをやり直します。"},
           {0xE0001A3B,
            "%1: 定義ファイルログ %2 が壊れていました。元のファイルを %3 "
            "に退避し、読めたイベント定義だけを残しました。"},
           {0xA00019C9, "%1: スレッド数が多すぎます。"},
           {0xA00019CA, "%1: ボックスがエラー終了したため起動をリトライします (%2 %3 %4 %5)。"},
       })
    t.push_back(e);
  // Entries of programs and batch jobs (one text): the fixed numbers of
  // categories 1 to 3 and the first numbers of the free ones.
  for (DWORD id : {0x60001389u, 0x6000138Au, 0x6000138Bu, 0xA0001393u, 0xA0001394u, 0xA0001395u, 0xE000139Du,
                   0xE000139Eu, 0xE000139Fu}) {
    // The whole message is the caller's first argument.
    t.push_back({id, "%1"});
  }
  // Ten ids follow each base, so the first block covers 0x600013EC to 0x600013F5. An id beyond its
  // block has no text unless it is listed elsewhere.
  for (DWORD base : {0x600013ECu, 0xA00013F6u, 0xE0001400u}) {
    for (DWORD n = 0; n < 10; ++n) t.push_back({base + n, "%1"});
  }
  // One entry per id: the first text wins (the ranges above may meet).
  std::vector<EventText> unique;
  // Order decides between duplicates: to replace a text, the new one must be added before the old
  // one. Each entry is compared with all those kept so far, a quadratic cost that is paid only
  // once, when the list is built.
  for (EventText& e : t) {
    bool seen = false;
    for (const EventText& u : unique) seen = seen || u.id == e.id;
    // Moving out of t is fine because t is not read again after this loop.
    if (!seen) unique.push_back(std::move(e));
  }
  return unique;
}

}  // namespace

const std::vector<EventText>& Texts() {
  // Built on the first call, and only once even if several threads arrive together. The list is
  // not changed afterwards, so references and pointers into it hold until the program's static
  // objects are destroyed.
  static const std::vector<EventText> texts = Build();
  return texts;
}

// Compares the complete id, high digits included. The pointer leads into the shared list, so the
// caller must not delete it; an unknown id gives null.
const std::string* TextOf(DWORD id) {
  for (const EventText& e : Texts()) {
    if (e.id == id) return &e.text;
  }
  return nullptr;
}

// Register writes the full set of texts under each of these names, so one more name adds a whole
// copy of the list.
const std::vector<std::string>& Sources() {
  // The product's short names, by installation type, and the engine's.
  static const std::vector<std::string> sources = {"TAVO", "ORVEX/TAVO", "ORV/TAVO"};
  return sources;
}

// Goes on after an error and returns the first one, or 0. If one text fails with 5 and a later one
// with 87, the rest are still tried and the answer is 5. It can be called again at any time: texts
// already in place are not rewritten.
DWORD Register() {
  // One registry transaction for them all: a fresh machine writes every
  // text, and one commit per text takes minutes on a busy disk.
  DWORD first = 0;
  DWORD r = platform::RegistryTransaction([&]() -> DWORD {
    // Reset inside the body, so that running the body again would not report an error left from an
    // earlier run.
    first = 0;
    for (const std::string& source : Sources()) {
      DWORD e = platform::AddEventSource("Application", source);
      if (e != 0) {
        if (first == 0) first = e;
        // Without its source the texts are not attempted, but the remaining sources still get
        // theirs.
        continue;
      }
      // The result of Open is ignored because the key serves only for the comparison below. If it
      // cannot be opened, valid() is false and every text is written.
      platform::RegKey messages;
      (void)messages.Open(platform::RegRoot::LocalMachine,
                          std::string(platform::kEventLogKey) + "\\Application\\" + source + "\\Messages");
      for (const EventText& t : Texts()) {
        char name[16];
        // Eight upper-case hex digits, such as "600004B3", plus the end mark fit well into 16
        // bytes. This must match the value name under which SetEventMessage stores the text, or
        // the comparison would never find it.
        std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(t.id));
        std::string now;
        // Skips a text that is already stored unchanged, so a repeated registration writes only
        // what is new or differs.
        if (messages.valid() && messages.GetString(name, &now) == 0 && now == t.text) continue;
        e = platform::SetEventMessage("Application", source, t.id, t.text);
        if (e != 0 && first == 0) first = e;
      }
    }
    // Errors of single sources and texts travel in first, not in this result.
    return 0;  // what could be written stays
  });
  // A failure of the transaction itself comes before any error noted inside it, since it concerns
  // all the writes together.
  return r != 0 ? r : first;
}

}  // namespace tvevmsg
