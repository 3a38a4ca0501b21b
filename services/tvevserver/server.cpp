// Start, settings, stop and the four report channels of the server.
#include "services/tvevserver/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libs/tvauditlog/tvauditlog.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "platform/base/admin_file.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvevserver/files.h"

namespace evsrv {

void Signal::Set() {
  std::lock_guard l(m_);
  set_ = true;
  cv_.notify_all();
}
void Signal::Reset() {
  std::lock_guard l(m_);
  set_ = false;
}
bool Signal::IsSet() {
  std::lock_guard l(m_);
  return set_;
}
bool Signal::Wait(int timeout_ms) {
  std::unique_lock l(m_);
  if (timeout_ms < 0) {
    cv_.wait(l, [&] { return set_; });
    return true;
  }
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return set_; });
}

Server::Server() = default;

Server::~Server() { Close(); }

std::string Server::Ini(const char* section, const char* key, const char* def) {
  std::lock_guard l(ini_m_);
  char buf[1024];
  platform::GetPrivateProfileString(section, key, def, buf, sizeof buf, ini_path_.c_str());
  return buf;
}

namespace {

// A decimal value within [lo, hi], else def.
int Bounded(const std::string& v, int def, long lo, long hi) {
  if (v.empty() || v == "NONEENTRY") return def;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < lo || n > hi) return def;
  return int(n);
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

// A folder setting of the settings file is CP932; the folder is looked up
// and used under the name the system gives it. "" for no setting, and for a
// name without a faithful form in the system's set (never opened as another).
std::string SystemFolder(const std::string& setting) {
  if (setting.empty() || setting == "NONEENTRY") return "";
  std::string local;
  if (platform::ToSystemPath(ShareToLocal(setting), &local) != 0) return "";
  return local;
}

// A notice's WAVE file as the trace shows it (a setting's text, under the
// terminal rule), said so when the system has no name for it: such a file
// is never played.
std::string NoticeFileShown(const NoticeSetting& s) {
  std::string shown = platform::TerminalSafe(s.wave);
  std::string system;
  if (s.kind == 9 && !s.wave.empty() && !platform::Cp932ToSystem(s.wave, &system))
    shown += " (ファイル名の文字コードを変換できないため、鳴らしません)";
  return shown;
}

}  // namespace

std::string Server::DefinitionPath(std::uint32_t id) const {
  char name[32];
  std::snprintf(name, sizeof name, "%08x.tvev", id);
  return def_dir_ + name;
}

void Server::ReadSettings() {
  Settings s;
  std::string v = Ini("TRACE", "TRACE");
  s.trace = v != "NONEENTRY" && std::strtol(v.c_str(), nullptr, 10) != 0;
  {
    std::lock_guard l(ini_m_);
    s.trace_num = int(platform::GetPrivateProfileInt("TRACE", "NUM", 1, ini_path_.c_str()) & 0xFFFF);
  }
  settings_.trace = s.trace;
  settings_.trace_num = s.trace_num;
  v = Ini("WAITCOUNT", "EVTFLAG");
  s.evtflag = v != "NONEENTRY" && std::strtol(v.c_str(), nullptr, 10) != 0;
  v = Ini("WAITCOUNT", "ACTFLAG");
  s.actflag = v == "NONEENTRY" || std::strtol(v.c_str(), nullptr, 10) != 0;
  // Folders may be named by a share of this machine.
  std::string logp = SystemFolder(Ini("LOGPATH", "DATALOG"));
  log_dir_ = IsDir(logp) ? WithSlash(logp) : install_;
  std::string outp = SystemFolder(Ini("OUTPATH", "OUTLOG"));
  // Definitions live in a folder of their own, never beside the settings
  // file and the libraries.
  if (IsDir(outp) && WithSlash(outp) != install_) {
    def_dir_ = WithSlash(outp);
  } else {
    def_dir_ = install_ + "EVDEF/";
    ::mkdir(def_dir_.c_str(), 0700);
  }
  s.next_id = std::uint32_t(Bounded(Ini("FILEID", "FILEID"), 0, 1, 999999999));
  s.maxlog = Bounded(Ini("MAXLOG", "MAXLOG"), 256, 1, 256);
  s.keepline = Bounded(Ini("LOGKEEPLINE", "LOGKEEPLINE"), 1000, 1, 50000);
  v = Ini("Global", "Version", "7.0");
  s.version = v.substr(0, 7);
  s.edit_timeout_s = Bounded(Ini("EDITLOCK", "TIMEOUT"), 300, 1, 86400);
  s.data_def_bytes = std::uint64_t(Bounded(Ini("OTHERDATA", "MAXDEFSIZE"), 64, 1, 16384)) << 20;
  s.data_user_bytes = std::uint64_t(Bounded(Ini("OTHERDATA", "MAXUSERSIZE"), 256, 1, 65536)) << 20;
  s.evt_sound = ParseNotice(Ini("NOTICE", "EVTSOUND"));
  s.act_sound = ParseNotice(Ini("NOTICE", "ACTSOUND"));
  s.err_sound = ParseNotice(Ini("NOTICE", "ERRSOUND"));
  settings_ = s;
}

