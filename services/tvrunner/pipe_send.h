// One message to a message pipe with the engine's retries, shared by the
// control-pipe sender and the status-notice sender: open, message read
// mode, one write and (for status notices) the answer, each failure counted
// as busy or other and retried after a wait that doubles up to its maximum
// and from there is spread at random by up to 500 ms either way.
#pragma once

#include <functional>
#include <string>

#include "platform/base/types.h"
#include "platform/pipe/pipe.h"

namespace runner {

// What follows a successful write.
enum class AfterWrite {
  kDone,         // the message is delivered
  kFailed,       // a failed step: counted and reported like a failed write
  kWrongAnswer,  // the peer answered something else: counted as other, sent again
};

struct PipeSendHooks {
  // Open errors that count as busy (no retry report); the others count as
  // other failures and are reported with the "(Open)" step.
  std::function<bool(platform::DWORD error)> busy_on_open;
  // A retry report: the step ("(Open)", "(Mode変更)", "(Write)", ...), the
  // handle (0 for a failed open) and the error.
  std::function<void(const char* step, platform::DWORD handle, platform::DWORD error)> report;
  // After the write, on the open connection; empty: the write ends the send.
  // A failure names its step and error.
  std::function<AfterWrite(platform::NamedPipe* pipe, const char** step, platform::DWORD* error)> after_write;
};

// Limits and waits come from the engine's settings: RetryCountOfJobStatusSend
// busy failures, RetryCountMaxOfJobStatusSend other failures, waits from
// RetryIntervalMinOfJobStatusSend to RetryIntervalMaxOfJobStatusSend.
// 0 once delivered; else the last error seen when a limit was reached.
//
// `held`, when given, carries a connection kept from an earlier message: an
// open one is the first attempt's connection (no open, its read mode set
// already), and after a delivered message it holds the connection that
// carried it. A failed attempt closes its connection, the held one too, and
// the message goes again on a new connection as the retries say; a held
// connection whose write sent nothing (its peer closed it meanwhile) is
// replaced by a new one at once, not counted as a failure.
platform::DWORD SendPipeMessage(const std::string& pipe_name, const void* data, platform::DWORD size,
                                const PipeSendHooks& hooks, platform::NamedPipe* held = nullptr);

}  // namespace runner
