// The speaker of the signal-tone programs: a blocking tone of a frequency
// and duration, played through the first ALSA playback device when the
// ALSA library and a device are there; otherwise the tone's time passes in
// silence, after one trace line on standard error that says so.
#pragma once

#include <cstdint>

namespace tvtone {

void Beep(std::uint32_t hz, std::uint32_t ms);
void Pause(std::uint32_t ms);

}  // namespace tvtone