// The suite's products on this machine, by their keys' CurrentVersion.
void Server::TraceInstalledProducts() {
  platform::RegKey vendor;
  platform::DWORD e = vendor.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik", platform::KEY_READ);
  if (e != 0) {
    Trace("[InstallInformation]:製品キーを開けません。(%u)\r\n", unsigned(e));
    return;
  }
  for (platform::DWORD i = 0;; ++i) {
    std::string name;
    e = vendor.EnumKey(i, &name);
    if (e == platform::ERROR_NO_MORE_ITEMS) break;
    if (e != 0) {
      Trace("[InstallInformation]:製品キーを列挙できません。(%u)\r\n", unsigned(e));
      break;
    }
    platform::RegKey product;
    std::string version;
    e = product.Open(vendor, name, platform::KEY_READ);
    if (e == 0) e = product.GetString("CurrentVersion", &version);
    if (e != 0) {
      Trace("[InstallInformation]:%s のバージョンを読めません。(%u)\r\n", name.c_str(), unsigned(e));
      continue;
    }
    Trace("[InstallInformation]:インストール製品 = %s, バージョン = %s\r\n", name.c_str(), version.c_str());
  }
}

std::uint32_t Server::Open(const std::string& install, int port) {
  install_ = WithSlash(install);
  ini_path_ = install_ + kSettingsFile;
  port_request_ = port;
  settings_.trace = true;
  log_dir_ = install_;
  try {
    start_thread_ = std::thread([this] { StartThread(); });
  } catch (...) {
    ReportEvent(1, 0xE0001A35, {kDisplayName});
    return 1;
  }
  return 0;
}

bool Server::WaitStarted(int timeout_ms) { return started_signal_.Wait(timeout_ms) && started_; }

std::uint16_t Server::Port() const { return listener_ ? tvevsocket::TavoEvtSockPort(listener_) : 0; }

