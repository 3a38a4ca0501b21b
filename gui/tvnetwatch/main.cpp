// tvnetwatch: the job-net viewer the job monitor starts by default.
#include "gui/tvnetwatch/viewer_window.h"

int main(int argc, char** argv) { return netviewer::RunViewer(netviewer::Kind::kWatch, argc, argv); }
