// The console's client of the event manager protocol: one request per
// connection (connect, send, read the whole reply, close), the definition
// operations that check a definition's state before they send and update it
// after the server agreed, and the texts of every server and transport
// failure. The document, the keep-alive thread and the log thread each own
// one link; the server name and the connection state are shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/prompts.h"
#include "libs/common/records/event_manager.h"

namespace evconsole {

class CDefLink;
class CEveDrivData;

// Who sends: the logged-on user, this computer, and the job operation
// server whose rights store decides ("SERVER_NAME" of the suite INI).
struct Identity {
  std::string user;
  std::string computer;
  std::string rights_server;
};

// The socket library's functions (bound by name in the console; tests may
// connect to their own port).
struct Transport {
  std::function<std::uint32_t(const std::string& server, std::uint32_t* connection)> connect;
  std::function<std::uint32_t(std::uint32_t, const void*, std::uint32_t)> send;
  std::function<std::uint32_t(std::uint32_t, void*, std::uint32_t, std::uint32_t*)> recv;
  std::function<void(std::uint32_t)> close;
  // The console's trace log, for what went wrong while a reply came in.
  std::function<void(const std::string& line)> trace;
};

// One definition of the server's list (a 332-byte definition record).
struct DefSummary {
  std::string name;
  std::uint32_t id = 0;
  std::uint32_t state = 0;
  std::uint32_t file_time = 0;
  std::string user;
  std::string machine;
};
std::vector<DefSummary> DecodeSummaries(const std::string& payload);

inline constexpr std::uint32_t kNoMemoryCode = 0x1000;
inline constexpr std::uint32_t kNotRegistered = 0x80000033;
inline constexpr std::uint32_t kEditedByOther = 0x80000036;
// A reply longer than this is refused before anything is allocated.
inline constexpr std::uint32_t kMaxReply = common::kEvMaxMessage;

enum ConnectState : int { kIdle = 1, kConnected = 2, kFailed = 3 };

// Connections a list load holds at once. The event manager serves one
// user at most 8 connections at a time; the keep-alive and log threads,
// the window's own requests and the user's other programs need theirs
// too.
inline constexpr int kListConnections = 4;

// Where a link's network work runs: inline (without a runner), or off the
// calling thread while that thread waits (the window's link: its thread
// keeps painting and takes no input meanwhile). post hands a function
// back to the waiting thread, which runs each before run returns.
struct IoRunner {
  std::function<void(const std::function<void()>& work)> run;
  std::function<void(std::function<void()>)> post;
};

class CCommuServ {
 public:
  // prompts null: a silent link (the worker threads').
  CCommuServ(Transport transport, Identity identity, Prompts* prompts);

  static void SetServerName(const std::string& name);
  static std::string GetServerName();
  static int GetConnectState();
  static void ResetShared();  // tests: idle, no server
  void SetIoRunner(IoRunner io) { io_ = std::move(io); }
  // Heard on the calling thread after an exchange whose connection, send
  // or reply failed, before its message: the owner's progress window goes.
  std::function<void()> exchange_failed;

  struct Reply {
    std::uint32_t code = 0, file_id = 0, result = 0;
    std::string payload;
  };
  // One exchange: 0, a transport code, or kNoMemoryCode. The reply's status
  // is in reply->result. server empty: the shared server.
  std::uint32_t Transact(std::uint32_t code, std::uint32_t file_id, std::uint32_t result_field,
                         const std::string& payload, Reply* reply, const std::string& server = "");