void Server::StartThread() {
  auto fail = [&](std::uint32_t id, std::vector<std::string> strings) {
    ReportEvent(1, id, strings);
    started_signal_.Set();
  };
  if (::access(ini_path_.c_str(), F_OK) != 0) {
    fail(0xE0001A2E, {kDisplayName, kSettingsFile});
    return;
  }
  ReadSettings();
  Trace("[lsnopenproc]:lsnopenprocreal start\r\n");
  Trace("[lsnopenproc]:実行予約フラグ:Evt = %d, Act = %d\r\n", int(settings_.evtflag), int(settings_.actflag));
  // The trace is CP932; the folders are the system's names.
  Trace("[lsnopenproc]:ログパス = %s\r\n", platform::Cp932FromSystem(log_dir_).c_str());
  Trace("[lsnopenproc]:TVEVログパス = %s\r\n", platform::Cp932FromSystem(def_dir_).c_str());
  if (settings_.next_id == 0) {
    fail(0xE0001A2D, {kDisplayName, kDisplayName});
    return;
  }
  std::uint32_t lines = 0;
  if (GetLogLineCount(&lines) == 0) result_lines_ = lines;
  Trace("[lsnopenproc]:MAXLOG = %d, LOGKEEPLINE = %d, Version = %s, 行数 = %u\r\n", settings_.maxlog,
        settings_.keepline, settings_.version.c_str(), result_lines_);
  Trace("[lsnopenproc]:EVTSOUND = %d, %s\r\n", settings_.evt_sound.kind, NoticeFileShown(settings_.evt_sound).c_str());
  Trace("[lsnopenproc]:ACTSOUND = %d, %s\r\n", settings_.act_sound.kind, NoticeFileShown(settings_.act_sound).c_str());
  Trace("[lsnopenproc]:ERRSOUND = %d, %s\r\n", settings_.err_sound.kind, NoticeFileShown(settings_.err_sound).c_str());
  for (const char* f : {kParentLog, kStateLog, kResultLog}) ::unlink((log_dir_ + "bak_" + f).c_str());
  RemoveCutLeftovers();
  std::vector<ParentRecord> parents;
  if (ReadParents(&parents) == 0) {
    for (std::size_t i = 0; i < parents.size() && i < 256; ++i) id_table_[i] = parents[i].id;
  }
  TraceInstalledProducts();
  if (tvevsocket::TavoEvtSockInit() != 0) {
    Trace("[lsnopenproc]:初期化に失敗しました。\r\n");
    fail(0xE0001A2D, {kDisplayName, kDisplayName});
    return;
  }
  // The endpoint's port from the one setting the clients read too
  // ([SOCKET] PORT of this folder's tvevsvc.ini, else the services
  // database's).
  if (port_request_ == 0) port_request_ = tvevsocket::EndpointPort(install_);
  if (port_request_ >= 0 || port_request_ == -2) {
    std::uint32_t rc = tvevsocket::TavoEvtSockListenPort(&listener_, std::uint16_t(std::max(port_request_, 0)));
    if (rc != 0) {
      Trace("[lsnopenproc]:Ｌｉｓｔｅｎに失敗しました。\r\n");
      tvevsocket::TavoEvtSockExit();
      fail(0xE0001A2D, {kDisplayName, kDisplayName});
      return;
    }
  }
  stopping_ = false;
  (void)TvAuditStart();
  TvAuditSetComponent("E");
  try {
    restart_thread_ = std::thread([this] { RestartEvent(); });
    if (listener_ != 0) {
      // [SOCKET] UDPPORT: the discovery port beside PORT (several servers
      // on one machine, tests); a server on a free port for a test answers
      // no discovery unless given one, so that it never takes the port a
      // user's server answers on.
      const int udp_port = Bounded(Ini("SOCKET", "UDPPORT"), 0, 1, 65535);
      discovery_thread_ = std::thread([this, udp_port] {
        ++threads_;
        Trace("[BroadCastThread]:待機します\r\n");
        if (udp_port != 0 || port_request_ != -2)
          tvevsocket::TavoEvtSockUDPAck(discovery_stop_.get_token(), static_cast<std::uint16_t>(udp_port));
        Trace("[BroadCastThread]:終了します\r\n");
        --threads_;
      });
      listen_thread_ = std::thread([this] { ListenThread(); });
    } else {
      listen_ended_.Set();
    }
  } catch (...) {
    fail(0xE0001A35, {kDisplayName});
    return;
  }
  ReportEvent(4, 0x60001965, {kDisplayName, kDisplayName});
  InfoLogout(1, 0, 0, 0, {nullptr, nullptr, nullptr, nullptr, kDisplayName, "開始しました。", nullptr});
  Trace("[lsnopenproc]:lsnopenproc end\r\n");
  Audit("", "", "SignalDeskサービス開始", "");
  started_ = true;
  started_signal_.Set();
}

void Server::Close() {
  if (start_thread_.joinable()) start_thread_.join();
  if (!started_) {
    started_signal_.Set();
    return;
  }
  Trace("[lsncloseproc]:クローズ処理中\r\n");
  auto t0 = std::chrono::steady_clock::now();
  stopping_ = true;
  stop_event_.Set();
  discovery_stop_.request_stop();
  StopAllEvent();
  {
    std::lock_guard l(id_m_);
    platform::WritePrivateProfileString("FILEID", "FILEID", std::to_string(settings_.next_id).c_str(),
                                        ini_path_.c_str());
  }
  ReportEvent(4, 0x60001966, {kDisplayName, kDisplayName});
  listen_ended_.Wait(25000);
  // Edit watchdogs wake on their end signals.
  {
    std::lock_guard l(edit_m_);
    for (auto& e : edits_)
      if (e.end) e.end->Set();
  }
  if (listen_thread_.joinable()) listen_thread_.join();
  // No connection comes now: those being served end at their sockets.
  JoinConnections();
  for (int i = 0; i < 20 && threads_ > 0; ++i) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(25)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 50 : 1000));
  }
  Trace("[lsncloseproc]:残りスレッド数 = %d\r\n", int(threads_));
  if (listen_thread_.joinable()) listen_thread_.join();
  if (discovery_thread_.joinable()) discovery_thread_.join();
  if (restart_thread_.joinable()) restart_thread_.join();
  {
    std::list<ConnectionThread> runs;
    {
      std::lock_guard l(run_threads_m_);
      runs.swap(run_threads_);
    }
    runs.clear();  // every run has its end request and the stopping flag
  }
  Audit("", "", "SignalDeskサービス停止", "");
  TvAuditEnd();
  tvevsocket::TavoEvtSockExit();
  InfoLogout(1, 0, 0, 0, {nullptr, nullptr, nullptr, nullptr, kDisplayName, "停止しました。", nullptr});
  Trace("[lsncloseproc]:クローズ処理.....END\r\n");
  started_ = false;
}

