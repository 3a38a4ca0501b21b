/*
 * Turns a command line into one action: printing the usage, broadcasting for servers, listing
 * definitions or changing the state of one. Run hands argv to RunStarted, which has ParseOptions
 * fill an Options, checks the result step by step and then calls Discover, List or Change. List
 * and Change build a request with BuildRequest, pass it to Exchange, and treat a transport code
 * and a non-zero reply status alike, as text from CodeMessage. Whatever is printed goes through
 * env.out. Input errors found before the name check end with status 0; a bad definition name, a
 * failed exchange or a refusal by the server ends with 1.
 */
#include "commands/tvevctl/evctl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "commands/common/command.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "platform/text/text.h"

namespace tvevctl {

using tvcmd::Format;

namespace {

constexpr char kEndpoint[] = "TavoEvtDrv";
// These three limits are in bytes and one less than their field, so a zero byte is left to end the
// text.
constexpr std::size_t kUserMax = 40;      // the header's 41-byte field
constexpr std::size_t kComputerMax = 15;  // the header's 16-byte field
constexpr std::size_t kNameMax = 256;     // the change payload's 257-byte field

const char* const kUsage[] = {
    "使用方法: tvevctl [/A[LL]] | [/L[IST]] [/C[SV]] [/S[ERVER]:サーバ名] [/M[ODE]:指定状態] [/N[AME]] "
    "イベントIDまたはイベント定義名",
    "オプション:",
    "   /ALL             ... イベントマネージャサーバの一覧を表示します。",
    "   /LIST            ... "
    "登録されているイベント定義一覧を表示します。イベントIDまたはイベント定義名も指定可能です。",
    "   /CSV             ... イベント定義一覧の表示をCSV形式で表示します。",
    "   /SERVER:サーバ名 ... サーバを指定します。",
    "   /MODE:指定状態   ... START|RESTART|STOP のいずれかの状態をセットします。",
    "   /NAME            ... 状態設定の対象をイベント定義名で指定します。",
    "   /?               ... ヘルプメッセージを表示します。",
};

// Indexed by the state number of a list item, so the order is part of the protocol; StateText
// checks the bound.
const char* const kStates[] = {"非ｱｸﾃｨﾌﾞ", "ｱｸﾃｨﾌﾞ ", "停止", "編集中"};

// ASCII letters only and independent of the locale, so the bytes of Japanese text are left
// unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares whole words without regard to ASCII case: "list" matches "LIST" but "LIS" does not. The
// size check also keeps b[i] in range.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Reads a fixed-size text field up to its first zero byte, or to the end of the field when there
// is none, so it can't run into the next field.
std::string Field(const char* p, std::size_t size) { return std::string(p, ::strnlen(p, size)); }

// Copied with memcpy because p may be unaligned; the value is taken in the byte order of this
// machine, as PutU32 writes it.
std::uint32_t U32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutU32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Names the target the way the user gave it; with ID 5 and status 0x80000033 CodeMessage puts
// "イベントID(5)" ahead of "は登録されていません。".
std::string TargetText(const Options& o) {
  return o.by_name ? Format("イベント定義名(%s)", o.name.c_str()) : Format("イベントID(%d)", o.id);
}

// The text of a reply status or transport code, with the target ahead of
// the statuses that name it.
std::string CodeMessage(std::uint32_t code, const Options& o) {
  struct Row {
    std::uint32_t code;
    bool target;
    const char* text;
  };
  static const Row kRows[] = {
      {0x80000000u, false, "サーバの処理に異常が発生しました。\n"},
      {0x80000001u, false, "サーバの処理に異常が発生しました。\n"},
      {0x80000002u, false, "サーバの処理に異常が発生しました。\n"},
      {0x80000003u, true, "は未完成のイベント定義です。\n"},
      {0x80000010u, false, "アイテムの状態変更に失敗しました。\n"},
      {0x80000011u, false, "このイベント定義は動作していません。\n"},
      {0x80000012u, false, "このアクションはすでに実行中です。\n"},
      {0x80000020u, false, "イベント設定の読み込みに失敗しました。"},
      {0x80000030u, false, "イベント定義は最大数登録されているため、登録できません。\n"},
      {0x80000031u, false, "イベント定義は最大数がアクティブ状態です。\n"},
      {0x80000032u, false, "このイベント定義は登録済みです。\n"},
      {0x80000033u, true, "は登録されていません。\n"},
      {0x80000034u, true, "はすでにストップしています。\n"},
      {0x80000035u, true, "はすでにアクティブになっています。\n"},
      {0x80000036u, true, "は編集中です。\n"},
      {0x80000037u, false, "途中から実行できません。\n"},
      {0x80000038u, false, "イベント定義名が不正です。\n"},
      {0x80000040u, false, "TAVOサーバに接続できません。\n"},
      {0x80000041u, false, "このコマンドを利用できる権限がありません。\n"},
      {tvevsocket::kSockFailed, false, "サーバとの通信に失敗しました。\n"},
      {tvevsocket::kSockIo, false, "サーバとの通信に失敗しました。\n"},
      {tvevsocket::kSockTimeout, false, "タイムアウトです。\n"},
      {tvevsocket::kSockCut, false, "通信が切断されました。\n"},
  };
  // Kept out of the table because its text carries the server name. Codes that match no row, such
  // as kNoMemory, end in the general message at the bottom.
  if (code == tvevsocket::kSockNoConnection) return Format("(%s)", o.server.c_str()) + "サーバに接続できません。\n";
  for (const Row& r : kRows)
    if (r.code == code) return (r.target ? TargetText(o) : std::string()) + r.text;
  return "予期しないエラーです。\n";
}

// Receives exactly size bytes; 0 or a transport code (a peer that closes
// early has cut the connection).
std::uint32_t ReceiveAll(tvevsocket::Handle c, char* data, std::uint32_t size) {
  // One receive may deliver less than asked: a 4-byte length can come as 1 byte and then 3, so the
  // loop asks for the remainder each time.
  std::uint32_t have = 0;
  while (have < size) {
    std::uint32_t got = 0;
    std::uint32_t rc = tvevsocket::TavoEvtSockRecv(c, data + have, size - have, &got);
    if (rc != 0) return rc;
    // A count above what was asked for would push have past size and make size - have wrap around,
    // so it is treated like a closed connection.
    if (got == 0 || got > size - have) return tvevsocket::kSockCut;
    have += got;
  }
  return 0;
}

// Filled by Exchange only when it returns 0. A non-zero status is then the server's own refusal,
// which List and Change still have to check.
struct Reply {
  std::uint32_t status = 0;
  std::string payload;
};

// One request and its reply on a connection of its own: 0, or the code
// that failed the exchange. The reply length comes from the server and is
// held to what a reply can be before anything is allocated for it.
std::uint32_t Exchange(const Env& env, const Options& o, const std::string& request, Reply* reply) {
  tvevsocket::Handle c = 0;
  // A fixed port wins, then the one port_of knows for this server; 0 from both means connecting by
  // endpoint name.
  const std::uint16_t port = env.port != 0 ? env.port : env.port_of ? env.port_of(o.server) : 0;
  std::uint32_t rc = port != 0 ? tvevsocket::TavoEvtSockConnectPort(&c, o.server.c_str(), port)
                               : tvevsocket::TavoEvtSockConnect(&c, o.server.c_str(), kEndpoint);
  // Nothing is closed here since the connection was not made. From here on each step runs only
  // while rc is 0, and every path reaches the close at the end.
  if (rc != 0) return rc;
  rc = tvevsocket::TavoEvtSockSend(c, request.data(), static_cast<std::uint32_t>(request.size()));
  char len_bytes[4];
  if (rc == 0) rc = ReceiveAll(c, len_bytes, 4);
  if (rc == 0) {
    std::uint32_t len = U32(len_bytes);
    // The length counts the header and payload but not its own 4 bytes, so less than kHeaderSize
    // can't hold a status, and the substr below relies on that minimum.
    if (len < kHeaderSize || len > kMaxReply) {
      rc = tvevsocket::kSockIo;
    } else {
      std::string body;
      try {
        body.resize(len);
      } catch (const std::bad_alloc&) {
        // The exception is turned into a code so that the connection is still closed below.
        rc = kNoMemory;
      }
      if (rc == 0) rc = ReceiveAll(c, body.data(), len);
      if (rc == 0) {
        // The status is at offset 12 of the reply header; the payload starts right after the 92
        // header bytes.
        reply->status = U32(body.data() + 12);
        reply->payload = body.substr(kHeaderSize);
      }
    }
  }
  tvevsocket::TavoEvtSockClose(c);
  return rc;
}

// Who is asking, sent in the header of each request. RunStarted checks both lengths first, so
// neither text is cut when it is copied.
struct Identity {
  std::string user;
  std::string computer;
};

// Asks the server for the whole list even when one definition is wanted, and picks that one out
// here by exact name or by ID. A target that isn't in the list is reported but still counts as
// success, unlike a failed exchange.
bool List(const Env& env, const Options& o, const Identity& id) {
  Reply reply;
  std::uint32_t rc = Exchange(env, o, BuildRequest(kRequestList, 0, id.user, id.computer, {}), &reply);
  if (rc == 0 && reply.status != 0) rc = reply.status;
  if (rc != 0) {
    env.out(CodeMessage(rc, o));
    return false;
  }
  std::vector<Item> items = DecodeItems(reply.payload);
  if (o.target_given) {
    for (const Item& it : items) {
      if (o.by_name ? it.name == o.name : it.id == o.id) {
        if (o.csv) {
          env.out(CsvHeader());
          env.out(CsvRow(it));
        } else {
          env.out(Format("ｻ-ﾊﾞ(%s)に登録されている指定されたｲﾍﾞﾝﾄ定義を表示します…\n", o.server.c_str()));
          env.out(TextLine(it));
        }
        return true;
      }
    }
    env.out(TargetText(o) + "は登録されていません。\n");
    return true;
  }
  if (o.csv) {
    env.out(CsvHeader());
    for (const Item& it : items) env.out(CsvRow(it));
    return true;
  }
  env.out(Format("ｻ-ﾊﾞ(%s)に登録されているｲﾍﾞﾝﾄ定義の一覧を表示します…\n", o.server.c_str()));
  for (const Item& it : items) env.out(TextLine(it));
  env.out(Format("    %dのｲﾍﾞﾝﾄ定義が登録されています。", static_cast<int>(items.size())));
  return true;
}

bool Change(const Env& env, const Options& o, const Identity& id) {
  // Start and restart share one request code; ChangePayload tells them apart with a flag.
  std::uint32_t code = o.mode == kStop ? kRequestStop : kRequestActivate;
  Reply reply;
  // A definition given by name goes out with ID 0 in the header, its name being in the payload.
  std::uint32_t rc = Exchange(
      env, o,
      BuildRequest(code, o.by_name ? 0 : static_cast<std::uint32_t>(o.id), id.user, id.computer, ChangePayload(o)),
      &reply);
  if (rc == 0 && reply.status != 0) rc = reply.status;
  if (rc != 0) {
    env.out(CodeMessage(rc, o));
    return false;
  }
  // Indexed by o.mode, so the order must follow the Mode enum: kStart, kRestart, kStop.
  static const char* const kDone[] = {"をアクティブ(先頭から実行)にしました。\n",
                                      "をアクティブ(途中から実行)にしました。\n", "をストップしました。\n"};
  env.out(TargetText(o) + kDone[o.mode]);
  return true;
}

void Discover(const Env& env) {
  env.out("サーバと通信中です…\n");
  std::uint8_t entries[kDiscoveryEntries * kDiscoveryEntrySize] = {};
  std::uint32_t n = env.discover ? env.discover(entries, kDiscoveryEntries) : 0;
  // The count comes from the callback, and the loop below reads that many entries; without this
  // bound a larger one would run past the array.
  if (n > kDiscoveryEntries) n = kDiscoveryEntries;
  if (n == 0) {
    env.out("イベントマネージャサーバは見つかりませんでした。\n");
    return;
  }
  env.out("イベントマネージャサーバの一覧を表示します…\n");
  for (std::uint32_t i = 0; i < n; ++i) {
    // Each 20-byte entry has its name in the 16 bytes from offset 4.
    const char* name = reinterpret_cast<const char*>(entries + i * kDiscoveryEntrySize + 4);
    env.out(Format("  サーバ名：(%s)\n", platform::TerminalSafe(Field(name, 16)).c_str()));
  }
  env.out(Format("    %dのサーバが見つかりました。\n", static_cast<int>(n)));
}

// The command after the socket library is up; the exit status.
int RunStarted(const std::vector<std::string>& argv, const Env& env) {
  Options o;
  ParseOptions(argv, &o);
  // /CSV alone means a list. counted stays as it is, because it counts words on the command line,
  // not flags.
  if (o.csv && !o.list) o.list = true;
  // At most one of help, all and option_error is set, since each of them ends the parse. They are
  // handled before counted is used, which is incomplete after an early stop.
  if (o.help) {
    for (const char* line : kUsage) env.out(std::string(line) + "\r\n");
    return 0;
  }
  if (o.all) {
    Discover(env);
    return 0;
  }
  if (o.option_error) {
    env.out("オプションエラーです。\r\n");
    return 0;
  }
  const std::size_t n = argv.size();
  // argv[k] is the first word after the program name and the counted options. For "tvevctl /L 5",
  // counted is 1, k is 2 and n is 3, so n == k + 1 and argv[2], "5", is the target.
  const std::size_t k = 1 + static_cast<std::size_t>(o.counted);
  if (n <= k && !o.list) {
    env.out("イベントIDまたはイベント定義名を指定してください。\r\n");
    return 0;
  }
  if (n == k + 1) {
    o.target_given = true;
    if (o.by_name) {
      o.name = argv[k];
    } else if (!ReadEventId(argv[k], &o.id)) {
      env.out("指定されたイベントIDは数値ではありません。\r\n");
      return 0;
    }
  } else if (n > k + 1 && !o.list) {
    env.out("イベントIDまたはイベント定義名が複数指定されました。\r\n");
    return 0;
  }
  Identity id;
  if (!env.computer || !env.computer(&id.computer)) {
    env.out("コンピュータ名が取得できません。");
    return 0;
  }
  if (id.computer.size() > kComputerMax) {
    env.out("コンピュータ名が大き過ぎます。");
    return 0;
  }
  if (!env.user || !env.user(&id.user)) {
    env.out("ユーザ名が取得できません。");
    return 0;
  }
  if (id.user.size() > kUserMax) {
    env.out("ユーザ名が大き過ぎます。");
    return 0;
  }
  // The default server is this computer, which is why its name must have been read by now.
  if (!o.server_given) o.server = id.computer;
  if (o.mode_given && !ModeValue(o.mode_text, &o.mode)) {
    env.out("指定されたイベント状態は無効です。\r\n");
    return 0;
  }
  // A list request wins over /MODE:, though an unknown mode word has already been refused above.
  if (o.list) return List(env, o, id) ? 0 : 1;
  // A name that does not fit the request would name another definition.
  if (o.by_name && (o.name.empty() || o.name.size() > kNameMax)) {
    env.out("イベント定義名が不正です。\n");
    return 1;
  }
  return Change(env, o, id) ? 0 : 1;
}

}  // namespace

// Stores values without judging them; RunStarted checks the mode text and the target later.
void ParseOptions(const std::vector<std::string>& argv, Options* o) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || (a[0] != '/' && a[0] != '-')) continue;
    if (a.size() == 2 && a[1] == '?') {
      o->help = true;
      return;
    }
    std::string_view word = std::string_view(a).substr(1);
    std::size_t colon = word.find(':');
    // Split at the first colon only, so a value may hold further colons. A key with a colon other
    // than the server and mode ones is an error, "/LIST:x" included.
    if (colon != std::string_view::npos) {
      std::string_view key = word.substr(0, colon);
      std::string value(word.substr(colon + 1));
      if (SameWord(key, "S") || SameWord(key, "SERVER")) {
        o->server_given = true;
        o->server = value;
        ++o->counted;
        continue;
      }
      if (SameWord(key, "M") || SameWord(key, "MODE")) {
        o->mode_given = true;
        o->mode_text = value;
        ++o->counted;
        continue;
      }
      o->option_error = true;
      return;
    }
    if (SameWord(word, "A") || SameWord(word, "ALL")) {
      o->all = true;
      return;
    }
    if (SameWord(word, "L") || SameWord(word, "LIST")) {
      o->list = true;
    } else if (SameWord(word, "C") || SameWord(word, "CSV")) {
      o->csv = true;
    } else if (SameWord(word, "N") || SameWord(word, "NAME")) {
      o->by_name = true;
    } else {
      o->option_error = true;
      return;
    }
    // Counts words, not distinct options: "/L /L 5" gives 2, which keeps the target's position
    // right in RunStarted.
    ++o->counted;
  }
}

