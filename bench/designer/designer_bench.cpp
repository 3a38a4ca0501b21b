// The designer's speed: a job net of 256 boxes (a chain in each row, every
// tenth box a branch) saved once, then opened through the load driver and
// drawn whole through the view; and a move of 50 selected boxes by one
// column followed by its undo.
//
//   designer_bench [rounds, default 20]
//
// Goals: opening and drawing at most 150 ms; the move with its undo at
// most 20 ms.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QUndoStack>

#include "gui/tvdesigner/core/jobnet_document.h"
#include "gui/tvdesigner/core/jobnet_files.h"
#include "gui/tvdesigner/ui/view/diagram_view.h"

namespace {

using namespace designer;

struct QuietHost : FileDriverHost {
  void Message(int n) override { std::fprintf(stderr, "message %d\n", n); }
  bool Ask(int) override { return true; }
  void Status(int) override {}
  bool ChooseOpenPath(int, std::string*) override { return false; }
  bool ChooseSavePath(int, const std::string&, const std::string&, std::string*) override { return false; }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  char tmpl[] = "/tmp/designer-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string path = std::string(tmpl) + "/net256.jnt";
  QuietHost host;
  FileOptions files;
  {
    JobNetDocument doc({});
    for (int i = 0; i < 256; ++i) {
      jobnet::BoxRecord r;
      r.name = "job" + std::to_string(i);
      r.exec = "/opt/jobs/step" + std::to_string(i) + ".sh";
      r.outFlags = jobnet::kOutOverwrite;
      doc.CreateBox({i / 16, i % 16 * 2}, std::move(r));
    }
    for (int i = 0; i < 256; ++i) {
      if (i % 16 != 15) doc.AddLink(doc.SlotAt({i / 16, i % 16 * 2}), doc.SlotAt({i / 16, (i % 16 + 1) * 2}));
    }
    std::string p = path;
    if (SaveJobNetFile(doc, host, &p, kSaveJobNet, files) != 1) return 1;
  }
  std::vector<double> open, move;
  for (int round = 0; round < rounds; ++round) {
    JobNetDocument doc({});
    DiagramLayout layout;
    DrawOptions options;
    DiagramView view(doc, layout, options);
    view.resize(1280, 900);
    view.show();  // the offscreen platform paints a shown widget for real
    QImage canvas(layout.Extent(), QImage::Format_RGB32);
    QElapsedTimer t;
    t.start();
    std::string p = path;
    if (LoadJobNetFile(doc, host, &p, 0, files) != 1) return 1;
    canvas.fill(Qt::white);
    {
      QPainter painter(&canvas);
      PaintNet(painter, doc.model(), view.layout(), view.options());
    }
    view.viewport()->repaint();
    open.push_back(t.nsecsElapsed() / 1e6);

    std::vector<int> fifty;
    fifty.reserve(50);
    for (int i = 0; i < 50; ++i) fifty.push_back(doc.SlotAt({i / 16, i % 16 * 2}));
    doc.SelectSlots(fifty);
    t.restart();
    int r = doc.MoveSelection(4, 1, kPlaceQuestions);
    doc.undoStack().undo();
    move.push_back(t.nsecsElapsed() / 1e6);
    if (r != 0 || doc.model().boxCount() != 256) {
      std::fprintf(stderr, "move refused (%d) or the net changed\n", r);
      return 1;
    }
  }
  std::filesystem::remove_all(tmpl);
  std::printf("open and draw 256 boxes: median %.2f ms, worst %.2f ms (goal 150 ms)\n", Median(open),
              *std::max_element(open.begin(), open.end()));
  std::printf("move 50 boxes and undo:  median %.2f ms, worst %.2f ms (goal 20 ms)\n", Median(move),
              *std::max_element(move.begin(), move.end()));
  return 0;
}
