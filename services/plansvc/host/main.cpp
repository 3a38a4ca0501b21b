// tvplansvc: the schedule service (see service.h for the command line).
#include "services/plansvc/host/service.h"

int main(int argc, char** argv) { return tvss::PlanServiceMain(argc, argv); }
