// Inner pieces of the library: record checks, the connect retry loop, the
// sub-header rule, the trace file, product information, event settings and
// the text helpers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/internal.h"
#include "libs/TAVO/tavo.h"
#include "libs/TAVO/tests/api_fixture.h"
#include "libs/TAVO/text_helpers.h"
#include "libs/TAVO/throw.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

using common::DWORD;

TEST(RecordCheck, SizesGiveKindsAndUnknownSizesNeedTheSmallestVersion) {
  struct Case {
    tavo::RecordType type;
    DWORD size;
    DWORD kind, taken;
  };
  const Case kCases[] = {
      {tavo::RecordType::kThrowInfo, 844, 201, 844},   {tavo::RecordType::kThrowInfo, 1120, 301, 1120},
      {tavo::RecordType::kThrowInfo, 1128, 711, 1128}, {tavo::RecordType::kThrowInfo, 1216, 200, 1216},
      {tavo::RecordType::kThrowInfo, 1832, 300, 1832}, {tavo::RecordType::kThrowInfo, 1840, 710, 1840},
      {tavo::RecordType::kThrowInfo, 0, 201, 844},     {tavo::RecordType::kThrowInfo, 999, 201, 844},
      {tavo::RecordType::kJobInfo, 1252, 201, 1252},   {tavo::RecordType::kJobInfo, 1264, 710, 1264},
      {tavo::RecordType::kJobInfo, 1272, 710, 1272},   {tavo::RecordType::kJobInfo, 1300, 201, 1252},
      {tavo::RecordType::kJobInfo, 0, 201, 1252},
  };
  std::vector<char> buf(4096);
  for (const Case& c : kCases) {
    std::memcpy(buf.data(), &c.size, 4);
    DWORD size = 0, kind = 0;
    ASSERT_EQ(tavo::CheckRecord(c.type, buf.data(), true, &size, &kind), 0u) << c.size;
    EXPECT_EQ(kind, c.kind) << c.size;
    EXPECT_EQ(size, c.taken) << c.size;
  }
  // The library writes a JOBINFO: a size below its smallest form is no
  // room it may write 1252 bytes into (0, which a call leaves, is that form).
  for (DWORD small : {1u, 5u, 1036u, 1251u}) {
    std::memcpy(buf.data(), &small, 4);
    DWORD size = 0, kind = 0;
    EXPECT_EQ(tavo::CheckRecord(tavo::RecordType::kJobInfo, buf.data(), true, &size, &kind), 0x60000000u) << small;
  }

  // A record right before an inaccessible page: its size decides.
  long page = ::sysconf(_SC_PAGESIZE);
  char* area =
      static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
  char* rec = area + page - 100;
  DWORD zero = 0, size = 0, kind = 0;
  std::memcpy(rec, &zero, 4);
  EXPECT_EQ(tavo::CheckRecord(tavo::RecordType::kThrowInfo, rec, false, &size, &kind), 0x60000000u);
  EXPECT_EQ(tavo::CheckRecord(tavo::RecordType::kJobInfo, rec, true, &size, &kind), 0x60000000u);
  EXPECT_EQ(tavo::CheckRecord(tavo::RecordType::kJobInfo, nullptr, true, &size, &kind), 0x60000000u);
  const DWORD v2 = 1252;
  std::memcpy(area, &v2, 4);
  ASSERT_EQ(::mprotect(area, page, PROT_READ), 0);
  std::memcpy(&zero, area, 4);
  EXPECT_EQ(tavo::CheckRecord(tavo::RecordType::kThrowInfo, area, false, &size, &kind), 0u);
  EXPECT_EQ(tavo::CheckRecord(tavo::RecordType::kJobInfo, area, true, &size, &kind), 0x60000000u)
      << "read-only memory is not a writable JOBINFO";
  ::munmap(area, 2 * page);
}

