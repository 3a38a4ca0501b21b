// Event manager console speed, in one run (offscreen):
//
//   evconsole_bench [rounds]   (default 20)
//
//   1. opening and drawing a definition of 128 boxes: its text read into
//      the definition (box types known by the real plug-ins), the diagram
//      scene built with the plug-ins' icons and the diagram view painted
//      (goal: at most 150 ms);
//   2. the tree of 1,000 definitions over the socket: the document's list
//      load (request 13, then each definition's text, request 16, one
//      connection each) and the tree filled and sorted (goal: at most
//      500 ms), against a stand-in that answers from memory; and the
//      tree of as many definitions as the event manager server registers
//      (256) from the server itself (in this process, on a port of its
//      own, its definitions folder on disk, every user allowed), beside
//      the stand-in's figure for the same number.
// Each figure is the median of the rounds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "gui/tvevconsole/core/document.h"
#include "gui/tvevconsole/core/plugin_host.h"
#include "gui/tvevconsole/ui/def_tree_view.h"
#include "gui/tvevconsole/ui/diagram_view.h"
#include "gui/tvevconsole/ui/icon_cache.h"
#include "libs/common/records/event_manager.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "platform/base/machine.h"
#include "services/tvevserver/server.h"
#include "tests/support/machine_root.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every message on standard error, answered with its default button, as
// Enter would in the window.
struct Quiet : evconsole::Prompts {
  evconsole::Answer ShowMessage(const platform::gui::NumberedMessage& message) override {
    std::fprintf(stderr, "message: %s\n", message.text.c_str());
    return message.default_button;
  }
};

