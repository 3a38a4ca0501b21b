// One call of a server-side box module as the event manager server makes
// it: the module loaded into a module host (tvevmodhost), the call on a
// thread of its own, the module's trace lines collected. For the tests of
// the box modules.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/tvevserver/module_host.h"
#include "services/tvevserver/module_wire.h"
#include "tests/support/machine_root.h"

namespace evtest {

using evsrv::ModuleHost;

// One EvtWait (or, for an action box, ActionExec) of a module, on a
// thread of its own, with the module's trace lines collected.
class BoxCall {
 public:
  explicit BoxCall(std::vector<std::string> params, int poll_ms = 20, int item_type = ITEMTYPE_EVENT)
      : params_(std::move(params)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    box_.detail = &detail_;
    box_.item_type = item_type;
    box_.stop_event = -1;
    detail_.poll_ms = poll_ms;
    for (std::size_t i = 0; i < params_.size(); ++i) detail_.param[i] = params_[i].c_str();
  }
  ~BoxCall() {
    Stop();
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
  }
  // The definition's owner, for the modules that act for it.
  void SetOwner(std::string user) {
    owner_ = std::move(user);
    detail_.owner_user = owner_.c_str();
  }
  // The account the module host runs as ("" for this process's own), as
  // the server runs a box for its definition's owner.
  void RunAs(std::string account) { account_ = std::move(account); }
  // A result slot already filled when the call begins.
  void FillSlot(int i, std::string text) {
    filled_.push_back(std::move(text));
    detail_.result[i] = filled_.back().data();
  }
  std::string Start(const std::string& bin, const std::string& module) {
    const bool action = box_.item_type == ITEMTYPE_ACTION;
    std::string why = host_.Start(bin + "/tvevmodhost", bin + "/lib" + module + ".so",
                                  action ? "ActionExec" : "EvtWait", true, account_);
    if (!why.empty()) return why;
    thread_ = std::thread([this, action] {
      ModuleHost::CallOptions o;
      o.kind = action ? evsrv::wire::kCallActionExec : evsrv::wire::kCallEvtWait;
      o.stop_fd = stop_;
      o.trace = [this](const std::string& t) {
        std::lock_guard l(m_);
        traces_ += t;
        cv_.notify_all();
      };
      ModuleHost::Result r;
      ModuleHost::Outcome out = host_.Call(box_, o, &r);
      std::lock_guard l(m_);
      outcome_ = out;
      result_ = r;
      done_ = true;
      cv_.notify_all();
    });
    return "";
  }
  bool WaitTrace(const std::string& what, int ms = 10000) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(tvtest::TimeLimitMs(ms)),
                        [&] { return traces_.find(what) != std::string::npos; });
  }
  // The call's end within ms.
  bool WaitDone(int ms = 10000) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(tvtest::TimeLimitMs(ms)), [&] { return done_; });
  }
  bool Done() {
    std::lock_guard l(m_);
    return done_;
  }
  void Stop() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  const ModuleHost::Result& result() const { return result_; }
  ModuleHost::Outcome outcome() const { return outcome_; }
  pid_t pid() const { return host_.pid(); }
  std::string traces() {
    std::lock_guard l(m_);
    return traces_;
  }

 private:
  std::vector<std::string> params_;
  std::string owner_;
  std::string account_;
  std::vector<std::string> filled_;
  ALLINFO box_{};
  ITEMDETAIL detail_{};
  int stop_ = -1;
  ModuleHost host_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string traces_;
  bool done_ = false;
  ModuleHost::Outcome outcome_ = ModuleHost::Outcome::kLost;
  ModuleHost::Result result_;
};

// One MoveConditionCheck of a module for the result at index of a box
// whose result slots hold results, against a line with the given
// property strings (slot 2 the operator, slot 3 the value).
struct ConditionCall {
  std::uint32_t code = 0;
  std::string traces;
  std::string error;
};
inline ConditionCall CheckCondition(const std::string& bin, const std::string& module,
                                    std::vector<std::string> box_params, std::vector<std::string> results,
                                    std::vector<std::string> line_params, std::uint32_t index) {
  ConditionCall out;
  ALLINFO box{}, line{};
  ITEMDETAIL bd{}, ld{};
  box.detail = &bd;
  box.item_type = ITEMTYPE_EVENT;
  box.stop_event = -1;
  line.detail = &ld;
  line.item_type = ITEMTYPE_LINE;
  line.stop_event = -1;
  for (std::size_t i = 0; i < box_params.size(); ++i) bd.param[i] = box_params[i].c_str();
  for (std::size_t i = 0; i < results.size(); ++i) bd.result[i] = results[i].data();
  bd.result_count = std::uint32_t(results.size());
  for (std::size_t i = 0; i < line_params.size(); ++i) ld.param[i] = line_params[i].c_str();
  ModuleHost host;
  out.error = host.Start(bin + "/tvevmodhost", bin + "/lib" + module + ".so", "MoveConditionCheck", true);
  if (!out.error.empty()) return out;
  ModuleHost::CallOptions o;
  o.kind = evsrv::wire::kCallCondition;
  o.line = &line;
  o.index = index;
  o.trace = [&](const std::string& t) { out.traces += t; };
  ModuleHost::Result r;
  if (host.Call(box, o, &r) != ModuleHost::Outcome::kReturned) out.error = "the module host was lost";
  out.code = r.code;
  return out;
}

}  // namespace evtest
