// tvalarm: groups of six two-tone beeps without a pause between the groups,
// repeated until the process is stopped.
#include "commands/common/command.h"
#include "libs/tvtone/tone.h"

int main() {
  tvcmd::InstallFaultHandler();
  for (;;) {
    for (int i = 0; i < 6; ++i) {
      tvtone::Beep(2330, 50);
      tvtone::Pause(2);
      tvtone::Beep(3700, 50);
      tvtone::Pause(2);
    }
  }
}
