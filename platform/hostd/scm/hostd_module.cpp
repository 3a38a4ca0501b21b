/*
 * Registers one handler for each client op code, which passes the frame to the manager with a
 * per-session state built from the authenticated peer.
 */
#include "platform/hostd/scm/hostd_module.h"

#include "platform/error/error.h"
#include "platform/service/scm_wire.h"

namespace hostd::scm {

void AddScmHandlers(Server* server, ServiceManager* manager) {
  for (WORD op = platform::scm_wire::kFirstClientOp; op <= platform::scm_wire::kLastClientOp; ++op) {
    server->Handle(op, [manager](Session& session, const Frame& request) -> DWORD {
      auto state = session.State<ClientSession>("scm", [&] {
        const auto& peer = session.peer();
        return std::make_shared<ClientSession>(manager,
                                               MakeCaller(peer.uid, peer.gid, peer.user, session.groups(), true, 0));
      });
      std::string reply;
      DWORD status = manager->Handle(*state, request, &reply);
      // An empty reply with this status marks a request to be answered as malformed; with reply
      // data it goes out as an ordinary answer.
      if (status == platform::ERROR_INVALID_DATA && reply.empty()) {
        return session.Malformed(request);
      }
      session.Reply(request.op, status, reply);
      return 0;
    });
  }
}

}  // namespace hostd::scm
