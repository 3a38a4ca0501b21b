// The suite's event-log message texts: one text per event id the suite's
// programs report, with %1 .. %n for the entry's insertion strings, and the
// call that registers them in the machine's message catalogue for the
// suite's event sources, so that every entry reads as text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace tvevmsg {

struct EventText {
  platform::DWORD id;
  std::string text;  // CP932
};

// Every id the suite reports, each once.
const std::vector<EventText>& Texts();
// The text of one id; nullptr when the suite has none.
const std::string* TextOf(platform::DWORD id);
// The event sources the suite's programs write under.
const std::vector<std::string>& Sources();

// Registers the sources in the "Application" log and writes the texts that
// are missing or differ. Needs an administrator (the registry's writers).
// 0 or the first registry error.
platform::DWORD Register();

}  // namespace tvevmsg
