// The server link over a scripted transport, the worker threads, the log
// rows and the settings file.
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "gui/tvevconsole/core/commu_serv.h"
#include "gui/tvevconsole/core/document.h"
#include "gui/tvevconsole/core/eve_driv_data.h"
#include "gui/tvevconsole/core/log_rows.h"
#include "gui/tvevconsole/core/settings.h"
#include "gui/tvevconsole/core/test_prompts.h"
#include "gui/tvevconsole/core/workers.h"
#include "libs/common/evdef/event_definition.h"
#include "tests/support/machine_root.h"

namespace evconsole {
namespace {

// A server in memory: each connection gets the reply answer() makes from
// the request (or the raw bytes it returns, length included).
struct FakeWire {
  std::function<std::string(std::uint32_t code, std::uint32_t file_id, const std::string& payload)> answer;
  std::uint32_t connect_error = 0;
  std::vector<std::uint32_t> codes, file_ids;
  std::map<std::uint32_t, std::string> sent, out;
  std::uint32_t next = 1;
  // A list load fetches its texts on several threads at once.
  std::shared_ptr<std::recursive_mutex> m = std::make_shared<std::recursive_mutex>();

  static std::string Reply(std::uint32_t result, const std::string& payload, std::uint32_t file_id = 0) {
    common::SdsvcMsgHeader h{};
    h.Result = result;
    h.FileID = file_id;
    std::string r(4, '\0');
    const std::uint32_t n = std::uint32_t(sizeof h + payload.size());
    std::memcpy(r.data(), &n, 4);
    r.append(reinterpret_cast<const char*>(&h), sizeof h);
    return r + payload;
  }
  Transport Link() {
    Transport t;
    t.connect = [this](const std::string&, std::uint32_t* c) {
      std::lock_guard l(*m);
      if (connect_error) return connect_error;
      *c = next++;
      return 0u;
    };
    t.send = [this](std::uint32_t c, const void* d, std::uint32_t n) {
      std::lock_guard l(*m);
      sent[c].append(static_cast<const char*>(d), n);
      // A whole request: its reply is ready.
      std::string& s = sent[c];
      std::uint32_t len = 0;
      std::memcpy(&len, s.data(), 4);
      if (s.size() >= 4 + len) {
        common::SdsvcMsgHeader h;
        std::memcpy(&h, s.data() + 4, sizeof h);
        codes.push_back(h.Code);
        file_ids.push_back(h.FileID);
        out[c] += answer(h.Code, h.FileID, s.substr(4 + sizeof h, len - sizeof h));
        s.erase(0, 4 + len);
      }
      return 0u;
    };
    t.recv = [this](std::uint32_t c, void* d, std::uint32_t n, std::uint32_t* got) {
      std::lock_guard l(*m);
      std::string& o = out[c];
      *got = std::uint32_t(std::min<std::size_t>(n, std::min<std::size_t>(o.size(), 7)));  // a few bytes a call
      std::memcpy(d, o.data(), *got);
      o.erase(0, *got);
      return 0u;
    };
    t.close = [](std::uint32_t) {};
    return t;
  }
};

std::string Records(int whole, int extra_bytes) {
  std::string p;
  for (int i = 0; i < whole; ++i) {
    common::EvDefinitionRecord r{};
    std::snprintf(r.FileName, sizeof r.FileName, "def%d", i);
    r.FileID = std::uint32_t(i + 1);
    p.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  return p + std::string(std::size_t(extra_bytes), 'x');
}

// A server in memory that several threads may reach at once: the list of
// the names given (request 13) and each definition's text (request 16). It
// notes the most connections open at a time; hold, when set, runs on the
// connection's thread before a text is answered.
class ListWire {
 public:
  explicit ListWire(std::vector<std::string> names) : names_(std::move(names)) {
    evdef::EventDefinition empty;
    evdef::BuildSaveText(empty, &text_);
  }
  std::function<void(const std::string& name)> hold;
  // Names whose text the server cannot find (0x80000001); set before use.
  std::set<std::string> missing;
  int most_open() {
    std::lock_guard l(m_);
    return most_;
  }
  int open() {
    std::lock_guard l(m_);
    return open_;
  }
  // Waits until more than n connections are open or the time has come;
  // true when they were.
  bool WaitOpen(int n, std::chrono::steady_clock::time_point until) {
    std::unique_lock l(m_);
    return opened_.wait_until(l, until, [&] { return open_ > n; });
  }
  Transport Link() {
    Transport t;
    t.connect = [this](const std::string&, std::uint32_t* c) {
      std::lock_guard l(m_);
      *c = next_++;
      most_ = std::max(most_, ++open_);
      opened_.notify_all();
      return 0u;
    };
    t.send = [this](std::uint32_t c, const void* d, std::uint32_t n) {
      std::string request;
      {
        std::lock_guard l(m_);
        std::string& s = in_[c];
        s.append(static_cast<const char*>(d), n);
        std::uint32_t len = 0;
        std::memcpy(&len, s.data(), 4);
        if (s.size() < 4 + len) return 0u;
        request.swap(s);
      }
      common::SdsvcMsgHeader h;
      std::memcpy(&h, request.data() + 4, sizeof h);
      std::string payload;
      if (h.Code == 13)
        for (std::size_t i = 0; i < names_.size(); ++i) {
          common::EvDefinitionRecord r{};
          std::snprintf(r.FileName, sizeof r.FileName, "%s", names_[i].c_str());
          r.FileID = std::uint32_t(i + 1);
          r.FileTime = 1;
          payload.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
      std::uint32_t status = 0;
      if (h.Code == 16) {
        const std::string name(request.c_str() + 4 + sizeof h);
        if (hold) hold(name);
        payload = text_ + std::string(1, '\0');
        if (missing.count(name)) {
          status = 0x80000001;
          payload.clear();
        }
      }
      std::lock_guard l(m_);
      out_[c] = FakeWire::Reply(status, payload);
      return 0u;
    };
    t.recv = [this](std::uint32_t c, void* d, std::uint32_t n, std::uint32_t* got) {
      std::lock_guard l(m_);
      std::string& o = out_[c];
      *got = std::uint32_t(std::min<std::size_t>(n, o.size()));
      std::memcpy(d, o.data(), *got);
      o.erase(0, *got);
      return 0u;
    };
    t.close = [this](std::uint32_t c) {
      std::lock_guard l(m_);
      in_.erase(c);
      out_.erase(c);
      --open_;
    };
    return t;
  }

 private:
  std::vector<std::string> names_;
  std::string text_;
  std::mutex m_;
  std::condition_variable opened_;
  std::uint32_t next_ = 1;
  int open_ = 0, most_ = 0;
  std::map<std::uint32_t, std::string> in_, out_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CCommuServ::ResetShared();
    CCommuServ::SetServerName("SRV");
  }
  RecordingPrompts prompts_;
  FakeWire wire_;
};

TEST_F(LinkTest, RepliesAreTakenApartByWholeRecords) {
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  struct Case {
    std::string payload;
    std::size_t count;
  } kCases[] = {{"", 0}, {Records(2, 0), 2}, {Records(3, 100), 3}};
  for (const Case& c : kCases) {
    wire_.answer = [&](std::uint32_t, std::uint32_t, const std::string&) { return FakeWire::Reply(0, c.payload); };
    std::vector<DefSummary> list;
    ASSERT_TRUE(link.EnumDefs(&list));
    EXPECT_EQ(list.size(), c.count);
  }
  EXPECT_EQ(CCommuServ::GetConnectState(), kIdle);
}

TEST_F(LinkTest, BrokenRepliesAndTransportFailuresEndTheExchangeWithTheirText) {
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t connect_error;
    const char* message;
    const char* trace;  // the console trace's line, "" for none
  } kCases[] = {
      {"shorter than a header", std::string("\x10\0\0\0", 4) + std::string(16, '\0'), 0, "サーバとの通信に失敗しました",
       "RecvFromServer calloc Error"},
      {"closed before the size", std::string("\x10\0", 2), 0, "通信が切断されました",
       "RecvFromServer SockRecv Error(ReceiveDataSize)"},
      {"closed before the end", FakeWire::Reply(0, "abc").substr(0, 50), 0, "通信が切断されました",
       "RecvFromServer SockRecv Error(ReceiveData)"},
      {"no server", "", 0x70000002, "サーバに接続できません、サーバが起動していない可能性があります", ""},
      {"time-out", "", 0x70000005, "通信処理のタイムアウトです、サーバが起動していない可能性があります", ""},
      {"refused", FakeWire::Reply(0x80000041, ""), 0, "使用権限がありません", ""},
      {"unknown status", FakeWire::Reply(0x80000099, ""), 0,
       "予期しないエラーが発生しました、サービスのイベントログを参照してください", ""},
  };
  std::vector<std::string> traced;
  Transport traced_link = wire_.Link();
  traced_link.trace = [&traced](const std::string& line) { traced.push_back(line); };
  CCommuServ with_trace(traced_link, {"USER", "PC", "RIGHTS"}, &prompts_);
  for (const Case& c : kCases) {
    wire_.connect_error = c.connect_error;
    wire_.answer = [&](std::uint32_t, std::uint32_t, const std::string&) { return c.bytes; };
    std::vector<DefSummary> list;
    EXPECT_FALSE(link.EnumDefs(&list)) << c.what;
    EXPECT_EQ(prompts_.Last(), c.message) << c.what;
    traced.clear();
    EXPECT_FALSE(with_trace.EnumDefs(&list)) << c.what;
    EXPECT_EQ(traced, *c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{}) << c.what;
  }
  // A server's refusal leaves the link idle; a transport failure marks it.
  EXPECT_EQ(CCommuServ::GetConnectState(), kIdle);
  wire_.connect_error = 0x70000002;
  std::vector<DefSummary> list;
  EXPECT_FALSE(link.EnumDefs(&list));
  EXPECT_EQ(CCommuServ::GetConnectState(), kFailed);
}

TEST_F(LinkTest, DefinitionOperationsCheckTheStateBeforeTheySend) {
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  wire_.answer = [](std::uint32_t, std::uint32_t, const std::string&) { return FakeWire::Reply(0, ""); };
  CEveDrivData def(prompts_, {});
  def.InitDefinition(nullptr, "USER", "PC");  // new: state 999, in edit
  bool gone = false;
  EXPECT_FALSE(link.RunDef(def, 0, &gone));
  EXPECT_EQ(prompts_.Last(), "このイベント定義は実行できません");
  EXPECT_FALSE(link.StopDef(def, &gone));
  EXPECT_EQ(prompts_.Last(), "このイベント定義は停止できません");
  EXPECT_FALSE(link.EditStart(def, &gone));
  EXPECT_EQ(prompts_.Last(), "このイベント定義は編集できません");
  EXPECT_FALSE(link.SaveDef(def));
  EXPECT_EQ(prompts_.Last(), "このイベント定義は保存できません");
  EXPECT_TRUE(wire_.codes.empty()) << "nothing was sent";
  // A definition the server no longer knows: the gone flag.
  def.SetServerInfo(7, kStopped, 1, "", "");
  def.SetEditing(false);
  wire_.answer = [](std::uint32_t, std::uint32_t, const std::string&) { return FakeWire::Reply(kNotRegistered, ""); };
  EXPECT_FALSE(link.RunDef(def, 0, &gone));
  EXPECT_TRUE(gone);
  EXPECT_EQ(def.State(), kStopped) << "a failed request changes no state";
  EXPECT_EQ(wire_.file_ids.back(), 7u);
}

TEST_F(LinkTest, ASentFileIsJudgedByTheSecondReplyOnly) {
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  int n = 0;
  std::uint32_t second = 0;
  wire_.answer = [&](std::uint32_t, std::uint32_t, const std::string&) {
    common::EvDefinitionRecord r{};
    r.FileTime = 4242;
    return ++n % 2 == 1 ? FakeWire::Reply(0x80000000, "")  // never examined
                        : FakeWire::Reply(second, std::string(reinterpret_cast<const char*>(&r), sizeof r));
  };
  std::uint32_t time = 0;
  ASSERT_TRUE(link.SendFile("def", 0, "G00000000;1.0\n", &time));
  EXPECT_EQ(time, 4242u);
  second = kEditedByOther;
  EXPECT_FALSE(link.SendFile("def", 0, "x", &time));
  EXPECT_EQ(prompts_.Last(), "他クライアントが編集中です");
  // The failure texts that name the file, and the operation texts.
  prompts_.shown.clear();
  link.ShowServerErrorName(0x80000001, "def", true);
  EXPECT_TRUE(prompts_.shown.empty());
  link.ShowServerErrorName(0x80000003, "def", false);
  EXPECT_EQ(prompts_.Last(), "defは破壊されています");
  link.ShowOpErrorText(0x80000010, 9);
  EXPECT_EQ(prompts_.Last(), "イベントの強制遷移ができませんでした");
  link.ShowOpErrorText(0x80000011, 9);
  EXPECT_EQ(prompts_.Last(), "このイベントは動作していません");
}

// Running a definition in edit here with changes asks whether to save
// them, with ｷｬﾝｾﾙ: Cancel leaves it in edit and sends nothing; No releases
// the lock, drops the changes (the stored text is read again) and runs the
// stored definition; Yes saves, releases and runs.
TEST_F(LinkTest, RunningAChangedDefinitionInEditAsksToSaveAndRunsWhatIsStored) {
  EditHooks hooks;
  hooks.has_required = [](const CBoxItemProp&) { return true; };
  std::string stored;
  {
    CEveDrivData drawn(prompts_, hooks);
    drawn.InitDefinition(nullptr, "USER", "PC");
    ASSERT_TRUE(drawn.AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
    ASSERT_TRUE(drawn.AddBox(evdef::kActionBox, 2, {180, 20}, "act", {"p"}));
    ASSERT_TRUE(drawn.CreateLine(drawn.FindBoxAt({20, 20})->def.number, drawn.FindBoxAt({180, 20})->def.number));
    ASSERT_TRUE(drawn.BuildSaveText(&stored));
  }
  wire_.answer = [&](std::uint32_t code, std::uint32_t, const std::string&) {
    common::EvDefinitionRecord r{};
    std::snprintf(r.FileName, sizeof r.FileName, "%s", "nightly");
    r.FileID = 7;
    r.FileTime = 1;
    const std::string summary(reinterpret_cast<const char*>(&r), sizeof r);
    switch (code) {
      case 13:
      case 14: return FakeWire::Reply(0, summary);
      case 15: return FakeWire::Reply(0, summary);
      case 16: return FakeWire::Reply(0, stored + std::string(1, '\0'));
      default: return FakeWire::Reply(0, "");
    }
  };
  struct Case {
    Answer answer;
    std::vector<std::uint32_t> requests;
    bool editing, ran;
    std::size_t boxes;
  } cases[] = {
      {Answer::Cancel, {}, true, false, 3},
      {Answer::No, {6, 16, 14, 2, 8}, false, true, 2},
      // The text goes as two messages of request 15.
      {Answer::Yes, {15, 15, 6, 14, 2, 8}, false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.answer));
    CCommuServ::ResetShared();
    CCommuServ::SetServerName("SRV");
    CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
    CSigDeskClientDoc doc(link, prompts_, hooks, {"USER", "PC", "RIGHTS"});
    doc.rights = 0x103;
    ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
    doc.SelectDef(7);
    CEveDrivData* d = doc.Current();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(doc.EditStart(false)) << prompts_.Last();
    ASSERT_TRUE(d->AddBox(evdef::kActionBox, 2, {340, 20}, "more", {"p"}));
    ASSERT_TRUE(d->CreateLine(d->FindBoxAt({180, 20})->def.number, d->FindBoxAt({340, 20})->def.number));
    ASSERT_TRUE(d->IsModified());
    wire_.codes.clear();
    prompts_.messages.clear();
    prompts_.shown.clear();
    prompts_.answers = {c.answer};
    EXPECT_TRUE(doc.Run(0)) << prompts_.Last();
    ASSERT_FALSE(prompts_.messages.empty());
    EXPECT_EQ(prompts_.shown.front(), "nightlyはまだ保存されていません、保存しますか？");
    EXPECT_EQ(prompts_.messages.front().buttons, Buttons::YesNoCancel);
    EXPECT_EQ(wire_.codes, c.requests) << prompts_.Last();
    EXPECT_EQ(d->IsEditing(), c.editing);
    EXPECT_EQ(d->IsRunning(), c.ran);
    EXPECT_EQ(d->Boxes().size(), c.boxes);
    if (c.ran) {
      EXPECT_EQ(prompts_.Last(), "nightlyを実行しました");
    }
  }
  // A new definition is never dropped unasked, even with nothing marked
  // changed: No drops it, and nothing is sent.
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  CSigDeskClientDoc doc(link, prompts_, hooks, {"USER", "PC", "RIGHTS"});
  doc.rights = 0x103;
  CEveDrivData* d = doc.NewDef();
  ASSERT_TRUE(d->AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
  ASSERT_TRUE(d->AddBox(evdef::kActionBox, 2, {180, 20}, "act", {"p"}));
  ASSERT_TRUE(d->CreateLine(d->FindBoxAt({20, 20})->def.number, d->FindBoxAt({180, 20})->def.number));
  d->SetModified(false);
  const std::uint32_t id = d->id();
  wire_.codes.clear();
  prompts_.shown.clear();
  prompts_.answers = {Answer::No};
  EXPECT_TRUE(doc.Run(0));
  ASSERT_EQ(prompts_.shown.size(), 1u);
  EXPECT_EQ(prompts_.shown[0], "新規作成はまだ保存されていません、保存しますか？");
  EXPECT_EQ(doc.Map().Find(id), nullptr);
  EXPECT_TRUE(wire_.codes.empty());
}

// A definition another console deletes while this one stops it: the state
// asked for after the stop finds it gone, and the console drops it with
// the message that says so.
TEST_F(LinkTest, ADefinitionGoneAfterItsStopIsDroppedWithItsMessage) {
  int asked = 0;
  wire_.answer = [&](std::uint32_t code, std::uint32_t, const std::string&) {
    common::EvDefinitionRecord r{};
    std::snprintf(r.FileName, sizeof r.FileName, "%s", "nightly");
    r.FileID = 7;
    r.FileStatus = 1;
    r.FileTime = 1;
    const std::string summary(reinterpret_cast<const char*>(&r), sizeof r);
    evdef::EventDefinition empty;
    std::string text;
    switch (code) {
      case 13: return FakeWire::Reply(0, summary);
      case 14: return ++asked == 1 ? FakeWire::Reply(0, summary) : FakeWire::Reply(kNotRegistered, "");
      case 16: evdef::BuildSaveText(empty, &text); return FakeWire::Reply(0, text + std::string(1, '\0'));
      default: return FakeWire::Reply(0, "");
    }
  };
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
  doc.rights = 0x103;
  ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
  doc.SelectDef(7);
  ASSERT_NE(doc.Current(), nullptr);
  ASSERT_TRUE(doc.Current()->IsRunning());
  wire_.codes.clear();
  EXPECT_FALSE(doc.Stop());
  EXPECT_EQ(wire_.codes, (std::vector<std::uint32_t>{14, 3, 14}));
  EXPECT_EQ(prompts_.Last(), "nightlyは他ﾕｰｻﾞﾞにより削除されています");
  EXPECT_EQ(doc.Map().Find(7), nullptr);
  EXPECT_EQ(doc.Current(), nullptr);
}

// Another console saved the definition since it was listed: the next
// operation on it says so (61446), reads it again and is not carried out.
TEST_F(LinkTest, AnOperationOnADefinitionChangedElsewhereRefreshesItInstead) {
  std::uint32_t stamp = 1;
  int state = 0;
  std::string text;
  {
    EditHooks hooks;
    CEveDrivData one(prompts_, hooks);
    one.InitDefinition(nullptr, "USER", "PC");
    ASSERT_TRUE(one.AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
    ASSERT_TRUE(one.BuildSaveText(&text));
  }
  wire_.answer = [&](std::uint32_t code, std::uint32_t, const std::string&) {
    common::EvDefinitionRecord r{};
    std::snprintf(r.FileName, sizeof r.FileName, "%s", "nightly");
    r.FileID = 7;
    r.FileStatus = std::uint32_t(state);
    r.FileTime = stamp;
    const std::string summary(reinterpret_cast<const char*>(&r), sizeof r);
    switch (code) {
      case 13:
      case 14: return FakeWire::Reply(0, summary);
      case 16: return FakeWire::Reply(0, text + std::string(1, '\0'));
      default: return FakeWire::Reply(0, "");
    }
  };
  struct Case {
    const char* what;
    int state;
    std::function<bool(CSigDeskClientDoc&)> op;
    std::vector<std::uint32_t> requests;
  } cases[] = {
      {"run", 0, [](CSigDeskClientDoc& d) { return d.Run(0); }, {14, 16}},
      {"start editing", 0, [](CSigDeskClientDoc& d) { return d.EditStart(true); }, {14, 16}},
      {"stop", 1, [](CSigDeskClientDoc& d) { return d.Stop(); }, {14, 16, 8}},
      {"redisplay", 1, [](CSigDeskClientDoc& d) { return d.Redisplay(); }, {14, 16, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stamp = 1;
    state = c.state;
    CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
    CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
    doc.rights = 0x103;
    ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
    doc.SelectDef(7);
    ASSERT_NE(doc.Current(), nullptr);
    stamp = 2;  // saved by another console
    wire_.codes.clear();
    prompts_.shown.clear();
    EXPECT_TRUE(c.op(doc)) << prompts_.Last();
    EXPECT_EQ(wire_.codes, c.requests) << "read again, nothing else sent";
    EXPECT_EQ(prompts_.shown,
              (std::vector<std::string>{"nightlyは他ﾕｰｻﾞﾞにより変更されています\nﾃﾞｰﾀの更新を行います"}));
    EXPECT_EQ(doc.Current()->file_time(), 2u);
    EXPECT_EQ(doc.Current()->State(), c.state);
    EXPECT_FALSE(doc.Current()->IsEditing());
  }
}

// What the server lists decides what the console shows: a definition it
// no longer lists leaves the tree, one made here and not yet registered
// stays, one saved elsewhere (a new stamp) is read again under the name the
// server gives, and one started elsewhere (a new state) asks for its box
// states without being read again.
TEST_F(LinkTest, AListLoadFollowsTheServerAndKeepsWhatIsNewHere) {
  std::string text;
  {
    CEveDrivData one(prompts_, {});
    one.InitDefinition(nullptr, "USER", "PC");
    ASSERT_TRUE(one.AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
    ASSERT_TRUE(one.BuildSaveText(&text));
  }
  struct Listed {
    std::string name;
    std::uint32_t id, state, stamp;
  };
  std::vector<Listed> listed = {{"alpha", 7, 0, 1}, {"beta", 8, 0, 1}};
  std::vector<std::string> fetched;
  wire_.answer = [&](std::uint32_t code, std::uint32_t, const std::string& payload) {
    switch (code) {
      case 13: {
        std::string p;
        for (const Listed& l : listed) {
          common::EvDefinitionRecord r{};
          std::snprintf(r.FileName, sizeof r.FileName, "%s", l.name.c_str());
          r.FileID = l.id;
          r.FileStatus = l.state;
          r.FileTime = l.stamp;
          p.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        return FakeWire::Reply(0, p);
      }
      case 16: fetched.push_back(payload.c_str()); return FakeWire::Reply(0, text + std::string(1, '\0'));
      default: return FakeWire::Reply(0, "");
    }
  };
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
  doc.rights = 0x103;
  std::vector<std::uint32_t> removed;
  doc.listener.def_removed = [&](std::uint32_t id) { removed.push_back(id); };
  ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
  const std::uint32_t fresh = doc.NewDef()->id();
  struct Round {
    const char* what;
    std::vector<Listed> listed;
    std::vector<std::string> fetched;
    std::vector<std::uint32_t> removed;
    std::string beta_name;
    int beta_state;
  } rounds[] = {
      {"alpha deleted elsewhere, beta saved under a new name", {{"beta2", 8, 0, 2}}, {"beta2"}, {7}, "beta2", 0},
      {"beta started elsewhere", {{"beta2", 8, 1, 2}}, {}, {}, "beta2", 1},
      {"nothing changed", {{"beta2", 8, 1, 2}}, {}, {}, "beta2", 1},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    listed = r.listed;
    fetched.clear();
    removed.clear();
    wire_.codes.clear();
    ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
    EXPECT_EQ(fetched, r.fetched);
    EXPECT_EQ(removed, r.removed);
    EXPECT_EQ(doc.Map().Find(7), nullptr);
    ASSERT_NE(doc.Map().Find(8), nullptr);
    EXPECT_EQ(doc.Map().Find(8)->name(), r.beta_name);
    EXPECT_EQ(doc.Map().Find(8)->State(), r.beta_state);
    EXPECT_EQ(std::count(wire_.codes.begin(), wire_.codes.end(), 8u), r.beta_state == 1 ? 1 : 0)
        << "the box states of a running definition only";
    ASSERT_NE(doc.Map().Find(fresh), nullptr) << "a new definition is never listed and stays";
    EXPECT_EQ(doc.Map().Find(fresh)->State(), kNew);
  }
}

// Ending every edit: on closing the window (1) and at the session's end
// (2) a declined save releases the lock without reading the definition
// again and a failed release does not stop the others; before another
// connection (3) a declined save reads the definition again, and a failed
// release or a Cancel stops the whole operation.
TEST_F(LinkTest, EndingEveryEditReleasesReloadsOrStopsByItsMode) {
  std::string text;
  {
    CEveDrivData one(prompts_, {});
    one.InitDefinition(nullptr, "USER", "PC");
    ASSERT_TRUE(one.AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
    ASSERT_TRUE(one.BuildSaveText(&text));
  }
  bool release_fails = false;
  auto summary = [](std::uint32_t id) {
    common::EvDefinitionRecord r{};
    std::snprintf(r.FileName, sizeof r.FileName, "%s", id == 7 ? "one" : "two");
    r.FileID = id;
    r.FileTime = 1;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  };
  wire_.answer = [&](std::uint32_t code, std::uint32_t file_id, const std::string&) {
    switch (code) {
      case 13: return FakeWire::Reply(0, summary(7) + summary(8));
      case 14: return FakeWire::Reply(0, summary(file_id));
      case 16: return FakeWire::Reply(0, text + std::string(1, '\0'));
      case 6: return FakeWire::Reply(release_fails ? 0x80000002u : 0u, "");
      default: return FakeWire::Reply(0, "");
    }
  };
  struct Case {
    const char* what;
    int mode;
    std::vector<Answer> answers;
    bool release_fails;
    bool ok;
    std::vector<std::uint32_t> requests;
    std::size_t questions;
    bool one_editing, two_editing;
    std::size_t one_boxes;  // 2 as edited, 1 as read again
  } cases[] = {
      // A failed release shows the server's message (answered Ok).
      {"close, No twice", 1, {Answer::No, Answer::No}, false, true, {6, 6}, 2, false, false, 2},
      {"close, releases fail", 1, {Answer::No, Answer::Ok, Answer::No}, true, true, {6, 6}, 2, true, true, 2},
      {"close, Cancel first", 1, {Answer::Cancel}, false, false, {}, 1, true, true, 2},
      {"session end, No twice", 2, {Answer::No, Answer::No}, false, true, {6, 6}, 2, false, false, 2},
      {"reconnect, No twice", 3, {Answer::No, Answer::No}, false, true, {6, 16, 6, 16}, 2, false, false, 1},
      {"reconnect, release fails", 3, {Answer::No, Answer::Ok}, true, false, {6}, 1, true, true, 2},
      {"reconnect, Cancel second", 3, {Answer::No, Answer::Cancel}, false, false, {6, 16}, 2, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release_fails = false;
    CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
    CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
    doc.rights = 0x103;
    ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
    for (std::uint32_t id : {7u, 8u}) {
      doc.SelectDef(id);
      ASSERT_TRUE(doc.EditStart(false)) << prompts_.Last();
      ASSERT_TRUE(doc.Current()->AddBox(evdef::kActionBox, 2, {180, 20}, "more", {"p"}));
    }
    release_fails = c.release_fails;
    wire_.codes.clear();
    prompts_.messages.clear();
    prompts_.answers = c.answers;
    EXPECT_EQ(doc.EndAllEdits(c.mode), c.ok);
    EXPECT_EQ(wire_.codes, c.requests);
    std::size_t questions = 0;
    for (const auto& m : prompts_.messages) questions += m.kind == MessageKind::Question ? 1 : 0;
    EXPECT_EQ(questions, c.questions);
    if (!prompts_.messages.empty()) {
      EXPECT_EQ(prompts_.messages.front().buttons, c.mode == 2 ? Buttons::YesNo : Buttons::YesNoCancel);
    }
    ASSERT_NE(doc.Map().Find(7), nullptr);
    ASSERT_NE(doc.Map().Find(8), nullptr);
    EXPECT_EQ(doc.Map().Find(7)->IsEditing(), c.one_editing);
    EXPECT_EQ(doc.Map().Find(8)->IsEditing(), c.two_editing);
    EXPECT_EQ(doc.Map().Find(7)->Boxes().size(), c.one_boxes);
  }
}

// The live operations on a running definition check it with the server
// first, as the others do: changed elsewhere, it is read again with its
// message and the operation is not sent.
TEST_F(LinkTest, ALiveOperationOnADefinitionChangedElsewhereRefreshesItInstead) {
  std::uint32_t stamp = 1;
  std::string text;
  {
    CEveDrivData one(prompts_, {});
    one.InitDefinition(nullptr, "USER", "PC");
    ASSERT_TRUE(one.AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
    ASSERT_TRUE(one.AddBox(evdef::kActionBox, 2, {180, 20}, "act", {"p"}));
    ASSERT_TRUE(one.CreateLine(one.FindBoxAt({20, 20})->def.number, one.FindBoxAt({180, 20})->def.number));
    ASSERT_TRUE(one.BuildSaveText(&text));
  }
  wire_.answer = [&](std::uint32_t code, std::uint32_t, const std::string&) {
    common::EvDefinitionRecord r{};
    std::snprintf(r.FileName, sizeof r.FileName, "%s", "nightly");
    r.FileID = 7;
    r.FileStatus = 1;
    r.FileTime = stamp;
    const std::string summary(reinterpret_cast<const char*>(&r), sizeof r);
    switch (code) {
      case 13:
      case 14: return FakeWire::Reply(0, summary);
      case 16: return FakeWire::Reply(0, text + std::string(1, '\0'));
      default: return FakeWire::Reply(0, "");
    }
  };
  struct Case {
    const char* what;
    std::function<void(CEveDrivData&)> select;
    std::function<bool(CSigDeskClientDoc&)> op;
  } cases[] = {
      {"immediate action",
       [](CEveDrivData& d) {
         d.SelectBox(d.FindBoxAt({180, 20})->def.number, false);
       },
       [](CSigDeskClientDoc& d) { return d.RunActionNow(); }},
      {"box state change",
       [](CEveDrivData& d) {
         d.SelectBox(d.FindBoxAt({180, 20})->def.number, false);
       },
       [](CSigDeskClientDoc& d) { return d.ChangeBoxValid(); }},
      {"forced transition", [](CEveDrivData& d) { d.SelectLine(d.Lines().begin()->first); },
       [](CSigDeskClientDoc& d) { return d.ForceTransition(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stamp = 1;
    CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
    CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
    doc.rights = 0x103;
    ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
    doc.SelectDef(7);
    ASSERT_NE(doc.Current(), nullptr);
    ASSERT_TRUE(doc.Current()->IsRunning());
    c.select(*doc.Current());
    stamp = 2;  // saved and started again by another console
    wire_.codes.clear();
    prompts_.shown.clear();
    EXPECT_TRUE(c.op(doc)) << prompts_.Last();
    EXPECT_EQ(wire_.codes, (std::vector<std::uint32_t>{14, 16, 8})) << "read again, nothing else sent";
    EXPECT_EQ(prompts_.shown,
              (std::vector<std::string>{"nightlyは他ﾕｰｻﾞﾞにより変更されています\nﾃﾞｰﾀの更新を行います"}));
    EXPECT_EQ(doc.Current()->file_time(), 2u);
  }
}

TEST_F(LinkTest, TheFirstConnectWithoutAServerNamesThisComputer) {
  CCommuServ::SetServerName("");
  CCommuServ link(wire_.Link(), {"USER", "MYPC", "RIGHTS"}, &prompts_);
  wire_.answer = [](std::uint32_t, std::uint32_t, const std::string&) { return FakeWire::Reply(0, ""); };
  std::uint32_t rights = 0;
  ASSERT_TRUE(link.GetSecurityInfo(&rights));
  EXPECT_EQ(CCommuServ::GetServerName(), "MYPC");
}

TEST_F(LinkTest, TheLogThreadAsksForWhatIsNewAndTheKeepAliveForEachEdit) {
  std::int64_t now = 1000000;
  std::vector<std::uint32_t> asked;
  wire_.answer = [&](std::uint32_t code, std::uint32_t file_id, const std::string&) {
    if (code == 17) asked.push_back(file_id);
    return FakeWire::Reply(0, code == 17 ? "1;SVR;;;;;;;;start;go;c;\n" : "", 1);
  };
  std::vector<std::string> got, traced;
  Transport t = wire_.Link();
  t.trace = [&](const std::string& line) { traced.push_back(line); };
  LogPoll log(
      t, {"U", "PC", "R"}, [&](std::string t, std::uint32_t) { got.push_back(t); }, [&] { return now; });
  // Each poll's trace lines: the request taken, then what it asked (or
  // why it asked nothing) and the rows it got.
  const std::string kTaken = "LogThread GetMessage from MainThread";
  const std::string kTooSoon = "LogThread UpdLogFromServer nGetLogTime <= 10";
  auto asks = [&](int seconds) {
    return std::vector<std::string>{kTaken, "LogThread UpdLogFromServer nGetLogTime = " + std::to_string(seconds),
                                    "LogThread UpdLogFromServer nLogStep = 1"};
  };
  struct Step {
    std::int64_t advance;
    bool full;
    bool sends;
    std::uint32_t seconds;
    int too_soon_by;  // the seconds until a poll would ask
    std::vector<std::string> trace;
  } kSteps[] = {
      {0, false, true, 0, 0, asks(0)},              // the first poll: everything
      {4, false, false, 0, 7, {kTaken, kTooSoon}},  // within 10 s of the last fetch: nothing, for 7 s more
      {6, false, false, 0, 1, {kTaken, kTooSoon}},  // 10 s after it: still nothing
      {11, false, true, 21, 0, asks(21)},           // 21 s after it
      {-100, false, false, 0, 0, {kTaken}},         // the clock went back: starts again from now
      {30, false, true, 30, 0, asks(30)},
      {5, true, true, 0, 0, asks(0)},  // after a connect: everything
  };
  for (const Step& s : kSteps) {
    now += s.advance;
    const std::size_t before = asked.size();
    traced.clear();
    EXPECT_TRUE(log.PollNow(s.full));
    ASSERT_EQ(asked.size(), before + (s.sends ? 1 : 0)) << s.advance;
    EXPECT_EQ(log.too_soon_by(), s.too_soon_by) << s.advance;
    if (s.sends) {
      EXPECT_EQ(asked.back(), s.seconds) << s.advance;
    }
    EXPECT_EQ(traced, s.trace) << s.advance;
  }
  EXPECT_EQ(got.size(), 4u);

  KeepAlive keep(wire_.Link(), {"U", "PC", "R"});
  wire_.codes.clear();
  keep.SendNow({5, 9});
  EXPECT_EQ(wire_.codes, (std::vector<std::uint32_t>{5, 5}));
  EXPECT_EQ(wire_.file_ids.back(), 9u);
  // Not while another exchange is open; a failed one does not stop them.
  wire_.connect_error = 0x70000002;
  keep.SendNow({5});
  wire_.connect_error = 0;
  ASSERT_EQ(CCommuServ::GetConnectState(), kFailed);
  keep.SendNow({5});
  EXPECT_EQ(wire_.codes.size(), 3u);
}

// A connect asks the log thread for everything; when that request comes
// while another exchange is open, the poll is skipped but the request is
// not: the next poll still asks for every row.
TEST_F(LinkTest, AFullLogRequestTakenDuringAnotherExchangeStillAsksForEverything) {
  std::int64_t now = 1000000;
  std::vector<std::uint32_t> asked;
  LogPoll* poll = nullptr;
  bool nested_done = false;
  wire_.answer = [&](std::uint32_t code, std::uint32_t file_id, const std::string&) {
    if (code == 17) asked.push_back(file_id);
    else if (poll && !nested_done) {
      nested_done = true;  // the GUI link's exchange is open now
      EXPECT_EQ(CCommuServ::GetConnectState(), kConnected);
      EXPECT_TRUE(poll->PollNow(true));
    }
    return FakeWire::Reply(0, code == 17 ? "1;SVR;;;;;;;;start;go;c;\n" : "", 1);
  };
  LogPoll log(
      wire_.Link(), {"U", "PC", "R"}, [](std::string, std::uint32_t) {}, [&] { return now; });
  ASSERT_TRUE(log.PollNow(false));
  ASSERT_EQ(asked, (std::vector<std::uint32_t>{0}));
  now += 30;
  poll = &log;
  CCommuServ gui(wire_.Link(), {"USER", "MYPC", "RIGHTS"}, &prompts_);
  std::uint32_t rights = 0;
  ASSERT_TRUE(gui.GetSecurityInfo(&rights));
  ASSERT_TRUE(nested_done);
  EXPECT_EQ(asked.size(), 1u);  // nothing asked while the other exchange was open
  now += 30;
  ASSERT_TRUE(log.PollNow(false));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked.back(), 0u);  // everything, not the last 60 seconds
}

// A background exchange that fails tells its first failure after a
// success (or its start), not each turn's again while the server stays
// away; once it succeeds, the next failure is told again.
TEST_F(LinkTest, TheLogThreadAndTheKeepAliveTellTheFirstFailureOfEachOutage) {
  std::int64_t now = 1000000;
  wire_.answer = [](std::uint32_t code, std::uint32_t, const std::string&) {
    return FakeWire::Reply(0, code == 17 ? "1;SVR;;;;;;;;start;go;c;\n" : "", 1);
  };
  LogPoll log(
      wire_.Link(), {"U", "PC", "R"}, [](std::string, std::uint32_t) {}, [&] { return now; });
  KeepAlive keep(wire_.Link(), {"U", "PC", "R"});
  std::vector<std::uint32_t> log_told, keep_told;
  log.failures.told = [&](std::uint32_t code) { log_told.push_back(code); };
  keep.failures.told = [&](std::uint32_t code) { keep_told.push_back(code); };
  struct Turn {
    std::uint32_t connect_error;
    std::size_t told;  // failures told so far, by each
  } kTurns[] = {
      {0, 0}, {0x70000002, 1}, {0x70000002, 1}, {0x70000002, 1}, {0, 1}, {0x70000003, 2},
  };
  for (const Turn& t : kTurns) {
    SCOPED_TRACE(t.told);
    now += 30;
    wire_.connect_error = t.connect_error;
    EXPECT_EQ(log.PollNow(false), t.connect_error == 0);
    keep.SendNow({7});
    EXPECT_EQ(log_told.size(), t.told);
    EXPECT_EQ(keep_told.size(), t.told);
  }
  wire_.connect_error = 0;
  EXPECT_EQ(log_told, (std::vector<std::uint32_t>{0x70000002, 0x70000003}));
  EXPECT_EQ(keep_told, log_told);
}

// A list load fetches the texts on several connections at once, but on
// few enough that the server's limit per user (8) leaves room for the
// console's log and keep-alive threads and the user's other programs; and
// each definition is taken over as soon as its text is in, not after the
// last one.
TEST_F(LinkTest, AListLoadHoldsFewConnectionsAndTakesEachDefinitionOverAsItComes) {
  std::vector<std::string> names;
  names.reserve(30);
  for (int i = 0; i < 30; ++i) names.push_back("def" + std::to_string(100 + i));
  ListWire wire(names);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> added;
  bool first_before_last = false;
  // The texts wait until more connections are open than a load may hold,
  // or for a while: by then a load has opened all it would.
  const auto probe_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  wire.hold = [&](const std::string& name) {
    wire.WaitOpen(4, probe_end);
    if (name != names.back()) return;
    // The last text waits for the first definition to be taken over.
    std::unique_lock l(m);
    first_before_last = cv.wait_for(l, std::chrono::seconds(10), [&] { return !added.empty(); });
  };
  CCommuServ link(wire.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
  doc.listener.def_added = [&](std::uint32_t id) {
    std::lock_guard l(m);
    added.push_back(doc.Map().Find(id)->name());
    cv.notify_all();
  };
  ASSERT_TRUE(doc.LoadDefList(true)) << prompts_.Last();
  EXPECT_EQ(added, names) << "every definition, in the list's order";
  EXPECT_GE(wire.most_open(), 2) << "the texts come on several connections";
  EXPECT_LE(wire.most_open(), 4) << "at most half the connections the server serves one user";
  EXPECT_TRUE(first_before_last) << "the first definition waited for the last text";
  EXPECT_EQ(wire.open(), 0);
}

// Definitions listed whose files the server cannot find: after connecting
// each of the first three says so, the third with the summary message, and
// the later ones say nothing; a refresh names every one and never sums up.
TEST_F(LinkTest, MissingDefinitionFilesAreToldUntilTheThirdOnConnectingAndAlwaysOnARefresh) {
  const std::vector<std::string> names = {"a1", "a2", "a3", "a4", "a5", "ok"};
  ListWire wire(names);
  wire.missing = {"a1", "a2", "a3", "a4", "a5"};
  const std::string summary =
      "イベント定義用ディレクトリにイベント定義ファイルが存在しない可能性があります、イベント定義ファイルアクセスエラー"
      "を"
      "制限します";
  auto told = [](const std::string& n) { return n + "へのアクセスに失敗しました、削除されている可能性があります"; };
  struct Case {
    bool quiet;
    std::vector<std::string> shown;
  } cases[] = {
      {false, {told("a1"), told("a2"), told("a3"), summary}},
      {true, {told("a1"), told("a2"), told("a3"), told("a4"), told("a5")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quiet ? "refresh" : "connect");
    CCommuServ link(wire.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
    CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
    prompts_.shown.clear();
    prompts_.icons.clear();
    EXPECT_FALSE(doc.LoadDefList(c.quiet)) << "a definition that could not be read fails the load";
    EXPECT_EQ(prompts_.shown, c.shown);
    for (MessageKind k : prompts_.icons) EXPECT_EQ(k, MessageKind::Warning);
    ASSERT_EQ(doc.Map().All().size(), 1u) << "the readable one is there";
  }
}
// The progress window of a list load goes when an exchange fails, before
// the failure's message comes up; a refusal the server answers is shown
// while it stands and it goes when the load ends.
TEST_F(LinkTest, AFailedExchangeTakesTheProgressWindowAwayBeforeItsMessage) {
  struct Case {
    const char* what;
    std::uint32_t connect_error, status;
    std::vector<std::string> progress;
  } cases[] = {
      {"no server", 0x70000002u, 0, {"shown 0", "hidden after 0 messages"}},
      {"the server refuses", 0, 0x80000000u, {"shown 0", "hidden after 1 messages"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wire_.connect_error = c.connect_error;
    wire_.answer = [&](std::uint32_t, std::uint32_t, const std::string&) { return FakeWire::Reply(c.status, ""); };
    CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
    CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
    std::vector<std::string> progress;
    doc.listener.progress_shown = [&](std::size_t n) { progress.push_back("shown " + std::to_string(n)); };
    doc.listener.progress_step = [&](std::size_t n) { progress.push_back("step " + std::to_string(n)); };
    doc.listener.progress_hidden = [&] {
      progress.push_back("hidden after " + std::to_string(prompts_.shown.size()) + " messages");
    };
    prompts_.shown.clear();
    EXPECT_FALSE(doc.LoadDefList(false));
    EXPECT_EQ(prompts_.shown.size(), 1u);
    EXPECT_EQ(progress, c.progress);
  }
}

// A new definition keeps its temporary id until the server registers it;
// a registration taken back because the text could not be sent files it,
// and its tree item, under the temporary id again.
TEST_F(LinkTest, ARegistrationTakenBackFilesTheDefinitionUnderItsTemporaryIdAgain) {
  struct Case {
    const char* what;
    std::uint32_t text_status;  // the second reply to the sent text
    bool saved;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> renumbered;
  } cases[] = {
      {"registered", 0, true, {{kFirstTemporaryId, 42}}},
      {"the text refused", 0x80000002u, false, {{kFirstTemporaryId, 42}, {42, kFirstTemporaryId}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sends = 0;
    wire_.codes.clear();
    wire_.answer = [&](std::uint32_t code, std::uint32_t, const std::string&) {
      if (code == 1) return FakeWire::Reply(0, "", 42);
      if (code == 15 && ++sends == 2) {
        common::EvDefinitionRecord r{};
        return FakeWire::Reply(c.text_status, std::string(reinterpret_cast<const char*>(&r), sizeof r));
      }
      return FakeWire::Reply(0, "");
    };
    CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
    CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
    doc.rights = 0x103;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> renumbered;
    doc.listener.def_renumbered = [&](std::uint32_t from, std::uint32_t to) { renumbered.emplace_back(from, to); };
    CEveDrivData* d = doc.NewDef();
    ASSERT_EQ(d->id(), kFirstTemporaryId);
    ASSERT_TRUE(d->AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
    EXPECT_EQ(doc.SaveDef(*d), c.saved);
    EXPECT_EQ(renumbered, c.renumbered);
    const std::uint32_t filed = c.saved ? 42 : kFirstTemporaryId;
    EXPECT_EQ(d->id(), filed);
    EXPECT_EQ(doc.Map().Find(filed), d);
    EXPECT_EQ(doc.Map().All().size(), 1u);
    if (!c.saved) {
      EXPECT_EQ(d->State(), kNew);
      EXPECT_NE(std::find(wire_.codes.begin(), wire_.codes.end(), 7u), wire_.codes.end()) << "the registration deleted";
    }
    EXPECT_TRUE(doc.Map().ChangeId(*d, d->id())) << "the id it has already";
    EXPECT_EQ(doc.Map().Find(filed), d);
    EXPECT_EQ(doc.NewDef()->id(), kFirstTemporaryId + 1) << "a temporary id is never given twice";
  }
}

// A definition text that cannot be fetched for lack of a connection takes
// the progress window away before its message, and no step follows.
TEST_F(LinkTest, ALostConnectionWhileTextsComeInTakesTheProgressWindowAway) {
  wire_.answer = [&](std::uint32_t code, std::uint32_t, const std::string&) {
    if (code != 13) return FakeWire::Reply(0, "");
    wire_.connect_error = 0x70000002u;  // gone once the list is in
    return FakeWire::Reply(0, Records(2, 0));
  };
  CCommuServ link(wire_.Link(), {"USER", "PC", "RIGHTS"}, &prompts_);
  CSigDeskClientDoc doc(link, prompts_, {}, {"USER", "PC", "RIGHTS"});
  std::vector<std::string> progress;
  doc.listener.progress_shown = [&](std::size_t n) { progress.push_back("shown " + std::to_string(n)); };
  doc.listener.progress_step = [&](std::size_t n) { progress.push_back("step " + std::to_string(n)); };
  doc.listener.progress_hidden = [&] {
    progress.push_back("hidden after " + std::to_string(prompts_.shown.size()) + " messages");
  };
  prompts_.shown.clear();
  EXPECT_FALSE(doc.LoadDefList(false));
  EXPECT_EQ(prompts_.shown.size(), 2u);
  EXPECT_EQ(progress, (std::vector<std::string>{"shown 0", "shown 2", "hidden after 0 messages"}));
}

TEST(LogRowTest, ResultLogLinesBecomeRows) {
  struct Case {
    std::string line;
    bool shown;
    int image;
    std::uint32_t def;
    int box;
    std::string target, action, comment;
  } kCases[] = {
      {"1700000000;ACT;0;12;1;a;tavoadmin;b;c;nightly;cmd ran;done;", true, 2, 12, 1, "nightly", "cmd ran", "done"},
      {"1700000000;EVT;3;12;0;a;u;b;c;nightly;timer;;", true, 1, 12, 0, "nightly", "timer", ""},
      {"1700000000;SVR;;;;;;;;server;started;", true, 0, 0, -1, "server", "started", ""},
      {"1700000000;XYZ;0;1;1;;;;;t;a;c;", false, 0, 0, 0, "", "", ""},
  };
  for (const Case& c : kCases) {
    LogRow r;
    ASSERT_EQ(ParseLogRow(c.line, &r), c.shown) << c.line;
    if (!c.shown) continue;
    EXPECT_EQ(r.image, c.image);
    EXPECT_EQ(r.definition, c.def);
    EXPECT_EQ(r.box, c.box);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.comment, c.comment) << c.line;
  }
  EXPECT_EQ(ParseLogText("1;SVR;;;;;;;;s;a;c;\n2;ACT;0;1;2;;;;;t;a;c;\n3;SVR;;;;;;;;s;a;c;\n", 2).size(), 2u);
}

TEST(LogRowTest, TheFilterKeepsWhatItsBitsAskFor) {
  LogRow mine;
  mine.image = 2;
  mine.user = "me";
  mine.end_value = 5;
  mine.time = 2000;
  LogRow other = mine;
  other.user = "you";
  LogRow server;
  server.time = 1000;
  struct Case {
    LogFilter f;
    bool mine, other, server;
  } kCases[] = {
      {{0, 0, 0, 0, "me"}, true, false, true},           {{16, 0, 0, 0, "me"}, true, true, true},
      {{1 | 2, 1, 9, 0, "me"}, true, false, true},        // in the range, shown
      {{1, 1, 9, 0, "me"}, false, false, true},           // in the range, hidden
      {{1 | 16, 6, 9, 0, "me"}, true, true, true},        // outside the hidden range
      {{8 | 16, 0, 0, 3000, "me"}, false, false, false},  // the date holds for the server's lines too
      {{8 | 16, 0, 0, 2000, "me"}, true, true, false},    // from that second on
      {{8, 0, 0, 0, "me"}, true, false, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Passes(mine, c.f), c.mine) << c.f.bits;
    EXPECT_EQ(Passes(other, c.f), c.other) << c.f.bits;
    EXPECT_EQ(Passes(server, c.f), c.server) << c.f.bits;
  }
}

// Without other users' rows, a box row shows only when its user is this
// console's user, also when that name is empty: a console that does not
// know its user shows nobody else's rows.
TEST(LogRowTest, TheUserFilterHoldsForAnEmptyOwnName) {
  LogRow named;
  named.image = 1;
  named.user = "ops";
  LogRow unnamed = named;
  unnamed.user.clear();
  LogRow server;
  struct Case {
    std::uint32_t bits;
    bool named, unnamed, server;
  } kCases[] = {
      {0, false, true, true},
      {16, true, true, true},
  };
  for (const Case& c : kCases) {
    const LogFilter f{c.bits, 0, 0, 0, ""};
    EXPECT_EQ(Passes(named, f), c.named) << c.bits;
    EXPECT_EQ(Passes(unnamed, f), c.unnamed) << c.bits;
    EXPECT_EQ(Passes(server, f), c.server) << c.bits;
  }
}

TEST(ConsoleSettingsTest, TheCommandLineNamesOnlyTheServer) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string server;
  } cases[] = {
      {{}, true, ""},
      {{"-server", "abc"}, true, "ABC"},
      {{"/SERVER", "abcdefghijklmnopqrst"}, true, "ABCDEFGHIJKLMNO"},
      {{"-Server", "one", "/server", "two"}, true, "TWO"},
      // A double-byte character across the fifteenth byte is left out whole.
      {{"-server", "abcdefghijklmn\x83\x41"}, true, "ABCDEFGHIJKLMN"},
      {{"/SERVER"}, false, ""},
      {{"x"}, false, ""},
      {{"/Q"}, false, ""},
      {{"-server", "abc", "extra"}, false, ""},
  };
  for (const Case& c : cases) {
    std::string server = "unset";
    EXPECT_EQ(ParseArguments(c.args, &server), c.ok) << testing::PrintToString(c.args);
    if (c.ok) {
      EXPECT_EQ(server, c.server) << testing::PrintToString(c.args);
    }
  }
}

TEST(ConsoleSettingsTest, TheServerListAndDefaultsReadBack) {
  tvtest::TempDir dir;
  const std::string file = dir.path() + "/tvevconsole.ini";
  ConsoleSettings none;
  ASSERT_TRUE(none.Load(file));
  EXPECT_EQ(none.application, "イベントドリブン");
  EXPECT_EQ(none.log_interval_ms, 20000u);
  EXPECT_EQ(none.keep_alive_ms, 30000u);
  EXPECT_TRUE(none.servers.empty());
  ConsoleSettings s;
  s.AddServer("ALPHA");
  s.AddServer("BE;TA");
  s.AddServer("ALPHA");
  s.disp_name = 0;
  s.SaveAtExit(file, "ALPHA");
  ConsoleSettings back;
  ASSERT_TRUE(back.Load(file));
  EXPECT_EQ(back.servers, (std::vector<std::string>{"ALPHA", "BE;TA"}));
  EXPECT_EQ(back.before_server, "ALPHA");
  EXPECT_EQ(back.disp_name, 0u);
}

// The environment dialog's save writes the interval only while the log is
// updated, the date only with the date filter and the exit values only
// with their filter; numbers of Env unsigned, of Window signed.
TEST(ConsoleSettingsTest, TheEnvironmentsSaveWritesTheKeysItsSwitchesAskFor) {
  struct Case {
    std::uint32_t update_log, filter;
    std::vector<std::string> written, left;
  } cases[] = {
      {1,
       0,
       {"UpdateLog=1", "LogRowMax=100", "UpdLogInterval=20000", "LogFilter=0"},
       {"LogFilterDate", "LogFilRetVal1"}},
      {0, 0, {"UpdateLog=0", "LogFilter=0"}, {"UpdLogInterval", "LogFilterDate", "LogFilRetVal1"}},
      {0, 8, {"LogFilter=8", "LogFilterDate=1798200000"}, {"UpdLogInterval", "LogFilRetVal1"}},
      {1,
       9,
       {"LogFilter=9", "LogFilterDate=1798200000", "LogFilRetVal1=0", "LogFilRetVal2=4294967295", "LogFilRetValHex=1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.update_log << "/" << c.filter);
    tvtest::TempDir dir;
    const std::string file = dir.path() + "/tvevconsole.ini";
    ConsoleSettings s;
    s.update_log = c.update_log;
    s.log_filter = c.filter;
    s.log_filter_date = 1798200000;
    s.log_high = 0xFFFFFFFFu;
    s.log_hex = 1;
    ASSERT_TRUE(s.SaveEnv(file));
    std::ifstream in(file);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& key : c.written) EXPECT_NE(saved.find(key + "\r\n"), std::string::npos) << key;
    for (const std::string& key : c.left) EXPECT_EQ(saved.find(key), std::string::npos) << key;
  }
  tvtest::TempDir dir;
  const std::string file = dir.path() + "/tvevconsole.ini";
  ConsoleSettings s;
  s.window[0] = -8;
  s.window[1] = -8;
  s.SaveAtExit(file, "");
  std::ifstream in(file);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("WndLeft=-8\r\n"), std::string::npos);
  EXPECT_EQ(saved.find("BeforeServer"), std::string::npos) << "written only when a server was connected";
  EXPECT_NE(saved.find("ServerListLen=0\r\n"), std::string::npos);
}

TEST(ConsoleSettingsTest, TheStoredListLengthAndFilterDateAreTakenAsTheyStand) {
  tvtest::TempDir dir;
  const std::string file = dir.path() + "/tvevconsole.ini";
  struct Case {
    const char* len;
    std::vector<std::string> servers;
  } cases[] = {
      // A length beyond the file (a hand edit, a torn write) reads what is
      // there, never a buffer of that size.
      {"4294967295", {"ALPHA", "BETA"}},
      {"-1", {"ALPHA", "BETA"}},
      {"2000000000", {"ALPHA", "BETA"}},
      // A shorter length cuts the list where it says.
      {"6", {"ALPHA"}},
      {"0", {}},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(file, std::ios::trunc);
      out << "[Env]\nServerListLen=" << c.len << "\nServerList=ALPHA;BETA;\n";
    }
    ConsoleSettings s;
    ASSERT_TRUE(s.Load(file)) << c.len;
    EXPECT_EQ(s.servers, c.servers) << c.len;
  }
  // A date the file holds is that date, 0 (1970-01-01 00:00) too; only a
  // missing key means the time the console starts.
  {
    std::ofstream out(file, std::ios::trunc);
    out << "[Env]\nLogFilter=8\nLogFilterDate=0\n";
  }
  ConsoleSettings zero;
  ASSERT_TRUE(zero.Load(file));
  EXPECT_EQ(zero.log_filter_date, 0);
  {
    std::ofstream out(file, std::ios::trunc);
    out << "[Env]\nLogFilter=8\n";
  }
  const std::int64_t before = std::int64_t(std::time(nullptr));
  ConsoleSettings missing;
  ASSERT_TRUE(missing.Load(file));
  EXPECT_GE(missing.log_filter_date, before);
}

}  // namespace
}  // namespace evconsole