// Leaves *mode untouched when nothing matches.
bool ModeValue(std::string_view text, int* mode) {
  static const struct {
    const char* text;
    int mode;
  } kModes[] = {{"START", kStart}, {"RESTART", kRestart}, {"STOP", kStop}};
  for (const auto& m : kModes)
    if (SameWord(text, m.text)) {
      *mode = m.mode;
      return true;
    }
  return false;
}

// Digits are read up to the first other character, so "12abc" gives 12. *id is written only on
// success.
bool ReadEventId(std::string_view text, std::int32_t* id) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t v = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (text[i] - '0');
    // The bound is one above the largest 32-bit value so that -2147483648 still passes. Stopping
    // here also keeps v from overflowing on a long run of digits.
    if (v > 0x80000000LL) return false;
  }
  if (digits == 0) return false;
  if (negative) v = -v;
  // Catches 2147483648 without a minus sign, which the loop lets through.
  if (v > 0x7FFFFFFFLL) return false;
  *id = static_cast<std::int32_t>(v);
  return true;
}

std::vector<Item> DecodeItems(std::string_view payload) {
  std::vector<Item> items;
  // Items lie back to back at 332 bytes each; a payload of 700 bytes gives two, and the last 36
  // bytes are ignored.
  for (std::size_t off = 0; off + kItemSize <= payload.size(); off += kItemSize) {
    const char* p = payload.data() + off;
    Item it;
    it.name = Field(p, 260);
    // After the 260-byte name come the ID and the state; the 4 bytes at offset 268 are not read.
    // The user follows at 272 and the machine at 313, ending the item at 332.
    it.id = static_cast<std::int32_t>(U32(p + 260));
    it.state = U32(p + 264);
    it.user = Field(p + 272, 41);
    it.machine = Field(p + 313, 19);
    items.push_back(std::move(it));
  }
  return items;
}

