// What the business menu says on the operation service's client pipe and
// what the answers mean, without the pipe: the hello, the job submission
// made from an item, the initial-menu and user requests, the settings
// stored at exit, and the outcome of every reply for the frame. The pipe
// itself (clientpipe::Session) runs on the window's worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/tvpanelgui/core/panel_settings.h"
#include "libs/common/clientpipe/session.h"
#include "libs/common/menufile/menu_file.h"
#include "libs/common/records/client_menu.h"
#include "libs/common/records/client_pipe.h"

namespace panel {

using DWORD = std::uint32_t;

inline constexpr char kPanelVersion[] = "07.10";
// The client kind: five letters whose second is not "L" (that one is the
// job monitor's).
inline constexpr char kPanelTag[] = "TPANL";
inline constexpr DWORD kComUserInf = 19, kRspUserInf = 275;
inline constexpr DWORD kComTpnETbl = 21, kRspTpnETbl = 277;
// Result codes of a refused submission.
inline constexpr std::int32_t kQueueMissing = -65023, kQueueFull = -65022, kQueueClosed = -65021,
                              kQueueNoRight = -65011, kLinkFailure = -65020;

clientpipe::Hello PanelHello(const std::string& home_server, const std::string& user, const std::string& computer);

// Rights from the hello's permission word: 1 edit, 2 run only, 9 none.
int PermissionLevel(DWORD word);

// Where an item's program runs: submitted to the service, or started here.
enum class RunPlace { kSubmit, kLocal };
// The target is the item's queue or, without one, this computer; a target
// other than this computer (compared without regard to case) is submitted,
// this computer too when the item watches its job.
RunPlace PlaceOf(const menufile::MenuItem& item, const std::string& computer);

// The submission request of an item.
common::TVLK_START_BODY StartBodyOf(const menufile::MenuItem& item, const std::string& computer);
// The output mode word: 0 not kept; kept: 1 overwrite, 2 append, 3 and 4
// the same into the item's own output file.
DWORD OutputModeOf(const menufile::MenuItem& item);

// The program and its arguments for a start on this machine: the
// parameters split at blanks, double quotes grouping (no shell).
struct LocalCommand {
  std::string program;
  std::vector<std::string> args;
};
LocalCommand LocalCommandOf(const menufile::MenuItem& item);

// Request 21's settings block (its bytes 4 to 43) and back.
void PutMenuSettings(const PanelEnv& env, const Placement& place, unsigned char* block40);
void GetMenuSettings(const unsigned char* block40, PanelEnv* env, Placement* place);

// The session's state as far as the replies need it.
struct ClientState {
  DWORD last_request = 0;  // 1, 2, 17, 18, 19 or 21
  int level = -1;          // -1 until the hello is answered
  bool own_user = true;    // request 17 asks for the session's own user
  bool started = false;    // the start-up sequence has finished
  std::string initial_menu;
  std::vector<std::string> users;  // names of the user records (reply 275)
};

// Outcomes of a reply for the frame.
enum Outcome {
  kNothing = -1,
  kHelloAnswered = 0,
  kInitialMenuArrived = 1,
  kUsersDone = 3,
  kUserMenu = 5,
  kUserNoMenu = 6,
  kSettingsStored = 8,
  kNoInitialMenu = 9,
  kSubmitDone = 21,
  kRegistered = 22,
  kRegisterFailed = 23,
};

struct [[nodiscard]] ReplyResult {
  int outcome = kNothing;
  int message = 0;               // message to show (55 to 59, 17, 402), 0 none
  bool link_lost = false;        // the service ended the session or refused with -65020
  bool send_menu_query = false;  // request 17 for the own user follows
  bool accepted = false;         // submission accepted
  DWORD job_no = 0;
  std::string path;  // initial menu (273)
  bool has_settings = false;
  // The service keeps no settings for the user (a new user): the menu
  // takes the defaults of [ENV_INT], as the settings dialog's 既定値 does.
  bool no_settings = false;
  PanelEnv env;
  Placement place;
};

// One reply. A 273 in own-user mode sets state.initial_menu.
ReplyResult HandleClientReply(ClientState& state, const clientpipe::Reply& reply);

}  // namespace panel
