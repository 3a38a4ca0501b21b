// The allocator and helpers every box module may call, the same in the
// server library and in the module host.
#include <poll.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/common/evdef/em_scramble.h"
#include "services/tvevserver/module_api.h"

extern "C" {

// The reverse of the console's scrambling of secret values (tvboxcommon's
// EM_encode), for the modules that compare them.
__attribute__((visibility("default"))) std::int32_t EM_decode(const char* scrambled, char* out) {
  return evdef::UnscrambleText(scrambled, out);
}

__attribute__((visibility("default"))) void* EMLIB_malloc(size_t size) { return std::calloc(1, size ? size : 1); }

__attribute__((visibility("default"))) std::int32_t EMWaitStop(const ALLINFO* box, std::int32_t timeout_ms) {
  if (box == nullptr || box->stop_event < 0) return 1;
  pollfd p{box->stop_event, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 ? 1 : 0;
}

__attribute__((visibility("default"))) std::int32_t EMStopSignalled(const ALLINFO* box) { return EMWaitStop(box, 0); }

__attribute__((visibility("default"))) std::int32_t EMAddResult(ALLINFO* box, const char* text) {
  if (box == nullptr || box->detail == nullptr || text == nullptr) return 1;
  for (auto& slot : box->detail->result) {
    if (slot != nullptr) continue;
    std::size_t n = std::strlen(text);
    char* block = static_cast<char*>(EMLIB_malloc(n + 1));
    if (block == nullptr) return 1;
    std::memcpy(block, text, n + 1);
    slot = block;
    box->detail->result_count++;
    return 0;
  }
  return 1;
}

}  // extern "C"
