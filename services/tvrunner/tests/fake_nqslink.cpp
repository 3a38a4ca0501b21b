// A scriptable stand-in for the batch-queue linkage library, for faults the
// real batch system cannot show on demand: a job that ends while its
// submission is still being answered, a delete that fails, a finish call
// that comes at the test's moment. It offers the eight functions of the
// linkage and, for the test, FakeNqs* controls.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/TAVO/tavo.h"
#include "services/tvnqslink/tvnqslink.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Fake {
  std::mutex mu;
  TvNqsFinishFn finish = nullptr;
  std::uint32_t open_result = 0;
  std::uint32_t qsub_result = 0;
  std::uint32_t qdel_result = 0;
  bool finish_in_qsub = false;
  std::uint32_t finish_in_qsub_code = 0;
  int qsub_calls = 0, qdel_calls = 0;
  std::string last_user, last_queue, last_request_id, last_command;
};

Fake& F() {
  static Fake* f = new Fake;
  return *f;
}

}  // namespace

FAKE_EXPORT std::uint32_t TavoNqsOpen(TvNqsFinishFn finish) {
  std::lock_guard<std::mutex> lock(F().mu);
  F().finish = finish;
  return F().open_result;
}

FAKE_EXPORT std::uint32_t TavoNqsQsub(std::uint32_t, std::uint32_t job_no, const void* record) {
  TvNqsFinishFn finish;
  std::uint32_t code;
  {
    std::lock_guard<std::mutex> lock(F().mu);
    const auto* t = static_cast<const THROWINFOEX*>(record);
    F().last_user.assign(t->szUserName, ::strnlen(t->szUserName, sizeof t->szUserName));
    F().last_queue.assign(t->szQueueName, ::strnlen(t->szQueueName, sizeof t->szQueueName));
    F().last_command.assign(t->szCommand, ::strnlen(t->szCommand, sizeof t->szCommand));
    ++F().qsub_calls;
    if (F().qsub_result != 0) return F().qsub_result;
    finish = F().finish_in_qsub ? F().finish : nullptr;
    code = F().finish_in_qsub_code;
  }
  // The job ends before its submission has been answered.
  if (finish) finish(job_no, code);
  return 0;
}

FAKE_EXPORT std::uint32_t TavoNqsQstat(std::uint32_t, std::uint32_t, TV_NQS_JOB_STATUS*) { return 0; }

FAKE_EXPORT std::uint32_t TavoNqsQdel(std::uint32_t, std::uint32_t, const char* request_id, const char* user_name) {
  std::lock_guard<std::mutex> lock(F().mu);
  ++F().qdel_calls;
  F().last_request_id = request_id ? request_id : "";
  F().last_user = user_name ? user_name : "";
  return F().qdel_result;
}

FAKE_EXPORT std::uint32_t TavoGetNqsStatus(std::uint32_t, std::uint32_t, const char*, TV_NQS_JOB_STATUS* status) {
  if (status) std::memset(status, 0, sizeof *status);
  return 0;
}

FAKE_EXPORT std::uint32_t TavoGetNqsQueStatus(std::uint32_t, const char*, std::uint32_t* a, std::uint32_t* b) {
  if (a) *a = 1;
  if (b) *b = 0;
  return 0;
}

FAKE_EXPORT void TavoNqsClose() {
  std::lock_guard<std::mutex> lock(F().mu);
  F().finish = nullptr;
}

FAKE_EXPORT std::uint32_t TavoNqsMain(int, char**) { return 0; }

// ---- controls for the test ----

FAKE_EXPORT void FakeNqsScript(std::uint32_t qsub_result, std::uint32_t qdel_result, bool finish_in_qsub,
                               std::uint32_t finish_code) {
  std::lock_guard<std::mutex> lock(F().mu);
  F().qsub_result = qsub_result;
  F().qdel_result = qdel_result;
  F().finish_in_qsub = finish_in_qsub;
  F().finish_in_qsub_code = finish_code;
}

FAKE_EXPORT void FakeNqsOpenResult(std::uint32_t result) {
  std::lock_guard<std::mutex> lock(F().mu);
  F().open_result = result;
}

// Calls the engine's finish callback now, as the batch system's end would.
FAKE_EXPORT bool FakeNqsFinish(std::uint32_t job_no, std::uint32_t code) {
  TvNqsFinishFn finish;
  {
    std::lock_guard<std::mutex> lock(F().mu);
    finish = F().finish;
  }
  if (!finish) return false;
  finish(job_no, code);
  return true;
}

FAKE_EXPORT int FakeNqsCalls(const char* which) {
  std::lock_guard<std::mutex> lock(F().mu);
  return std::strcmp(which, "qsub") == 0 ? F().qsub_calls : F().qdel_calls;
}

// The last user name, queue address, request identifier or command seen.
FAKE_EXPORT void FakeNqsLast(const char* which, char* out, std::size_t size) {
  std::lock_guard<std::mutex> lock(F().mu);
  const std::string& v = std::strcmp(which, "user") == 0    ? F().last_user
                         : std::strcmp(which, "queue") == 0 ? F().last_queue
                         : std::strcmp(which, "id") == 0    ? F().last_request_id
                                                            : F().last_command;
  std::snprintf(out, size, "%s", v.c_str());
}