std::string StateText(std::uint32_t state) {
  // State 2 shows as "停止", while 7 has no row and shows as "7".
  if (state < sizeof kStates / sizeof kStates[0]) return kStates[state];
  return std::to_string(state);
}

std::string CsvHeader() { return "\"ｲﾍﾞﾝﾄ定義名\",\"ｲﾍﾞﾝﾄID\",\"状態\",\"ﾕ-ｻﾞ\",\"ﾏｼﾝ\"\n"; }

// What the server lists (definition names, their users and machines) is
// whoever registered them chose: printed under the terminal rule.
static std::string Shown(const std::string& text) { return platform::TerminalSafe(text); }

std::string CsvRow(const Item& it) {
  std::string name;
  // Quotes are doubled after the terminal rule has been applied, so a\"b becomes a\"\"b inside the
  // quoted column.
  for (char c : Shown(it.name)) {
    name.push_back(c);
    if (c == '"') name.push_back('"');
  }
  return "\"" + name + "\",\"" + std::to_string(it.id) + "\",\"" + StateText(it.state) + "\",\"" + Shown(it.user) +
         "\",\"" + Shown(it.machine) + "\"\n";
}

std::string TextLine(const Item& it) {
  return Format("  ｲﾍﾞﾝﾄ定義名:%s ｲﾍﾞﾝﾄID:%d 状態:%s ﾕ-ｻﾞ:%s ﾏｼﾝ:%s\n", Shown(it.name).c_str(), it.id,
                StateText(it.state).c_str(), Shown(it.user).c_str(), Shown(it.machine).c_str());
}