TEST(ConnectRetries, EachErrorClassHasItsOwnCount) {
  struct Case {
    const char* name;
    std::vector<DWORD> errors;  // results of the tries in order (0 connects)
    DWORD result, tries;
    std::vector<DWORD> pauses;
  };
  platform::RetrySettings retry{2, 10, 1, 500};
  const Case kCases[] = {
      {"at once", {0}, 0, 1, {}},
      {"refused throughout", {10061, 10061, 10061, 10061}, 10061, 3, {10, 10}},
      {"refused then connected", {10061, 0}, 0, 2, {10}},
      {"address in use", {10048, 10048, 10048}, 10048, 2, {500}},
      {"both classes", {10048, 10061, 10061, 10048}, 10048, 4, {500, 10, 10}},
      {"already connected counts as an error", {10056, 0}, 0, 2, {10}},
  };
  for (const Case& c : kCases) {
    std::size_t next = 0;
    std::vector<DWORD> pauses;
    DWORD tries = 0;
    DWORD e = tavo::ConnectWithRetries(
        retry, [&] { return next < c.errors.size() ? c.errors[next++] : 0u; }, [&](DWORD ms) { pauses.push_back(ms); },
        &tries);
    EXPECT_EQ(e, c.result) << c.name;
    EXPECT_EQ(tries, c.tries) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
  }
}

using SessionTest = ApiTest;