std::string DefinitionText(int boxes) {
  evdef::EventDefinition d;
  for (int i = 0; i < boxes; ++i) {
    evdef::DefBox b;
    b.kind = i % 2 == 0 ? evdef::kEventBox : evdef::kActionBox;
    b.type = 2;
    b.number = i;
    b.x = evconsole::kCell * (i % evconsole::kColumns) + 20;
    b.y = evconsole::kCell * (i / evconsole::kColumns) + 20;
    b.name = "box" + std::to_string(i);
    b.properties = {"/bin/true", "", "/", "1000", "0", "0", "1", "1"};
    d.boxes.push_back(b);
  }
  for (int i = 0; i + 1 < boxes; i += 2) {
    evdef::DefLine l;
    l.number = boxes + i;
    l.from = i;
    l.to = i + 1;
    l.text_on = 1;
    l.item = 1;
    l.op = 1;
    l.compare = "0";
    d.lines.push_back(l);
  }
  std::string text;
  evdef::BuildSaveText(d, &text);
  return text;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A server answering the list and the definition texts from memory.
class ListServer {
 public:
  explicit ListServer(int count) : text_(DefinitionText(4)) {
    for (int i = 0; i < count; ++i) {
      common::EvDefinitionRecord r{};
      std::snprintf(r.FileName, sizeof r.FileName, "definition%04d", i);
      r.FileID = std::uint32_t(i + 1);
      r.FileTime = 1;
      std::strcpy(r.EditUserName, "BENCH");
      list_.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    tvevsocket::TavoEvtSockListenPort(&listener_, 0);
    port_ = tvevsocket::TavoEvtSockPort(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ListServer() {
    stop_ = true;
    thread_.join();
    tvevsocket::TavoEvtSockClose(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Each connection on a thread of its own, as the event manager serves them.
  void Serve() {
    std::vector<std::thread> open;
    while (!stop_) {
      tvevsocket::Handle c = 0;
      if (tvevsocket::TavoEvtSockAccept(listener_, &c) != 0 || c == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      open.emplace_back([this, c] { Answer(c); });
    }
    for (std::thread& t : open) t.join();
  }
  void Answer(tvevsocket::Handle c) {
    {
      std::string in;
      char buf[4096];
      std::uint32_t need = 0;
      while (in.size() < 4 || in.size() < 4 + need) {
        std::uint32_t n = 0;
        if (tvevsocket::TavoEvtSockRecv(c, buf, sizeof buf, &n) != 0 || n == 0) break;
        in.append(buf, n);
        if (in.size() >= 4) std::memcpy(&need, in.data(), 4);
      }
      common::SdsvcMsgHeader h{};
      if (in.size() >= 4 + sizeof h) std::memcpy(&h, in.data() + 4, sizeof h);
      std::string payload = h.Code == 13 ? list_ : h.Code == 16 ? text_ + std::string(1, '\0') : std::string();
      common::SdsvcMsgHeader r{};
      r.Code = h.Code + 100;
      r.Length = std::uint32_t(payload.size());
      std::string out(4, '\0');
      const std::uint32_t n = std::uint32_t(sizeof r + payload.size());
      std::memcpy(out.data(), &n, 4);
      out.append(reinterpret_cast<const char*>(&r), sizeof r);
      out += payload;
      tvevsocket::TavoEvtSockSend(c, out.data(), std::uint32_t(out.size()));
      tvevsocket::TavoEvtSockClose(c);
    }
  }
  std::string text_, list_;
  tvevsocket::Handle listener_ = 0;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

evconsole::Transport PortTransport(std::uint16_t port) {
  evconsole::Transport t;
  t.connect = [port](const std::string& s, std::uint32_t* c) {
    return tvevsocket::TavoEvtSockConnectPort(c, s.c_str(), port);
  };
  t.send = [](std::uint32_t c, const void* d, std::uint32_t n) { return tvevsocket::TavoEvtSockSend(c, d, n); };
  t.recv = [](std::uint32_t c, void* d, std::uint32_t n, std::uint32_t* got) {
    return tvevsocket::TavoEvtSockRecv(c, d, n, got);
  };
  t.close = [](std::uint32_t c) { tvevsocket::TavoEvtSockClose(c); };
  return t;
}

// The median of the rounds of a list load into a fresh document and tree.
double TreeLoad(const evconsole::Transport& t, evconsole::Prompts& prompts, int rounds, std::size_t expect) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    evconsole::CCommuServ link(t, {"BENCH", "BENCHPC", "BENCHPC"}, &prompts);
    evconsole::CSigDeskClientDoc doc(link, prompts, {}, {"BENCH", "BENCHPC", "BENCHPC"});
    evconsole::CEDrivTreeView tree(doc);
    doc.listener.def_added = [&](std::uint32_t id) { tree.AddDef(id); };
    const auto t0 = Clock::now();
    const bool ok = doc.LoadDefList(false);
    tree.Sort();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok || doc.Map().All().size() != expect)
      std::fprintf(stderr, "loaded %zu definitions\n", doc.Map().All().size());
  }
  return Median(ms);
}

// The build's program folder (the server's libraries).
std::string BinDir(const char* argv0) {
  std::string p = argv0;
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  tvevsocket::TavoEvtSockInit();
  Quiet prompts;

  // 1. Open and draw 128 boxes, with the console's real plug-ins: their
  // box types known when the text is read, their icons from the cache the
  // console keeps (filled once, as at its start).
  evconsole::CDLLProc host(prompts);
  host.SetModuleDir(BinDir(argv[0]) + "/");
  if (!host.Start()) {
    std::fprintf(stderr, "the plug-ins did not load\n");
    return 1;
  }
  evconsole::CMapIconRes icons;
  auto icon_of = [&](const evconsole::CBoxItemProp& b) {
    QIcon icon;
    if (const evconsole::CBoxDllAddr* p = host.FindBoxDll(b.def.kind, b.def.type))
      icons.Get(host.ModuleDir() + p->file, b.def.icon, &icon);
    return icon;
  };
  evconsole::EditHooks hooks;
  hooks.known_type = [&](int kind, int type) { return host.FindBoxDll(kind, type) != nullptr; };
  hooks.learn_extra = [&](evconsole::CBoxItemProp& b) { host.LearnExtraData(&b); };
  const std::string text = DefinitionText(128);
  bool show_names = true;
  std::vector<double> draw;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    evconsole::CEveDrivData def(prompts, hooks);
    def.InitDefinition(&text, "", "");
    evconsole::DiagramScene scene(icon_of, &show_names);
    scene.SetDefinition(&def);
    evconsole::CEveDrivView view(&scene, {});
    view.resize(1240, 840);
    QImage image(1240, 840, QImage::Format_ARGB32);
    QPainter p(&image);
    view.render(&p);
    p.end();
    draw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (def.Boxes().size() != 128) std::fprintf(stderr, "read %zu boxes\n", def.Boxes().size());
    scene.SetDefinition(nullptr);
  }
  std::printf("open and draw 128 boxes: %.1f ms (goal 150 ms)\n", Median(draw));

  // 2. The tree over the socket, from the event manager server (which
  // registers at most 256 definitions): its machine root and folder in a
  // temporary place.
  constexpr int kServerMost = 256;
  {
    tvtest::TempDir tmp;
    const std::string& root = tmp.path();
    const std::string dir = root + "/install/";
    platform::MakeDirs(root + "/root/run");
    platform::MakeDirs(dir);
    ::setenv("TAVO_MACHINE_ROOT", (root + "/root").c_str(), 1);
    std::ofstream(dir + "tvevsvc.ini")
        << "[FILEID]\nFILEID=1\n[LOADMODULE]\nE0299=libtvevtimer.so\nA0299=libtvevcmd.so\n";
    for (const char* lib : {"libtvevserver.so", "tvevmodhost", "libtvevtimer.so", "libtvevcmd.so"})
      ::symlink((BinDir(argv[0]) + "/" + lib).c_str(), (dir + lib).c_str());
    evsrv::Server server;
    server.SetRightsCheck([](const std::string&, std::uint32_t, bool* ok) {
      *ok = true;
      return 0u;
    });
    if (server.Open(dir, -2) != 0 || !server.WaitStarted(10000)) {
      std::fprintf(stderr, "the event manager server did not start\n");
      return 1;
    }
    const evconsole::Transport t = PortTransport(server.Port());
    evconsole::CCommuServ::SetServerName("127.0.0.1");
    {
      // The definitions registered and stored as a console stores them.
      evconsole::CCommuServ link(t, {"BENCH", "BENCHPC", "BENCHPC"}, &prompts);
      evconsole::CSigDeskClientDoc doc(link, prompts, {}, {"BENCH", "BENCHPC", "BENCHPC"});
      doc.rights = 0x557;
      const std::string four = DefinitionText(4);
      for (int i = 0; i < kServerMost; ++i) {
        evconsole::CEveDrivData* d = doc.NewDef();
        char name[32];
        std::snprintf(name, sizeof name, "definition%04d", i);
        doc.Rename(name);
        d->ReloadText(four);
        if (!doc.SaveDef(*d) || !link.EditEnd(*d)) {
          std::fprintf(stderr, "definition %d not stored\n", i);
          return 1;
        }
      }
    }
    std::printf("tree of %d definitions over the socket, from the event manager server: %.1f ms\n", kServerMost,
                TreeLoad(t, prompts, std::max(1, rounds / 4), kServerMost));
    server.Close();
  }

  {
    ListServer few(kServerMost);
    std::printf("  the same from a stand-in answering from memory: %.1f ms\n",
                TreeLoad(PortTransport(few.port()), prompts, std::max(1, rounds / 4), kServerMost));
  }
  ListServer server(1000);
  const std::uint16_t port = server.port();
  const evconsole::Transport t = PortTransport(port);
  std::printf("tree of 1000 definitions over the socket, from the stand-in: %.1f ms (goal 500 ms)\n",
              TreeLoad(t, prompts, std::max(1, rounds / 4), 1000));
  // Apart: the list request alone and the tree filled from it, and one
  // bare connection of the socket library (its credential frame), which
  // the texts' 1,000 connections repeat.
  {
    evconsole::CCommuServ link(t, {"BENCH", "BENCHPC", "BENCHPC"}, &prompts);
    evconsole::CSigDeskClientDoc doc(link, prompts, {}, {"BENCH", "BENCHPC", "BENCHPC"});
    evconsole::CEDrivTreeView tree(doc);
    const auto t0 = Clock::now();
    std::vector<evconsole::DefSummary> list;
    link.EnumDefs(&list);
    for (const evconsole::DefSummary& s : list) {
      auto d = std::make_unique<evconsole::CEveDrivData>(prompts, evconsole::EditHooks{});
      d->SetName(s.name);
      d->SetServerInfo(s.id, int(s.state), s.file_time, s.user, s.machine);
      tree.AddDef(doc.Map().Add(std::move(d), true)->id());
    }
    tree.Sort();
    std::printf("  of which the list and the tree alone: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const auto c0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
      std::uint32_t c = 0;
      if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port) == 0) tvevsocket::TavoEvtSockClose(c);
    }
    std::printf("  one connection of the socket library: %.2f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / 50);
  }
  return 0;
}
