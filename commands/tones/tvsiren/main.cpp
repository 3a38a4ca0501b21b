// tvsiren: a falling and a rising sweep, repeated until the process is
// stopped.
#include "commands/common/command.h"
#include "libs/tvtone/tone.h"

int main() {
  tvcmd::InstallFaultHandler();
  for (;;) {
    for (unsigned hz = 1800; hz >= 1040; hz -= 40) tvtone::Beep(hz, 10);
    for (unsigned hz = 1000; hz <= 1760; hz += 40) tvtone::Beep(hz, 10);
  }
}
