// TavoLogon and TavoLogoff: a connection that stays open between calls of
// one thread.
#include <cstring>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "platform/text/text.h"

using namespace tavo;

extern "C" {

// A logon sends a LOGON header and body over a newly entered session, checks the reply and stores
// its session id and security word on that session, which stays entered for later calls. A logoff
// finds the session by server, user, address and id, sends LOGOFF with the id and leaves it. The
// error in e makes each later step of an exchange be skipped once one has failed.
TAVO_DWORD TavoLogon(const char* server, const char* user, const char* program, const char* version,
                     const char* address, TAVO_DWORD timeout_flag, TAVO_DWORD* session_id) {
  return Guarded([&]() -> DWORD {
    // Checked before any connection is made; from here on a failed logon leaves 0 in the caller's
    // id.
    if (!MemoryAccessible(session_id, sizeof *session_id, true)) return 0x60000000;
    *session_id = 0;
    DWORD fresh = 0;  // never reuse: a logon always makes a new connection
    Session* s = EnterSession(server, user, program, version, address, &fresh);
    if (s == nullptr) return 0x60000002;
    DWORD e = SendBareHeader(*s, common::tvapi::LOGON, sizeof(common::TvapiLogonRequest), common::kTvapiModeDll);
    if (e == 0) {
      // Must come before the body is filled: its texts are copied from the session's fields, not
      // from the arguments.
      SetSessionLogonFields(s, user, program, version, address);
      common::TvapiLogonRequest body{};
      platform::CopyCut(body.Server, sizeof body.Server, s->own_server);
      platform::CopyCut(body.User, sizeof body.User, s->user);
      platform::CopyCut(body.Computer, sizeof body.Computer, s->computer);
      platform::CopyCut(body.Program, sizeof body.Program, s->program);
      platform::CopyCut(body.Version, sizeof body.Version, s->version);
      body.TimeoutFlag = timeout_flag;
      e = SendData(*s, &body, sizeof body);
    }
    common::TvapiLogonReply reply{};
    DWORD announced = 0;
    if (e == 0) e = ReceiveResponseHeader(*s, &announced);
    if (e == 0) {
      // A reply may be longer than the known struct: with 8 bytes more announced, those 8 are read
      // and dropped, or they would be taken for the start of the next response on this connection.
      if (announced < sizeof reply || announced > 4096) {
        e = 0x60000002;
      } else {
        e = ReceiveData(*s, &reply, sizeof reply);
        if (e == 0) e = DiscardData(*s, announced - sizeof reply);
      }
    }
    // A well-formed reply without the use right still fails the logon, so SetSessionLogon is
    // reached only by an accepted one.
    if (e == 0 && (reply.SecurityWord & common::kRightUse) == 0) e = 0x60000004;
    if (e != 0) {
      LeaveSession(s);
      return e;
    }
    SetSessionLogon(s, reply.SessionId, reply.SecurityWord);
    DebugLog("logged on to %s as %s, session %u", s->target.c_str(), s->user.c_str(), reply.SessionId);
    *session_id = reply.SessionId;
    return 0;
  });
}

TAVO_DWORD TavoLogoff(const char* server, const char* user, const char* program, const char* version,
                      const char* address, TAVO_DWORD session_id) {
  (void)program;
  (void)version;
  return Guarded([&]() -> DWORD {
    Session* s = FindLogonSession(server, user, address, session_id);
    if (s == nullptr) return 0x60000002;
    DWORD e = SendBareHeader(*s, common::tvapi::LOGOFF, 4, common::kTvapiModeDll);
    if (e == 0) e = SendData(*s, &session_id, 4);
    if (e == 0) {
      DWORD announced = 0;
      e = ReceiveResponseHeader(*s, &announced);
    }
    // Left after a failed exchange too; e only tells the caller how it went.
    LeaveSession(s);
    return e;
  });
}

}  // extern "C"
