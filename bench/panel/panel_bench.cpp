// The business menu's frame opening a menu file of 99 items, each with its
// own icon image, and a wallpaper bitmap of 1024 x 768, then painting the
// whole view once (offscreen): the time from the open to the painted
// picture, as the median and the worst of the runs.
//
//   panel_bench [runs, default 20]
//
// Goal: at most 100 ms.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include "gui/tvpanelgui/testing/panel_fixtures.h"
#include "gui/tvpanelgui/ui/panel_window.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/text/text.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qargc = 1;
  char name[] = "panel_bench";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  char t[] = "/tmp/panel_bench_XXXXXX";
  const std::string dir = std::string(::mkdtemp(t)) + "/";
  panel::testing::WriteFile(
      dir + "TAVOPANEL.INI",
      "[ENV_max_mini]\r\nButtonNum_MAX=99\r\n[Option]\r\nOnline=0\r\n[ENV]\r\nBottonSize_tate=80\r\n"
      "BottonSize_yoko=80\r\nBottonStance_tate=8\r\nBottonStance_yoko=8\r\n");
  panel::testing::WriteFile(dir + "wall.bmp", panel::testing::Bitmap24(1024, 768));
  std::vector<menufile::MenuItem> items;
  for (int i = 0; i < 99; ++i) {
    menufile::MenuItem m;
    m.caption = platform::Cp932FromUtf8("業務 " + std::to_string(i + 1));
    m.program = "/bin/true";
    m.image = panel::testing::IconImage4(i % 16);
    items.push_back(m);
  }
  const std::string menu = dir + "bench.tpn";
  panel::testing::WriteFile(menu, panel::testing::MenuText("Ver5.00", items, dir + "wall.bmp"));

  platform::gui::testing::RecordingEffects effects;
  panel::PanelStart s;
  s.settings = panel::LoadSettings(dir);
  s.user = "bench";
  s.computer = "HOST1";
  panel::PanelWindow w(std::move(s), effects);
  w.resize(1024, 768);
  w.show();
  w.Start();
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    QElapsedTimer timer;
    timer.start();
    if (!w.OpenMenuPath(menu) || w.menu().count() != 99 || !w.hasWallpaper()) {
      std::fprintf(stderr, "the menu did not open\n");
      return 1;
    }
    QImage picture(w.view()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    w.view()->viewport()->render(&picture);
    ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "open and paint, 99 items with icons and a 1024x768 wallpaper: median %.1f ms, worst %.1f ms (%d runs; goal 100 "
      "ms)\n",
      ms[ms.size() / 2], ms.back(), runs);
  return ms[ms.size() / 2] <= 100.0 ? 0 : 2;
}