// ---- writers ------------------------------------------------------------------

int Server::TraceText(const std::string& raw) {
  if (!settings_.trace) return 0;
  // A line's texts come from users too (file and definition names,
  // parameters): under the terminal rule, only the line's own end stays a
  // line end, so that no text forges a line of the trace.
  std::size_t body = raw.size();
  while (body > 0 && (raw[body - 1] == '\n' || raw[body - 1] == '\r')) --body;
  const std::string text = platform::TerminalSafe(std::string_view(raw).substr(0, body)) + raw.substr(body);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  ::localtime_r(&ts.tv_sec, &lt);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d.%03d [%08x] ", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, int(ts.tv_nsec / 1000000),
                unsigned(::syscall(SYS_gettid)));
  std::string path = log_dir_ + kTraceLog;
  std::lock_guard l(trace_m_);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 5000000) {
    int num = settings_.trace_num;
    if (num == 0) {
      ::unlink(path.c_str());
    } else {
      ::unlink((path + "." + std::to_string(num)).c_str());
      for (int k = num; k >= 2; --k)
        ::rename((path + "." + std::to_string(k - 1)).c_str(), (path + "." + std::to_string(k)).c_str());
      ::rename(path.c_str(), (path + ".1").c_str());
    }
  }
  int fd = platform::OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    std::string line = prefix + text;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return 1;
}

int Server::Trace(const char* fmt, ...) {
  if (!settings_.trace) return 0;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return TraceText(buf);
}

void Server::ClearResultLog() {
  std::lock_guard l(result_m_);
  ::unlink((log_dir_ + kResultLog).c_str());
  result_lines_ = 0;
}

void Server::InfoLogout(int kind, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                        const std::vector<const char*>& texts) {
  Trace("[InfoLogout]:start\r\n");
  std::lock_guard l(result_m_);
  if (result_lines_ >= std::uint32_t(settings_.keepline)) {
    if (DeleteLogLine(result_lines_ - std::uint32_t(settings_.keepline) + 1) == 0) {
      result_lines_ = std::uint32_t(settings_.keepline) - 1;
    } else {
      std::uint32_t n = 0;
      if (GetLogLineCount(&n) == 0) result_lines_ = n;
    }
  }
  char head[96];
  long now = long(std::time(nullptr));
  if (kind == 1) std::snprintf(head, sizeof head, "%ld;%s;;;;", now, "SVR");
  else std::snprintf(head, sizeof head, "%ld;%s;%u;%u;%u;", now, kind == 2 ? "EVT" : "ACT", a, b, c);
  std::string line = head;
  for (std::size_t i = 0; i < 7; ++i) {
    const char* t = i < texts.size() ? texts[i] : nullptr;
    if (t != nullptr) {
      std::string v(t);
      for (char& ch : v)
        if (ch == '\n' || ch == '\r') ch = ' ';
      // A message or a name of a user's definition is shown, never
      // obeyed: its other controls as ^X.
      line += platform::TerminalSafe(v);
    }
    line += ';';
  }
  // A line is at most 1024 bytes with its line feed; a longer one loses
  // the end of its last fields, cut on a character boundary.
  if (line.size() > 1023) line = CutCp932(line, 1022) + ";";
  line += '\n';
  int fd = platform::OpenOwnFile(log_dir_ + kResultLog, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  Trace("[InfoLogout]:fopen after\r\n");
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  ++result_lines_;
}

void Server::ReportEvent(std::uint16_t type, std::uint32_t id, const std::vector<std::string>& strings) {
  platform::EventSource src;
  if (src.Register("", kEventSource) != 0) {
    Trace("[EM_ReportEventLog]:イベントログオープン失敗\r\n");
    return;
  }
  if (src.Report(type, 0, id, strings) != 0) Trace("[EM_ReportEventLog]:イベントログ書き込み失敗\r\n");
  src.Deregister();
}

void Server::Audit(const std::string& user, const std::string& target, const char* action, const std::string& option) {
  (void)TvAuditWrite(user.c_str(), target.c_str(), action, option.c_str());
}

void Server::NoticeSound(std::int32_t sound_switch, const NoticeSetting& sound) {
  if (sound_switch == 0) return;
  Trace("[NoticeSound]:ここから・・・\r\n");
  notices_.Play(sound);
  Trace("[NoticeSound]:ここまで・・・\r\n");
}

}  // namespace evsrv
