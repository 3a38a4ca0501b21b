// tvnetstatus: the job monitor's alternative job-net viewer ([Env]
// TvjexeName=TVNETSTATUS.EXE), the job net's state as one row.
#include "gui/tvnetwatch/viewer_window.h"

int main(int argc, char** argv) { return netviewer::RunViewer(netviewer::Kind::kStatus, argc, argv); }
