// tvchime: three short tones and a long one, then ends.
#include "commands/common/command.h"
#include "libs/tvtone/tone.h"

int main() {
  tvcmd::InstallFaultHandler();
  for (int i = 0; i < 3; ++i) {
    tvtone::Beep(440, 300);
    tvtone::Pause(700);
  }
  tvtone::Beep(880, 2000);
  return 0;
}
