// tvplansvc: the schedule service (see service.h for the command line).
#include "platform/service/dispatcher.h"
#include "services/tvplansvc/host/service.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the waiting thread takes them.
  platform::TakeConsoleSignals();
  return tvss::PlanServiceMain(argc, argv);
}