TEST_F(SessionTest, SubHeaderIsSentUntilASecurityWordComesBack) {
  struct Case {
    DWORD first_security;
    bool second_has_sub;
  };
  const Case kCases[] = {{0x557, false}, {0, true}};
  for (const Case& c : kCases) {
    int answered = 0;
    server_->set_handler([&](const FakeRequest&) {
      FakeReply r;
      r.security = answered++ == 0 ? c.first_security : 0x557;
      return r;
    });
    tavo::Session* s = tavo::EnterSession("", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    DWORD id = 5;
    EXPECT_EQ(tavo::Request(*s, common::tvapi::DELSTDOUT, 1, &id, 4, nullptr), 0u);
    EXPECT_EQ(tavo::Request(*s, common::tvapi::DELSTDOUT, 1, &id, 4, nullptr), 0u);
    tavo::LeaveSession(s);
    auto reqs = server_->requests();
    ASSERT_GE(reqs.size(), 2u);
    const FakeRequest& a = reqs[reqs.size() - 2];
    const FakeRequest& b = reqs.back();
    EXPECT_EQ(a.connection, b.connection);
    EXPECT_TRUE(a.has_sub);
    EXPECT_EQ(a.header.SubHeaderSize, 57u);
    EXPECT_EQ(b.has_sub, c.second_has_sub) << c.first_security;
  }
}

// A process pointed at another machine root (another installation, as a
// test that makes one instance after another does) reaches that
// installation's server, not the one it found first.
TEST_F(SessionTest, AnotherMachineRootsInstallationIsTheOneReached) {
  auto call = [] {
    tavo::Session* s = tavo::EnterSession("", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return false;
    DWORD id = 1;
    const bool ok = tavo::Request(*s, common::tvapi::DELSTDOUT, 1, &id, 4, nullptr) == 0;
    tavo::LeaveSession(s);
    return ok;
  };
  ASSERT_TRUE(call());
  ASSERT_EQ(server_->requests().size(), 1u);

  FakeServer other([](const FakeRequest&) { return FakeReply{}; });
  TempDir second;
  const std::string root2 = second.path() + "/root", install2 = second.path() + "/install";
  ASSERT_TRUE(platform::MakeDirs(root2 + "/run"));
  ASSERT_TRUE(platform::MakeDirs(install2 + "/LOG"));
  ::setenv("TAVO_MACHINE_ROOT", root2.c_str(), 1);
  ASSERT_EQ(platform::WriteProductInfo(install2, "07.20"), 0u);
  WriteFile(install2 + "/TAVO.INI", IniText(other.port()));
  const bool reached = call();
  ::setenv("TAVO_MACHINE_ROOT", root().c_str(), 1);
  EXPECT_TRUE(reached);
  EXPECT_EQ(other.requests().size(), 1u) << "the second installation's server was not reached";
  EXPECT_EQ(server_->requests().size(), 1u) << "the first installation's server was reached again";
}

TEST_F(SessionTest, SuperModeSendsTheTargetAsOwnServer) {
  WriteFile(install_dir() + "/TAVO.INI",
            IniText(server_->port()) + "[Control]\n");  // keep SERVER_NAME
  std::string ini = ReadFile(install_dir() + "/TAVO.INI");
  ini.replace(ini.find("SERVER_NAME=."), 13, "SERVER_NAME=.\nMODE=super");
  WriteFile(install_dir() + "/TAVO.INI", ini);
  tavo::Session* s = tavo::EnterSession("127.0.0.1", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  DWORD id = 1;
  EXPECT_EQ(tavo::Request(*s, common::tvapi::DELSTDOUT, 1, &id, 4, nullptr), 0u);
  tavo::LeaveSession(s);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(common::FieldText(reqs[0].sub.ServerName), "127.0.0.1");
}

// The credential handshake comes before anything of a request: a server
// that refuses the credential (closing, or answering anything but "TVOK")
// leaves no session, so the call fails, and nothing of the request has
// reached it.
TEST_F(SessionTest, RefusedCredentialFailsTheCall) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the frame was read, then the server closes
  };
  const Case kCases[] = {
      {"closed unanswered", ""},
      {"answered without TVOK", std::string("NOPE") + std::string(16, '\0')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::TcpListener listener;
    platform::ListenOptions lo;
    lo.address_be = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(listener.Listen(0, lo), 0u);
    WriteFile(install_dir() + "/TAVO.INI", IniText(listener.port()));
    bool framed = false;
    std::string after;
    std::thread refuser([&] {
      platform::Socket conn;
      if (listener.Accept(&conn, 10000) != 0) return;
      std::string opening = platform::BuildAuthOpening(platform::NewAuthNonce());
      std::string credential;
      if (platform::SendAll(conn.fd(), opening.data(), opening.size(), 10000) != 0 ||
          !platform::ReadAuthFrame(conn.fd(), platform::kAuthMagic, 10000, &credential).ok()) {
        return;
      }
      framed = true;
      if (!c.answer.empty()) (void)platform::SendAll(conn.fd(), c.answer.data(), c.answer.size(), 10000);
      conn.ShutdownSend();
      char buf[256];
      std::size_t n = 0;
      while (platform::RecvSome(conn.fd(), buf, sizeof buf, 10000, &n) == 0 && n > 0) {
        after.append(buf, n);
      }
    });
    EXPECT_EQ(tavo::EnterSession("", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    refuser.join();
    EXPECT_TRUE(framed);
    EXPECT_EQ(after.size(), 0u) << "request bytes reached a server that refused the credential";
  }
}

// A block with nothing in it is refused before any file is made: an empty
// "_EV" file would stay in the shared folder, since no job ever reads it.
TEST_F(SessionTest, TheEnvironmentFileIsMadeOnlyForABlockWithEntries) {
  const std::string temp = install_dir() + "/TEMP";
  auto env_files = [&] {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(temp.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, "_EV", 3) == 0) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  };
  tavo::EnvBlock one;
  ASSERT_TRUE(one.Set("A", "1"));
  struct Case {
    const char* name;
    tavo::EnvBlock block;
    DWORD result;
    std::size_t files;
  };
  const Case kCases[] = {
      {"empty block", tavo::EnvBlock(), 0x60000002u, 0},
      {"one entry", one, 0u, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : env_files()) ::unlink((temp + "/" + f).c_str());
    std::string path;
    EXPECT_EQ(tavo::SaveEnvironmentFile(c.block, &path), c.result);
    EXPECT_EQ(env_files().size(), c.files);
    EXPECT_EQ(path.empty(), c.result != 0);
  }
}

TEST(TraceFileTest, LongMessagesAreCutAndTheSwitchIsReadEachLine) {
  TempDir dir;
  std::string ini = dir.path() + "/TAVO.INI", path = dir.path() + "/TAVOTRACE1.TXT";
  tavo::TraceFile trace(ini, path);
  trace.Write("not written");
  EXPECT_FALSE(trace.open());
  WriteFile(ini, "[DEBUG]\nTRACE=1\n");
  trace.Write(std::string(300, 'm'));
  trace.Write("short");
  WriteFile(ini, "[DEBUG]\nTRACE=0\n");
  trace.Write("after");
  EXPECT_FALSE(trace.open());
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_EQ(text.rfind("\r\nDate       Time     mSec Thread   Message\r\n" + std::string(43, '-') + "\r\n", 0), 0u);
  EXPECT_NE(text.find(std::string(252, 'm') + "..."), std::string::npos);
  EXPECT_EQ(text.find(std::string(253, 'm')), std::string::npos);
  std::size_t line = text.find("short");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(text.substr(line + 215, 2), "\r\n");  // padded to 215 columns
}

// Settings keys are read afresh at every read, whatever way the file
// changes between two reads.
TEST(IniReadTest, EveryChangeOfTheFileIsSeenByTheNextRead) {
  TempDir dir;
  std::string ini = dir.path() + "/TAVO.INI";
  struct Step {
    const char* what;
    std::function<void()> change;
    DWORD value;
  };
  const Step kSteps[] = {
      {"no file", [] {}, 7},
      {"file written", [&] { WriteFile(ini, "[TAVOSocket]\nRecvTimeout=1\n"); }, 1},
      {"same size in place", [&] { WriteFile(ini, "[TAVOSocket]\nRecvTimeout=2\n"); }, 2},
      {"replaced by another file",
       [&] {
         WriteFile(ini + ".new", "[TAVOSocket]\nRecvTimeout=3\n");
         ASSERT_EQ(std::rename((ini + ".new").c_str(), ini.c_str()), 0);
       },
       3},
      {"key removed", [&] { WriteFile(ini, "[TAVOSocket]\n"); }, 7},
      {"file removed", [&] { std::remove(ini.c_str()); }, 7},
      {"file back", [&] { WriteFile(ini, "[TAVOSocket]\nRecvTimeout=4\n"); }, 4},
  };
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.what);
    k.change();
    EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), k.value);
    EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), k.value);
    EXPECT_EQ(tavo::IniString(ini, "tavosocket", "recvtimeout", "none", 10),
              k.value == 7 ? "none" : std::to_string(k.value));
  }
}

