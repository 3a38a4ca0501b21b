// Helpers shared by the server-side box modules of this folder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "evserver/module_api.h"

namespace tvevbox {

inline std::string Slot(const ALLINFO* box, int i) {
  const char* p = box->detail->param[i];
  return p ? p : "";
}

// A non-negative number of a slot (decimal, or hexadecimal after "h"/"0x").
inline unsigned long SlotNumber(const ALLINFO* box, int i, unsigned long def) {
  std::string v = Slot(box, i);
  if (v.empty()) return def;
  int base = 10;
  const char* p = v.c_str();
  if (v[0] == 'h' || v[0] == 'H') {
    base = 16;
    ++p;
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    p += 2;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(p, &end, base);
  return end == p ? def : n;
}

inline void Trace(const char* tag, const std::string& text) {
  std::string line = std::string("[") + tag + "]:" + text + "\r\n";
  logout(line.c_str());
}

// Waits on the stop event, poll_ms at a time, until ready() holds; false
// when stopped.
template <typename F>
bool WaitUntil(const ALLINFO* box, int poll_ms, F ready) {
  for (;;) {
    if (ready()) return true;
    if (EMWaitStop(box, poll_ms)) return false;
  }
}

}  // namespace tvevbox