std::string BuildRequest(std::uint32_t code, std::uint32_t definition_id, const std::string& user,
                         const std::string& computer, std::string_view payload) {
  // Zero-filled, so the user field at 16 and the computer field at 57 end in zero bytes, and the
  // header bytes not set below stay 0.
  std::string msg(4 + kHeaderSize, '\0');
  char* h = msg.data() + 4;
  // The leading length leaves out its own 4 bytes: a change sends 92 + 268 = 360 here and 364
  // bytes in all, a list request 92 and 96.
  PutU32(msg.data(), kHeaderSize + static_cast<std::uint32_t>(payload.size()));
  PutU32(h, code);
  PutU32(h + 4, static_cast<std::uint32_t>(payload.size()));
  PutU32(h + 8, definition_id);
  std::memcpy(h + 16, user.data(), std::min<std::size_t>(user.size(), kUserMax));
  std::memcpy(h + 57, computer.data(), std::min<std::size_t>(computer.size(), kComputerMax));
  msg.append(payload);
  return msg;
}

std::string ChangePayload(const Options& o) {
  std::string p(kChangeSize, '\0');
  if (o.by_name) std::memcpy(p.data(), o.name.data(), std::min<std::size_t>(o.name.size(), kNameMax));
  // This word says how the target is given: 1 for the ID in the header, 0 for the name at the
  // start of this payload.
  PutU32(p.data() + 260, o.by_name ? 0 : 1);
  // Set for kRestart alone; for a stop it stays 0, the request code already saying what to do.
  PutU32(p.data() + 264, o.mode == kRestart ? 1 : 0);
  return p;
}

int Run(const std::vector<std::string>& argv, const Env& env) {
  // Handled apart from RunStarted because the socket library is not initialised when there are no
  // arguments.
  if (argv.size() <= 1) {
    for (const char* line : kUsage) env.out(std::string(line) + "\r\n");
    return 0;
  }
  return RunStarted(argv, env);
}

}  // namespace tvevctl