// Inside one exported call a settings file's identity is taken once, and
// what was read under it serves the rest of the call; the next call,
// another thread's call, and a long call after a second, see an edit.
TEST(IniReadTest, OneCallReadsTheFileAsItWasAtItsFirstRead) {
  TempDir dir;
  std::string ini = dir.path() + "/TAVO.INI";
  WriteFile(ini, "[TAVOSocket]\nRecvTimeout=1\n");
  {
    tavo::SettingsCallScope call;
    EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 1u);
    WriteFile(ini + ".new", "[TAVOSocket]\nRecvTimeout=2\n");
    ASSERT_EQ(std::rename((ini + ".new").c_str(), ini.c_str()), 0);
    EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 1u) << "in the same call";
    {
      tavo::SettingsCallScope nested;
      EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 1u) << "in a nested call";
    }
    EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 1u) << "after a nested call";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 2u) << "a second later";
    WriteFile(ini, "[TAVOSocket]\nRecvTimeout=3\n");
  }
  EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 3u) << "after the call";
  // Another thread's call has its own look.
  {
    tavo::SettingsCallScope call;
    EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 3u);
    std::thread other([&] {
      WriteFile(ini + ".new", "[TAVOSocket]\nRecvTimeout=4\n");
      ASSERT_EQ(std::rename((ini + ".new").c_str(), ini.c_str()), 0);
      tavo::SettingsCallScope its_call;
      EXPECT_EQ(tavo::IniInt(ini, "TAVOSocket", "RecvTimeout", 7), 4u);
    });
    other.join();
  }
}

// ---- Product information ----------------------------------------------------

class ProductTest : public MachineRootTest {
 protected:
  void Write(const char* key, const char* version, DWORD install_type) {
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, key), 0u);
    ASSERT_EQ(k.SetString("CurrentVersion", version), 0u);
    ASSERT_EQ(k.SetString("PathName", install_dir()), 0u);
    if (install_type != 0xFFFFFFFFu) {
      ASSERT_EQ(k.SetDword("InstallType", install_type), 0u);
    }
  }
};

TEST_F(ProductTest, KindTypeAndNamesFollowTheKeysAndVersion) {
  struct Case {
    const char* version;
    DWORD install_type;
    TAVO_LONG type, platform;
    const char* short_name;
  };
  const Case kCases[] = {
      {"01.05", 0xFFFFFFFFu, 2, 32, "ORV/TAVO"}, {"01.06", 0xFFFFFFFFu, 1, 32, "TAVO"},
      {"07.20", 0xFFFFFFFFu, 1, 32, "TAVO"},     {"07.20", 0x11, 1, 16, "TAVO"},
      {"07.20", 0x22, 2, 32, "ORVEX/TAVO"},
  };
  for (const Case& c : kCases) {
    Write("SOFTWARE\\Halvik\\TAVO", c.version, c.install_type);
    char key[64], short_name[64], version[6], folder[260];
    TAVO_LONG type = 9, platform_kind = 9;
    EXPECT_EQ(TavoGetPPRegInfo(key, &type, &platform_kind, nullptr, version, folder, nullptr, nullptr, nullptr,
                               short_name, nullptr),
              0u)
        << c.version;
    EXPECT_STREQ(key, "Software\\Halvik\\TAVO");
    EXPECT_EQ(type, c.type) << c.version << " " << c.install_type;
    EXPECT_EQ(platform_kind, c.platform) << c.version;
    EXPECT_STREQ(short_name, c.short_name) << c.version;
    EXPECT_STREQ(version, c.version);
    EXPECT_EQ(std::string(folder), install_dir());
    platform::RegKey hklm;
    ASSERT_EQ(hklm.Open(platform::RegRoot::LocalMachine, "", platform::KEY_ALL_ACCESS), 0u);
    ASSERT_EQ(hklm.DeleteTree("SOFTWARE\\Halvik\\TAVO"), 0u);
  }
}