  // ---- requests; true only when the request succeeded (messages shown) ----
  bool GetSecurityInfo(std::uint32_t* rights, const std::string& server = "");
  bool EnumDefs(std::vector<DefSummary>* out, const std::string& server = "");
  bool GetDefState(const CDefLink& def, DefSummary* out, bool* gone);
  // Kind 0: a definition's own text, 1: a box's extra-data file. quiet
  // keeps "not found" silent; *code gets the failure code.
  bool FetchFile(const std::string& name, int kind, std::string* text, const std::string& server = "",
                 bool quiet = false, std::uint32_t* code = nullptr);
  bool SendFile(const std::string& name, int kind, const std::string& text, std::uint32_t* file_time);
  // The extra-data files of the boxes whose plug-in keeps data beside the
  // definition: sent after its text, fetched after it was read (from
  // server, or the shared one). A file that fails is skipped after its
  // message.
  void SaveOtherData(const CEveDrivData& def);
  void LoadOtherData(CEveDrivData& def, const std::string& server = "");
  // Registers a new definition: request 1, the id filed through refile,
  // then its text. A later failure deletes the registration again.
  bool RegisterDef(CEveDrivData& def, const std::function<bool(std::uint32_t new_id)>& refile);
  bool SaveDef(CEveDrivData& def);
  bool RenameDef(const CDefLink& def);
  bool RunDef(CDefLink& def, int mode, bool* gone);
  bool StopDef(CDefLink& def, bool* gone);
  bool EditStart(CDefLink& def, bool* gone);
  bool EditEnd(CDefLink& def);
  bool DeleteDef(std::uint32_t id);
  // Silent; 0, a transport code or the server's status.
  std::uint32_t EditNotify(std::uint32_t id);
  bool GetBoxStatus(const CDefLink& def, std::vector<common::EvBoxStateRecord>* out, bool* gone);
  bool ForceTransition(CDefLink& def, int line);
  bool RunActionNow(CDefLink& def, int box);
  bool ChangeBoxValid(CDefLink& def, int box);
  // Silent; 0, a transport code or the server's status.
  std::uint32_t GetLog(std::uint32_t seconds, std::string* text, std::uint32_t* rows);
  bool GetServInfoList(std::uint32_t code, std::string* text);

  // The texts of many definitions at once, each on a connection of its
  // own, parallel at a time (silent: the caller reports failures). code[i]
  // is 0 or the failure of names[i].
  // done, when given, hears the number fetched so far on the calling
  // thread, for a progress display. ready, when given, hears each i on the
  // calling thread, in order, once (*texts)[i] and (*codes)[i] are final
  // and while the later ones are still being fetched.
  void FetchTexts(const std::vector<std::string>& names, std::vector<std::string>* texts,
                  std::vector<std::uint32_t>* codes, int parallel = kListConnections,
                  const std::function<void(std::size_t done)>& done = nullptr,
                  const std::function<void(std::size_t i)>& ready = nullptr);

  // ---- failure texts ----
  void ShowServerError(std::uint32_t code);
  void ShowServerErrorName(std::uint32_t code, const std::string& name, bool quiet);
  void ShowOpErrorText(std::uint32_t code, std::uint32_t request);
  void ShowCommError(std::uint32_t code);
  static std::string ServerErrorText(std::uint32_t code, MessageKind* icon);
  static std::string CommErrorText(std::uint32_t code);

 private:
  // The network work, where the runner runs it.
  void RunIo(const std::function<void()>& work) {
    if (io_.run) io_.run(work);
    else work();
  }
  std::uint32_t Exchange(std::uint32_t* connection, const std::string& request, Reply* reply,
                         const std::string& server);
  std::uint32_t ReadReply(std::uint32_t connection, Reply* reply);
  std::string BuildRequest(std::uint32_t code, std::uint32_t file_id, std::uint32_t result_field,
                           const std::string& payload) const;
  // A request about a definition: transport failures and the server's
  // status shown; gone set for "not registered".
  bool Simple(std::uint32_t code, std::uint32_t file_id, std::uint32_t result_field, const std::string& payload,
              Reply* reply, bool* gone);
  // An operator request on a running definition (9, 10): transport
  // failures and the server's refusals shown with their texts.
  bool Operate(std::uint32_t code, const CDefLink& def, const std::string& payload);
  void Show(const std::string& text, MessageKind icon) {
    if (prompts_) prompts_->Show(text, icon, Buttons::Ok);
  }

  Transport transport_;
  IoRunner io_;
  Identity identity_;
  Prompts* prompts_;
};

std::string FileRecord(const std::string& name, int kind);
std::string RunRecord(const std::string& name, int mode);

}  // namespace evconsole
