// The cluster library and the cluster service's operations over a
// scripted stand-in of the cluster product's library: binding, the group
// model, the settings' result codes, the group watch's reactions (a node
// failover starts the suite once) and the operations' codes for bad input.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_wire.h"
#include "libs/tvcluster/binders.h"
#include "libs/tvcluster/tvcluster.h"
#include "operations.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ini/ini.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace {

using tvcl::DWORD;

// The stand-in's script.
struct Fake {
  // Null when the library could not be loaded. The function pointers are then unset and must not
  // be called, which SetUp checks before its first use.
  void* lib = nullptr;
  void (*Reset)();
  void (*FailInit)(DWORD);
  void (*AddGroup)(const char*, DWORD, const char*, const char*);
  void (*AddResource)(const char*, const char*, DWORD, const char*, DWORD, DWORD);
  void (*SetGroup)(const char*, DWORD, const char*);
  void (*PushEvent)(DWORD, const char*, const char*, const char*);
  DWORD (*Pending)();

  // Opens the same path that the cluster library is told to bind. The loader maps a file once per
  // process, so both sides share one set of groups and events, and what a test scripts here is
  // what the library reads.
  explicit Fake(const std::string& path) {
    lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    Reset = reinterpret_cast<decltype(Reset)>(::dlsym(lib, "FakeQuorinReset"));
    FailInit = reinterpret_cast<decltype(FailInit)>(::dlsym(lib, "FakeQuorinFailInit"));
    AddGroup = reinterpret_cast<decltype(AddGroup)>(::dlsym(lib, "FakeQuorinAddGroup"));
    AddResource = reinterpret_cast<decltype(AddResource)>(::dlsym(lib, "FakeQuorinAddResource"));
    SetGroup = reinterpret_cast<decltype(SetGroup)>(::dlsym(lib, "FakeQuorinSetGroup"));
    PushEvent = reinterpret_cast<decltype(PushEvent)>(::dlsym(lib, "FakeQuorinPushEvent"));
    Pending = reinterpret_cast<decltype(Pending)>(::dlsym(lib, "FakeQuorinPending"));
  }
  ~Fake() {
    if (lib != nullptr) ::dlclose(lib);
  }
};