// The job daemon's settings under the brand key (DM) make the key but no
// installation: the product key holds the product.
TEST_F(ProductTest, BrandKeyOfTheJobDaemonAloneLeavesTheProductKey) {
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  platform::RegKey dm;
  ASSERT_EQ(dm.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\ORTV\\DM"), 0u);
  char key[64] = {}, version[16] = {};
  TAVO_LONG type = 9;
  ASSERT_EQ(
      TavoGetPPRegInfo(key, &type, nullptr, nullptr, version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0u);
  EXPECT_STREQ(key, "Software\\Halvik\\TAVO");
  EXPECT_STREQ(version, "07.20");
  EXPECT_EQ(type, 1);
}

TEST_F(ProductTest, BrandKeyWinsAndMissingKeysAreReported) {
  TAVO_LONG type = 9, platform_kind = 9;
  EXPECT_EQ(TavoGetPPRegInfo(nullptr, &type, &platform_kind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            2u);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(platform_kind, 0);
  EXPECT_EQ(TavoGetPPRegInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            0x60000000u);
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  Write("SOFTWARE\\Halvik\\ORTV", "07.20", 1);
  char key[64], long_name[64];
  EXPECT_EQ(
      TavoGetPPRegInfo(key, &type, nullptr, long_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0u);
  EXPECT_STREQ(key, "Software\\Halvik\\ORTV");
  EXPECT_EQ(type, 2);
  EXPECT_STREQ(long_name, "ORVEX/TAVO");
  for (DWORD selector : {5u, 0xFFFFFFFFu}) {
    type = platform_kind = 9;
    EXPECT_EQ(TavoGetPPRegInfoEx(selector, nullptr, &type, &platform_kind, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
              1u);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(platform_kind, -1);
  }
}

// What the library keeps of the product key and of its settings files
// serves the calls while nothing changes; the next call after a change of
// either (by this process or another) sees it. A key that is gone leaves
// the library with the installation it found last.
TEST_F(ProductTest, KeptKeysAndSettingsFollowTheNextChange) {
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  const std::string moved = install_dir() + "/moved";
  ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
  WriteFile(install_dir() + "/TAVO.INI", "[TAVOSocket]\nPort=1001\n");
  WriteFile(moved + "/TAVO.INI", "[TAVOSocket]\nPort=2002\n");
  auto product = [](std::string* folder, std::string* version) {
    char f[260] = {}, v[16] = {};
    DWORD e = TavoGetPPRegInfo(nullptr, nullptr, nullptr, nullptr, v, f, nullptr, nullptr, nullptr, nullptr, nullptr);
    *folder = f;
    *version = v;
    return e;
  };
  // One exported call's look at the settings file.
  auto port = [] {
    tavo::SettingsCallScope call;
    return tavo::IniInt(tavo::SuiteIniPath(), "TAVOSocket", "Port", 0);
  };
  std::string folder, version;
  for (const char* round : {"first call", "kept"}) {
    SCOPED_TRACE(round);
    ASSERT_EQ(product(&folder, &version), 0u);
    EXPECT_EQ(folder, install_dir());
    EXPECT_EQ(version, "07.20");
    EXPECT_EQ(tavo::InstallFolder(), install_dir());
    EXPECT_EQ(port(), 1001u);
  }

  ASSERT_EQ(RunInChild([&] {
              platform::RegKey k;
              return k.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", platform::KEY_ALL_ACCESS) == 0 &&
                             k.SetString("PathName", moved) == 0
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_EQ(product(&folder, &version), 0u);
  EXPECT_EQ(folder, moved) << "another process's write";
  EXPECT_EQ(tavo::InstallFolder(), moved);
  EXPECT_EQ(port(), 2002u) << "the moved installation's settings";

  WriteFile(moved + "/TAVO.INI", "[TAVOSocket]\nPort=30003\n");
  EXPECT_EQ(port(), 30003u) << "an edit of the file";

  platform::RegKey k;
  ASSERT_EQ(k.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", platform::KEY_ALL_ACCESS), 0u);
  ASSERT_EQ(k.SetString("CurrentVersion", "07.30"), 0u);
  ASSERT_EQ(product(&folder, &version), 0u);
  EXPECT_EQ(version, "07.30") << "this process's write";

  // A call asking for the registration texts after calls that did not:
  // a missing one fails the call, then both are read.
  auto owner = [](std::string* org, std::string* name) {
    char o[64] = {}, n[64] = {};
    DWORD e = TavoGetPPRegInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, o, n, nullptr, nullptr, nullptr);
    *org = o;
    *name = n;
    return e;
  };
  std::string org, name;
  ASSERT_EQ(k.SetString("RegisteredOrganization", "Org"), 0u);
  ASSERT_EQ(product(&folder, &version), 0u);
  EXPECT_EQ(owner(&org, &name), DWORD{platform::ERROR_FILE_NOT_FOUND}) << "no RegisteredOwner";
  ASSERT_EQ(k.SetString("RegisteredOwner", "Owner"), 0u);
  ASSERT_EQ(product(&folder, &version), 0u);
  ASSERT_EQ(owner(&org, &name), 0u);
  EXPECT_EQ(org, "Org");
  EXPECT_EQ(name, "Owner");
  ASSERT_EQ(product(&folder, &version), 0u);
  EXPECT_EQ(folder, moved);

  platform::RegKey hklm;
  ASSERT_EQ(hklm.Open(platform::RegRoot::LocalMachine, "", platform::KEY_ALL_ACCESS), 0u);
  ASSERT_EQ(hklm.DeleteTree("SOFTWARE\\Halvik\\TAVO"), 0u);
  EXPECT_EQ(product(&folder, &version), DWORD{platform::ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(tavo::InstallFolder(), moved);
}

// ---- Event settings -----------------------------------------------------------

TEST_F(ProductTest, EventSettingsFallThroughToTheServiceIni) {
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  WriteFile(install_dir() + "/TAVO.INI", "[EventInfo]\nSYS=on\n[Socket]\nErrorRetry=-1\nRecvTimeLimit=-5\n");
  WriteFile(install_dir() + "/TVOPSVC.INI", "[Socket]\nErrorRetry=7\nUseRetryInterval=3\n");
  tavo::EventSettings s = tavo::ReadEventSettings();
  EXPECT_TRUE(s.stamping);
  EXPECT_EQ(s.error_retry, 7u);
  EXPECT_EQ(s.error_interval_ms, 1000u);
  EXPECT_EQ(s.use_interval_ms, 3000u);
  EXPECT_EQ(s.recv_time_limit, 2147483647u);
  WriteFile(install_dir() + "/TAVO.INI", "[EventInfo]\nSYS=OFF\n");
  WriteFile(install_dir() + "/TVOPSVC.INI", "[EventInfo]\nSYS=ON\n");
  EXPECT_FALSE(tavo::ReadEventSettings().stamping);
  WriteFile(install_dir() + "/TAVO.INI", "");
  EXPECT_TRUE(tavo::ReadEventSettings().stamping);
}

TEST_F(ProductTest, SequenceCounterCountsInTheRegistry) {
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  platform::RegKey k;
  ASSERT_EQ(k.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", platform::KEY_ALL_ACCESS), 0u);
  ASSERT_EQ(k.SetDword("Event", 41), 0u);
  EXPECT_EQ(GetSeqCount(0, 0), 41u);
  EXPECT_EQ(GetSeqCount(0, 0), 42u);
  DWORD next = 0;
  ASSERT_EQ(k.GetDword("Event", &next), 0u);
  EXPECT_EQ(next, 43u);
}

// A caller's text in the library's logs (the debug log, the event trace
// every program appends to, a process's line trace) keeps to its line: a
// line feed cannot begin a line of the log's own form, nor an escape
// drive the terminal of an administrator who reads it.
TEST_F(ProductTest, ACallersTextKeepsToItsLineInEveryLogOfTheLibrary) {
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  const std::string log = install_dir() + "/LOG";
  ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
  const char* forged = "a\n2026/01/01 00:00:00.000 forged\x1b]0;t\x07";
  const std::string shown = "a^J2026/01/01 00:00:00.000 forged^[]0;t^G";
  ASSERT_EQ(TavoWriteEventTrace(0, forged), 1u);
  tavo::DebugLog("named %s", forged);
  const std::string ini = install_dir() + "/TRACE.INI", path = install_dir() + "/TAVOTRACE1.TXT";
  WriteFile(ini, "[DEBUG]\nTRACE=1\n");
  tavo::TraceFile trace(ini, path);
  trace.Write(forged);
  for (const std::string& file : {log + "/TAVODLLE.log", log + "/TAVODLL.log", path}) {
    SCOPED_TRACE(file);
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    EXPECT_EQ(text.find("\n2026/01/01"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

// A counter that cannot be read falls back to the tick count after each of
// its tries, and the trace shows every failed try as well as the fallback.
TEST_F(ProductTest, EachFailedTryOfTheCounterIsTraced) {
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);  // no Event value
  const std::string log = install_dir() + "/LOG";
  ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
  struct Case {
    DWORD retry;
  };
  const Case kCases[] = {{0}, {2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.retry);
    const std::string marker = "case of " + std::to_string(c.retry) + " retries";
    ASSERT_EQ(TavoWriteEventTrace(0, marker.c_str()), 1u);
    GetSeqCount(c.retry, 0);
    const std::string whole = ReadFile(log + "/TAVODLLE.log");
    const std::size_t from = whole.rfind(marker);
    ASSERT_NE(from, std::string::npos) << whole;
    const std::string text = whole.substr(from);
    std::size_t tries = 0;
    for (std::size_t at = text.find("counter failed"); at != std::string::npos;
         at = text.find("counter failed", at + 1))
      ++tries;
    EXPECT_EQ(tries, c.retry + 1) << text;
    EXPECT_NE(text.find("GetSeqCount: counter not read"), std::string::npos) << text;
  }
}

// The event trace under umask 0: its file is made with the administrators'
// mode (never 0666, which would let any user forge its lines), and a link
// planted in its place is never written through.
TEST_F(ProductTest, TheEventTraceKeepsItsModeAndNeverFollowsALink) {
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  const std::string log = install_dir() + "/LOG";
  ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
  const std::string target = tmp() + "/elsewhere";
  WriteFile(target, "kept\n");
  ASSERT_EQ(::symlink(target.c_str(), (log + "/TAVODLLE.log").c_str()), 0);
  const mode_t saved = ::umask(0);
  const DWORD through_link = TavoWriteEventTrace(0, "a line through the link");
  ASSERT_EQ(::unlink((log + "/TAVODLLE.log").c_str()), 0);
  const DWORD made = TavoWriteEventTrace(0, "a line of its own");
  ::umask(saved);
  EXPECT_EQ(through_link, 0u);
  EXPECT_EQ(ReadFile(target), "kept\n") << "the trace was written through a planted link";
  EXPECT_EQ(made, 1u);
  struct stat st {};
  ASSERT_EQ(::stat((log + "/TAVODLLE.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u) << "made with the umask's mode";
}

// A plain user makes and holds every mutex name the event functions could
// use: the counter still counts (no tick-count fallback after a wait) and
// the trace is written at once.
TEST_F(ProductTest, APlainUserWhoHoldsTheEventMutexesHoldsUpNobody) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "the test user is missing";
  Write("SOFTWARE\\Halvik\\TAVO", "07.20", 1);
  platform::RegKey k;
  ASSERT_EQ(k.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", platform::KEY_ALL_ACCESS), 0u);
  ASSERT_EQ(k.SetDword("Event", 7), 0u);
  (void)GetSeqCount(0, 0);  // the machine's object folders are there, as on a machine in use
  ::mkdir((install_dir() + "/LOG").c_str(), 0755);
  ASSERT_EQ(k.SetDword("Event", 41), 0u);
  for (const std::string& dir : {tmp(), root(), root() + "/run"}) ::chmod(dir.c_str(), 0755);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  std::thread squatter([&] {
    tvtest::RunAs("tavouser", [&] {
      const platform::SyncSecurity everyone{0666};
      std::vector<platform::Mutex> held;
      for (const char* name : {common::kMutexEventCounter, common::kMutexEventTrace}) {
        for (const std::string& n : {std::string(platform::kUserObjectPrefix) + name, std::string(name)}) {
          platform::Mutex m = platform::CreateMutex(true, n, &everyone);
          if (m) held.push_back(std::move(m));
        }
      }
      char c = held.empty() ? 'n' : 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold[0], &c, 1);
      return 0;
    });
  });
  char c = 0;
  pollfd pf{ready[0], POLLIN, 0};
  const bool held = ::poll(&pf, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'r';
  const auto start = std::chrono::steady_clock::now();
  const DWORD seq = held ? GetSeqCount(2, 1000) : 0;
  const DWORD traced = held ? TavoWriteEventTrace(1, "a line while another user holds the names") : 0;
  const auto spent = std::chrono::steady_clock::now() - start;
  (void)!::write(hold[1], "x", 1);
  squatter.join();
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
  ASSERT_TRUE(held) << "the plain user could make no mutex at all";
  EXPECT_EQ(seq, 41u) << "the counter waited for another user's mutex and fell back";
  EXPECT_EQ(traced, 1u);
  EXPECT_LT(spent, std::chrono::seconds(4)) << "the event functions waited for another user's mutex";
}

// ---- Text helpers -------------------------------------------------------------

TEST(TextHelpers, NamesArgumentsAndBlocks) {
  char buf[64];
  EXPECT_STREQ(tavo::BaseNameOf(buf, "C:\\jobs\\daily.run.bat"), "daily");
  EXPECT_STREQ(tavo::BaseNameOf(buf, "plain"), "plain");
  const char* sjis = "\\dir\\\x95\x5c";  // the trail byte of this character is 0x5C
  EXPECT_STREQ(tavo::FileNamePartOf(sjis), "\x95\x5c");

  char line[] = "  \"C:\\Program Files\\x.exe\" -v rest";
  char* rest = nullptr;
  EXPECT_STREQ(tavo::SplitArgument(line, &rest), "C:\\Program Files\\x.exe");
  EXPECT_STREQ(rest, "-v rest");

  tavo::EnvBlock block;
  ASSERT_TRUE(block.Set("B", "2"));
  ASSERT_TRUE(block.Set("D", "4"));
  ASSERT_TRUE(block.Set("C", "3"));
  EXPECT_EQ(block.bytes(), std::string("B=2\0C=3\0D=4\0\0", 13));
  std::size_t before = block.Size();
  ASSERT_TRUE(block.Set("c", "333"));
  EXPECT_EQ(block.Size(), before + 2);

  std::string text = "$B$ and $X$";
  EXPECT_TRUE(tavo::ExpandReferences(block, &text, 64, '$'));
  EXPECT_EQ(text, "2 and $X$");
  block.Set("SELF", "%SELF%%SELF%");
  text = "%SELF%";
  EXPECT_TRUE(tavo::ExpandReferences(block, &text, 64, '%'));
  EXPECT_EQ(text, "%SELF%%SELF%");  // inserted text is not expanded again

  char replaced[16] = "aXbXc";
  EXPECT_STREQ(tavo::ReplaceText(replaced, "X", "YY", sizeof replaced, true), "aYYbYYc");
  char tight[8] = "aXbXc";
  EXPECT_STREQ(tavo::ReplaceText(tight, "X", "YY", 7, true), "aYYbXc");
}

// A reference whose name is not defined stays as it is and the search goes
// on behind it: its closing delimiter never opens the next reference.
TEST(TextHelpers, ExpansionGoesOnBehindAnUndefinedReference) {
  tavo::EnvBlock block;
  ASSERT_TRUE(block.Set("Y", "why"));
  ASSERT_TRUE(block.Set("Z", "zed"));
  struct Case {
    const char* text;
    const char* want;
    bool replaced;
  };
  const Case kCases[] = {
      {"%X%Y%", "%X%Y%", false},     // the closing % of %X% is not the opening of %Y%
      {"%X% %Y%", "%X% why", true},  // a reference of its own behind it is expanded
      {"%Y%X%Z%", "whyXzed", true},  // a defined one takes both its delimiters
      {"%X%%Z%", "%X%zed", true},    // each delimiter pair counts once
      {"%%Y%", "%%Y%", false},       // an empty name is no reference either
      {"%X%Y", "%X%Y", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(tavo::ExpandReferences(block, &text, 64, '%'), c.replaced);
    EXPECT_EQ(text, c.want);
  }
}

// The tail from the position, its NUL included, moves by the count:
// forwards to open a gap, backwards over the bytes before the position.
TEST(TextHelpers, OpenGapMovesTheTailFromThePosition) {
  struct Case {
    long count;
    std::string want;  // the buffer's first bytes afterwards
  };
  const Case kCases[] = {
      {2, std::string("abcdedef\0", 9)},
      {0, std::string("abcdef\0", 7)},
      {-2, std::string("adef\0", 5)},
      {-3, std::string("def\0", 4)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    char buf[16] = "abcdef";
    EXPECT_EQ(tavo::OpenGap(buf + 3, c.count), buf + 3);
    EXPECT_EQ(std::string(buf, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace tvtest
