// tvcallbell: eight two-tone rings and a pause, repeated until the process
// is stopped.
#include "commands/common/command.h"
#include "libs/tvtone/tone.h"

int main() {
  tvcmd::InstallFaultHandler();
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      tvtone::Beep(1864, 50);
      tvtone::Pause(2);
      tvtone::Beep(2960, 50);
      tvtone::Pause(i == 7 ? 2000 : 2);
    }
  }
}