class ClusterTest : public tvtest::MachineRootTest {
 protected:
  // The base class comes first because the registry entries and install_dir() belong to its
  // machine root. Each ASSERT here stops the set-up, and the test body is then skipped.
  void SetUp() override {
    MachineRootTest::SetUp();
    ::setenv("TAVO_COMPUTER_NAME", "NODEA", 1);
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO"), 0u);
    EXPECT_EQ(k.SetString("CurrentVersion", "07.20"), 0u);
    EXPECT_EQ(k.SetDword("InstallType", 0x11), 0u);
    EXPECT_EQ(k.SetString("PathName", install_dir()), 0u);
    platform::RegKey o;
    ASSERT_EQ(o.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVOCLUSTER"), 0u);
    EXPECT_EQ(o.SetString("CurrentVersion", "07.20"), 0u);
    EXPECT_EQ(o.SetString("PathName", install_dir()), 0u);
    // LibraryName() gives a reference to a setting that outlives one test, so both names are set
    // afresh each time; the binding test changes one of them.
    tvcl::CTvapi::LibraryName() = BinDir() + "/libTAVO.so";
    tvcl::CQuorinApi::LibraryName() = BinDir() + "/libfakequorin.so";
    fake_ = std::make_unique<Fake>(tvcl::CQuorinApi::LibraryName());
    ASSERT_NE(fake_->lib, nullptr) << ::dlerror();
    // Clears groups, events and the scripted failure, in case the library stayed loaded since an
    // earlier test.
    fake_->Reset();
  }
  void TearDown() override {
    TvclUninitialize();
    fake_.reset();
    ::unsetenv("TAVO_COMPUTER_NAME");
    MachineRootTest::TearDown();
  }

  // Group g1 (virtual server TAVOVS) on `server` with a disk, an address,
  // the computer name and a resource of a type the library does not use.
  void AddSuiteGroup(const char* name, const char* vcom, DWORD status, const char* server) {
    // The server order matters: the operations test expects the first one, nodeA, as the primary
    // server.
    fake_->AddGroup(name, status, server, "nodeA,nodeB");
    std::string p = std::string(name) + "-";
    // The same rule as in FakeQuorinSetGroup, so a group added with status 2 looks like one
    // switched to it later.
    DWORD rs = status == 2 ? 2 : 1;
    // Two disks, so that a test can see how several drive texts and resource names are combined.
    fake_->AddResource(name, (p + "disk1").c_str(), 8, "E:", 0, rs);
    fake_->AddResource(name, (p + "disk2").c_str(), 8, "F:", 0, rs);
    fake_->AddResource(name, (p + "ip").c_str(), 16, "", 0x6400610a, rs);
    fake_->AddResource(name, (p + "vs").c_str(), 32, vcom, 0, rs);
    fake_->AddResource(name, (p + "odd").c_str(), 64, "ignored", 0, rs);
  }

  // Sends a group's settings through TvclSetGroupProperty and returns its result code. The folder
  // must end in a slash, since the names are simply appended: "/srv/v/" gives "/srv/v/LOG/".
  DWORD SetProperty(const char* group, DWORD type, const std::string& folder = "/srv/v/") {
    CClusterGroup p;
    p.m_strGroupName = group;
    p.m_dwServerType = type;
    p.m_strLogPath = folder + "LOG/";
    p.m_strQuePath = folder + "QUE/";
    p.m_strOutPath = folder + "OUT/";
    p.m_strSchPath = folder + "SCHEDULE/";
    return TvclSetGroupProperty(&p);
  }

  // Reports of an event id in this machine's Application log.
  int Reports(DWORD id) {
    platform::EventLogReader r;
    // A log that cannot be opened counts as no reports. Each call uses a new reader and so counts
    // the whole log again, not just what was added since the last call.
    if (r.Open("", "Application") != 0) return 0;
    int n = 0;
    platform::EventRecord rec;
    while (r.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
      if (rec.event_id == id) ++n;
    return n;
  }

  // A pointer, so that TearDown can choose the moment at which the library is closed.
  std::unique_ptr<Fake> fake_;
};

TEST_F(ClusterTest, BindingNeedsAllFifteenEntryPointsAndAReachableCluster) {
  // This build lacks one entry point. The expected 127 is the Win32 code for a procedure that was
  // not found.
  tvcl::CQuorinApi::LibraryName() = BinDir() + "/libfakequorin_partial.so";
  EXPECT_EQ(TvclInitialize(), 127u) << "QuorinGetServerStatus is missing, though never called";
  EXPECT_EQ(TvclGetGroupCount(), 0u);
  tvcl::CQuorinApi::LibraryName() = BinDir() + "/libfakequorin.so";
  // The code scripted here must come back unchanged from TvclInitialize.
  fake_->FailInit(0x20000001);
  EXPECT_EQ(TvclInitialize(), 0x20000001u) << "a cluster that is down";
  fake_->FailInit(0);
  AddSuiteGroup("g1", "tavovs", 2, "nodeA");
  ASSERT_EQ(TvclInitialize(), 0u);
  EXPECT_EQ(TvclInitialize(), 0u) << "a second call keeps the model";
  EXPECT_EQ(TvclGetGroupCount(), 1u);
  // One call is enough after two successful initialisations: they are not counted, and the model
  // is gone at once.
  TvclUninitialize();
  EXPECT_EQ(TvclGetGroupCount(), 0u);
  ASSERT_EQ(TvclInitialize(), 0u) << "a new model after uninitialising";
  EXPECT_EQ(TvclGetGroupCount(), 1u);
}

TEST_F(ClusterTest, TheModelReadsGroupsResourcesAndSettings) {
  // The virtual server's name is given in lower case here so that the upper-casing can be seen
  // below.
  AddSuiteGroup("g1", "tavovs", 2, "nodea");
  AddSuiteGroup("bigg", "OTHERVS", 1, "");
  ASSERT_EQ(TvclInitialize(), 0u);
  DWORD count = 0;
  // A null array asks for the count alone; the second call fills an array of that size.
  ASSERT_EQ(TvclGetGroup(&count, nullptr), 0u);
  ASSERT_EQ(count, 2u) << "a group whose information needs the larger buffer is read too";
  std::vector<CClusterGroup*> groups(count);
  TvclGetGroup(&count, groups.data());
  const CClusterGroup& g = *groups[0];
  EXPECT_EQ(g.m_strGroupName, "g1");
  EXPECT_EQ(g.m_strDriveName, "E:F:") << "drive texts joined";
  EXPECT_EQ(g.m_strDriveResource, "g1-disk2") << "the last disk names the resource";
  EXPECT_EQ(g.m_dwVipAddress, 0x6400610au);
  EXPECT_EQ(g.m_strVcomName, "TAVOVS") << "upper case";
  EXPECT_EQ(g.m_dwServerType, tvcl::kServerTypeOther) << "no settings yet";
  EXPECT_EQ(std::vector<std::string>(g.m_listServers.begin(), g.m_listServers.end()),
            (std::vector<std::string>{"nodeA", "nodeB"}));
  // An address that no group can have shows whether the call wrote to the output. TvclFindGroup
  // matches without regard to case and sets the pointer to null when nothing is found.
  CClusterGroup* found = reinterpret_cast<CClusterGroup*>(1);
  EXPECT_EQ(TvclFindGroup("G1", &found), 1u);
  EXPECT_EQ(found, groups[0]);
  EXPECT_EQ(TvclFindGroup("nosuch", &found), 0u);
  EXPECT_EQ(found, nullptr);
  // Unlike TvclFindGroup, this search leaves the output as it was when it finds nothing, so a
  // caller must look at the returned count and not at the pointer.
  CClusterGroup* untouched = reinterpret_cast<CClusterGroup*>(8);
  EXPECT_EQ(TvclFindTavoServerGroup(&untouched), 0u);
  EXPECT_EQ(untouched, reinterpret_cast<CClusterGroup*>(8));
  EXPECT_EQ(TvclFindGroupWithVcomName("othervs", &found), 1u);
  EXPECT_EQ(found, groups[1]);
}

TEST_F(ClusterTest, SettingAGroupGivesTheResultCodes) {
  AddSuiteGroup("g1", "TAVOVS", 1, "");
  AddSuiteGroup("g2", "JOBVS", 1, "");
  ASSERT_EQ(TvclInitialize(), 0u);
  struct Case {
    const char* what;
    const char* group;
    DWORD type;
    DWORD want;
  };
  // The order of the rows matters. The third row makes g1 the suite's server, the fourth shows
  // that g1 does not conflict with itself, and only then can g2 be refused for the same role. The
  // last row gives g2 the other type, which is accepted beside g1.
  const Case kCases[] = {
      {"bad server type", "g1", 3, tvcl::kSetBadServerType},
      {"no such group", "nosuch", 1, tvcl::kSetNoSuchGroup},
      // No rights store on this machine: the rights conversion fails, the rest is done.
      {"the suite's server", "g1", 0, tvcl::kSetRightsFailed},
      {"the same group again", "g1", 0, tvcl::kSetRightsFailed},
      {"a second suite's server", "g2", 0, tvcl::kSetOtherTavoGroup},
      {"a running machine", "g2", 1, tvcl::kSetOk},
  };
  // Every row runs in the same model, so each one builds on the settings left by those before it.
  for (const Case& c : kCases) EXPECT_EQ(SetProperty(c.group, c.type), c.want) << c.what;
  CClusterGroup* g2 = nullptr;
  ASSERT_EQ(TvclFindGroup("g2", &g2), 1u);
  EXPECT_EQ(g2->m_strLogPath, "/srv/v/LOG/");
  // SetProperty passed a queue folder for g2 as well, so the empty value shows that the library
  // dropped it.
  EXPECT_EQ(g2->m_strQuePath, "") << "a running machine keeps only its log folder";
  // Stored under VCOM and read back by a new model.
  TvclUninitialize();
  // Ending and starting again drops the model in memory, so what g1 shows now must have come from
  // the stored settings.
  ASSERT_EQ(TvclInitialize(), 0u);
  CClusterGroup* g1 = nullptr;
  ASSERT_EQ(TvclFindTavoServerGroup(&g1), 1u);
  EXPECT_EQ(g1->m_strGroupName, "g1");
  EXPECT_EQ(g1->m_strQuePath, "/srv/v/QUE/");
  platform::RegKey q;
  // The queue entry exists although the rights conversion failed, and it has the default of 100
  // running jobs.
  ASSERT_EQ(q.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\TAVOVS"), 0u);
  DWORD v = 0;
  EXPECT_EQ(q.GetDword("MaxRunningJob", &v), 0u);
  EXPECT_EQ(v, 100u);
}

// The one-time conversion for the suite's server: the rights of this node
// copied for the virtual server and the group's servers (the entries that
// are not rights passed over), machine entries and queues made only where
// none exist, the INI files and the queue control; then a rights entry
// without this node fails the rights alone.
TEST_F(ClusterTest, ConvertingTheSuitesServerCopiesRightsAndKeepsEntries) {
  AddSuiteGroup("g1", "TAVOVS", 1, "");
  const std::string sec = "SOFTWARE\\Halvik\\TAVO\\TavSecurity";
  // An ASSERT inside the lambda leaves the lambda alone; the test goes on after a key that could
  // not be created.
  auto put = [](const std::string& key, const char* name, DWORD v) {
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, key), 0u) << key;
    EXPECT_EQ(k.SetDword(name, v), 0u);
  };
  // A missing key and a missing value both give 0xDEAD, so the table below can also state that
  // something must not exist.
  auto get = [](const std::string& key, const char* name) -> DWORD {
    platform::RegKey k;
    DWORD v = 0;
    if (k.Open(platform::RegRoot::LocalMachine, key) != 0 || k.GetDword(name, &v) != 0) return 0xDEAD;
    return v;
  };
  // The rights of this node: one value in the entry itself and one in a subkey, so that the copy
  // has to go down the tree.
  put(sec + "\\\"SYSTEM\\NODEA", "u1", 3);
  put(sec + "\\\"SYSTEM\\NODEA\\sub", "u2", 4);
  put(sec + "\\Parameters", "Audit", 1);
  // Values that differ from the defaults, so that an overwritten entry would show: 7 and 3 must
  // still be there afterwards.
  put("SOFTWARE\\Halvik\\TAVO\\MACHINE\\TAVOVS", "MaxRunningJob", 7);
  put("SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\TAVOVS", "MaxRunningJob", 3);
  ASSERT_EQ(TvclInitialize(), 0u);
  // With a rights store present the result is kSetOk, where the test above got kSetRightsFailed.
  ASSERT_EQ(SetProperty("g1", 0), tvcl::kSetOk);

  struct Want {
    std::string key;
    const char* name;
    DWORD value;
  };
  // TAVOVS already has machine and queue entries, so they stay as they are: its queue is not even
  // given the missing ExecErrorRetryCount. NODEB has none and gets the full defaults, for instance
  // priority 8 and 5 retries. The rights of NODEA must appear under both names, while Parameters
  // gets no copy.
  const Want kWant[] = {
      {sec + "\\\"SYSTEM\\TAVOVS", "u1", 3},
      {sec + "\\\"SYSTEM\\TAVOVS\\sub", "u2", 4},
      {sec + "\\\"SYSTEM\\NODEB", "u1", 3},
      {sec + "\\Parameters\\TAVOVS", "Audit", 0xDEAD},
      {"SOFTWARE\\Halvik\\TAVO\\MACHINE\\TAVOVS", "MaxRunningJob", 7},
      {"SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\TAVOVS", "MaxRunningJob", 3},
      {"SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\TAVOVS", "ExecErrorRetryCount", 0xDEAD},
      {"SOFTWARE\\Halvik\\TAVO\\MACHINE\\NODEB", "MaxRunningJob", 0xFFFFFFFFu},
      {"SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\NODEB", "MaxRunningJob", 100},
      {"SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\NODEB", "Priority", 8},
      {"SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\NODEB", "ExecErrorRetryCount", 5},
      {"SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\NODEB", "ExecErrorRetryInterval", 1},
      {"SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO", "QueueJobControl", 1},
  };
  for (const Want& w : kWant) EXPECT_EQ(get(w.key, w.name), w.value) << w.key << " " << w.name;
  platform::RegKey q;
  ASSERT_EQ(q.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\NODEB"), 0u);
  std::string multi;
  DWORD type = 0;
  // Read raw, because the type and the exact bytes matter here.
  ASSERT_EQ(q.QueryValue("MachineName", &type, &multi), 0u);
  EXPECT_EQ(type, static_cast<DWORD>(platform::REG_MULTI_SZ));
  // The value is 17 bytes long: the 5 letters of the name and 12 zero bytes. It keeps the server's
  // own spelling although the key is in upper case.
  EXPECT_EQ(multi, std::string("nodeB") + std::string(12, '\0'));
  // The INI files lie in install_dir(), which SetUp registered as PathName. An empty default makes
  // a missing entry fail the comparison.
  char text[64] = {};
  platform::GetPrivateProfileString("Control", "SERVER_NAME", "", text, sizeof text,
                                    (install_dir() + "/TAVO.INI").c_str());
  EXPECT_STREQ(text, "TAVOVS");
  platform::GetPrivateProfileString("Control", "Quorin", "", text, sizeof text, (install_dir() + "/TAVO.INI").c_str());
  EXPECT_STREQ(text, "1");
  platform::GetPrivateProfileString("Env", "SetDef", "", text, sizeof text, (install_dir() + "/TVOPSVC.INI").c_str());
  EXPECT_STREQ(text, "0");

  // A rights entry that has no entry of this node (this node being one of
  // the group's servers): the rights fail, the rest is still done.
  put(sec + "\\ZZZ", "x", 1);
  // Set back to 0 so that the 1 read afterwards can only come from this second conversion.
  put("SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO", "QueueJobControl", 0);
  EXPECT_EQ(SetProperty("g1", 0), tvcl::kSetRightsFailed);
  EXPECT_EQ(get("SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO", "QueueJobControl"), 1u);
}

// Without hostd the services cannot start: each start of the suite is one
// report 0xE00025E6, which counts the starts.
TEST_F(ClusterTest, ANodeFailoverStartsTheSuiteOnceAtItsEnd) {
  AddSuiteGroup("g1", "TAVOVS", 1, "");
  ASSERT_EQ(TvclInitialize(), 0u);
  // The settings make g1 the suite's server, which the watcher needs in order to react to it. The
  // rights result is expected, as this test has no rights store either.
  ASSERT_EQ(SetProperty("g1", 0, tmp() + "/v/"), tvcl::kSetRightsFailed);
  ASSERT_EQ(TvclStartGroupWatcher(), 0u);
  EXPECT_EQ(Reports(0xE00025E6), 0) << "nothing online here at the start";
  // The group's state is changed before any event is pushed, so the watcher finds g1 online on
  // this node whenever it looks.
  fake_->SetGroup("g1", 2, "nodeA");
  // Code 4 opens the node failover and code 5 below closes it. The two records with code 20
  // between them report the same group move twice, and neither may start the suite.
  fake_->PushEvent(4, "nodeB", "", "");
  fake_->PushEvent(20, "g1", "nodeB", "nodeA");
  fake_->PushEvent(20, "g1", "nodeB", "nodeA");
  // Waits at most 200 * 10 ms = 2 seconds for the watcher to take all three records.
  for (int i = 0; i < 200 && fake_->Pending() != 0; ++i) usleep(10000);
  EXPECT_EQ(Reports(0xE00025E6), 0) << "group failover ends within a node failover start nothing";
  fake_->PushEvent(5, "nodeB", "", "");
  // Waits up to 5 seconds but goes on at the first report, so a quick start does not slow the
  // test.
  for (int i = 0; i < 500 && Reports(0xE00025E6) == 0; ++i) usleep(10000);
  EXPECT_EQ(Reports(0xE00025E6), 1);
  fake_->PushEvent(99, "g1", "", "");  // an unknown code changes nothing
  // The watcher is stopped before the last count, so a second start would have been reported by
  // then.
  TvclStopGroupWatcher();
  EXPECT_EQ(Reports(0xE00025E6), 1);
  // The environment was set for the virtual server before the services.
  platform::RegKey k;
  ASSERT_EQ(k.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO"), 0u);
  std::string name;
  EXPECT_EQ(k.GetString("MachineName", &name), 0u);
  EXPECT_EQ(name, "TAVOVS");
}

TEST_F(ClusterTest, TheOperationsAnswerBadInputWithTheirCodes) {
  AddSuiteGroup("g1", "TAVOVS", 2, "nodeA");
  // A group without servers, for the null primary server checked further down.
  fake_->AddGroup("empty", 1, "", "");
  ASSERT_EQ(TvclInitialize(), 0u);
  // One connection for the whole test, because enumerator ids are known just to the connection
  // that made them.
  tvclsvc::Connection c;
  // Sends one request straight to Dispatch, without a pipe, and splits the reply: the first u32 is
  // returned, the second goes to ret, and the outputs start at byte 8.
  auto call = [&](tvclsvc::Writer w, DWORD* ret, std::string* out) {
    std::string reply = tvclsvc::Dispatch(w.data(), &c);
    tvclsvc::Reader r(reply.data(), reply.size());
    DWORD hr = 0;
    r.U32(&hr);
    r.U32(ret);
    *out = reply.substr(8);
    return hr;
  };
  // Every request begins with the operation and a zero; the caller appends the arguments.
  auto req = [](DWORD op) {
    tvclsvc::Writer w;
    w.U32(op);
    w.U32(0);
    return w;
  };
  DWORD ret = 0;
  std::string out;
  tvclsvc::Writer w = req(tvclsvc::kGetVirtualServerStatus);
  w.Str(std::string("nosuch"));
  EXPECT_EQ(call(w, &ret, &out), tvclsvc::S_FALSE);
  EXPECT_EQ(ret, 2u);
  // The status is sent even when the group is unknown, as 0xFFFFFFFF.
  DWORD stat = 0;
  memcpy(&stat, out.data(), 4);
  EXPECT_EQ(stat, 0xFFFFFFFFu);
  w = req(tvclsvc::kGetRealComputerName);
  w.Str(std::string("NOSUCHVS"));
  EXPECT_EQ(call(w, &ret, &out), tvclsvc::RPC_E_INVALID_PARAMETER);
  EXPECT_EQ(ret, 0u);
  w = req(tvclsvc::kGetGroup);
  // An absurd count is answered with an error and code 122, the Win32 code for a buffer that is
  // too small.
  w.U32(0xFFFFFFFFu);
  EXPECT_EQ(call(w, &ret, &out), tvclsvc::E_POINTER);
  EXPECT_EQ(ret, 122u);
  w = req(tvclsvc::kGetTavoServerStatus);
  EXPECT_EQ(call(w, &ret, &out), tvclsvc::S_FALSE) << "no group is the suite's server";
  EXPECT_EQ(ret, 2u);

  // The enumerator: Next past the end, Skip past the end, Clone from the start.
  EXPECT_EQ(call(req(tvclsvc::kEnumCreate), &ret, &out), tvclsvc::S_OK);
  DWORD id = 0;
  memcpy(&id, out.data(), 4);
  w = req(tvclsvc::kEnumNext);
  w.U32(id);
  // Five groups are asked for and two exist. The call still gives S_OK, so a client must go by the
  // fetched count.
  w.U32(5);
  EXPECT_EQ(call(w, &ret, &out), tvclsvc::S_OK);
  tvclsvc::Reader r(out.data(), out.size());
  DWORD fetched = 0;
  r.U32(&fetched);
  EXPECT_EQ(fetched, 2u);
  tvclsvc::TAVOCLUSTERGROUP a, b;
  // The records come in the order in which the groups were added: g1, then "empty".
  ASSERT_TRUE(r.Group(&a) && r.Group(&b));
  EXPECT_EQ(a.m_strPrimaryServer, std::optional<std::string>("nodeA"));
  EXPECT_FALSE(b.m_strPrimaryServer.has_value()) << "an empty server list gives a null string";
  // The Next above used up both groups, so even a skip of one runs past the end.
  w = req(tvclsvc::kEnumSkip);
  w.U32(id);
  w.U32(1);
  EXPECT_EQ(call(w, &ret, &out), tvclsvc::S_FALSE);
  // The original stands at its end here, so a clone that copied its position would fetch nothing.
  w = req(tvclsvc::kEnumClone);
  w.U32(id);
  ASSERT_EQ(call(w, &ret, &out), tvclsvc::S_OK);
  DWORD clone = 0;
  memcpy(&clone, out.data(), 4);
  w = req(tvclsvc::kEnumNext);
  w.U32(clone);
  w.U32(1);
  call(w, &ret, &out);
  tvclsvc::Reader rc(out.data(), out.size());
  rc.U32(&fetched);
  ASSERT_EQ(fetched, 1u);
  ASSERT_TRUE(rc.Group(&a));
  EXPECT_EQ(a.m_strGroupName, std::optional<std::string>("g1")) << "a clone starts at the first group";
}

}  // namespace
