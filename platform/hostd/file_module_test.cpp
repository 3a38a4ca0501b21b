// hostd's file requests: share paths of this machine only, kept beneath the
// share's folder, done with the rights of the authenticated caller.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostd/modules.h"
#include "platform/hostd/server.h"
#include "platform/hostlink/client.h"
#include "platform/netapi/netapi.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace hostd {
namespace {

using namespace platform;

struct Reply {
  // Preset to a value no test expects, so a call that never reached a handler can't pass for
  // success, which is 0.
  DWORD status = 0xFFFFFFFFu;
  std::string body;
};

// One request on a connection of its own; status 0xFFFFFFFF when the call
// itself failed.
Reply Call(WORD op, const std::string& body) {
  HostConnection c;
  Reply out;
  if (c.Open(".") != 0) return out;
  Frame f;
  // Two results are kept apart: the return value of Call tells whether the exchange worked,
  // f.status what hostd answered.
  if (c.Call(op, body, &f) != 0) return out;
  out.status = f.status;
  out.body = f.body;
  return out;
}

// The fields must go out in this order: path, disposition, offset, data. The body of the reply is
// ignored.
DWORD Write(const std::string& path, DWORD disposition, const std::string& data, std::uint64_t offset = 0) {
  return Call(kOpFileWrite, BodyWriter().Bytes(path).U32(disposition).U64(offset).Bytes(data).Take()).status;
}

// On a refusal *data and *size keep their old values. A reply that is cut short or has bytes left
// over comes back as ERROR_INVALID_DATA, so a change of the layout fails the test instead of
// giving odd data.
DWORD Read(const std::string& path, std::string* data, std::uint64_t offset = 0, DWORD length = 4096,
           std::uint64_t* size = nullptr) {
  Reply r = Call(kOpFileRead, BodyWriter().Bytes(path).U64(offset).U32(length).Take());
  if (r.status != 0) return r.status;
  BodyReader br(r.body);
  const std::uint64_t s = br.U64();
  // Read only to step over a field the tests don't check; without it Bytes() would start at the
  // wrong place.
  br.U64();
  *data = br.Bytes();
  if (size) *size = s;
  return br.Done() ? 0 : ERROR_INVALID_DATA;
}

// Either result may be left out by passing null. The reply holds the kind (0 for a file, 1 for a
// folder), the size and one more 64-bit field that is skipped.
DWORD Stat(const std::string& path, DWORD* kind = nullptr, std::uint64_t* size = nullptr) {
  Reply r = Call(kOpFileStat, BodyWriter().Bytes(path).Take());
  if (r.status != 0) return r.status;
  BodyReader br(r.body);
  const DWORD k = br.U32();
  const std::uint64_t s = br.U64();
  br.U64();
  if (kind) *kind = k;
  if (size) *size = s;
  return br.Done() ? 0 : ERROR_INVALID_DATA;
}

DWORD Copy(const std::string& from, const std::string& to, bool fail_if_exists) {
  return Call(kOpFileCopy, BodyWriter().Bytes(from).Bytes(to).U32(fail_if_exists ? 1 : 0).Take()).status;
}

DWORD Delete(const std::string& path) { return Call(kOpFileDelete, BodyWriter().Bytes(path).Take()).status; }

// Reads the disk directly, not through hostd, so it checks what a request really did. A missing
// file gives "" just like an empty one, which is why the tests ask access() whether a file is
// gone.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set by chmod because the umask would cut the one given at creation. The temporary
// stream is closed at the end of its statement, so the data is written by then. A failed ASSERT
// leaves only Put, not the test that called it.
void Put(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A hostd server on loopback with the file requests, and share OUT of this
// machine on <tmp>/out.
class HostdFileTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    TV_REQUIRE(::geteuid() == 0) << "the share table and the users' rights need root";
    std::string c;
    TV_REQUIRE(MakeCredential("probe", &c).ok()) << "munged is not running (scripts/daemons start-test-deps)";
    // A plain user needs search permission on this folder to reach the share below it.
    ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
    out_ = tmp() + "/out";
    ASSERT_TRUE(MakeDirs(out_ + "/sub", 0755));
    ShareInfo share;
    share.name = "OUT";
    share.path = out_;
    ASSERT_EQ(NetShareAdd("", share), 0u);
    AddCoreHandlers(&server_);
    AddFileHandlers(&server_);
    // No port is chosen here; the one in use is asked from the server after Start and passed on in
    // TAVO_HOSTD_PORT.
    ServerOptions o;
    o.address_be = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(server_.Start(o), 0u);
    ::setenv("TAVO_HOSTD_PORT", std::to_string(server_.port()).c_str(), 1);
  }
  void TearDown() override {
    server_.Stop();
    ::unsetenv("TAVO_HOSTD_PORT");
    MachineRootTest::TearDown();
  }

  // P("sub\\a.dat") gives \\ANYHOST\OUT\sub\a.dat. It is static so that the lambda without
  // captures given to RunAs can call it.
  static std::string P(const std::string& rest) { return "\\\\ANYHOST\\OUT\\" + rest; }

  std::string out_;
  Server server_;
};

TEST_F(HostdFileTest, WritesReadsCopiesAndDeletesInAShare) {
  EXPECT_EQ(Write(P("sub\\a.dat"), kFileCreateNew, "0000000004\r\n"), 0u);
  EXPECT_EQ(Slurp(out_ + "/sub/a.dat"), "0000000004\r\n");
  EXPECT_EQ(Write(P("sub\\a.dat"), kFileCreateNew, "x"), ERROR_FILE_EXISTS) << "a new file only";
  EXPECT_EQ(Write(P("sub\\a.dat"), kFileReplace, "0000000009\r\n0000000010\r\n"), 0u);
  EXPECT_EQ(Slurp(out_ + "/sub/a.dat"), "0000000009\r\n0000000010\r\n");
  EXPECT_NE(::access((out_ + "/sub/a.dat.new").c_str(), F_OK), 0) << "nothing left beside it";
  // Offset 9 is the last digit of the first line: 0000000009 becomes 0000000007 and the length
  // stays at 24, two lines of 12 bytes.
  EXPECT_EQ(Write(P("sub\\a.dat"), kFileWriteAt, "7", 9), 0u);

  std::string data;
  std::uint64_t size = 0;
  // Five bytes from offset 9 are the 7, CR, LF and two zeros of the second line; size is that of
  // the whole file, not of the piece.
  ASSERT_EQ(Read(P("sub/a.dat"), &data, 9, 5, &size), 0u) << "either separator";
  EXPECT_EQ(data, "7\r\n00");
  EXPECT_EQ(size, 24u);
  ASSERT_EQ(Read(P("sub\\a.dat"), &data, 30), 0u);
  EXPECT_EQ(data, "") << "past the end: nothing";
  // Starts at neither 0 nor 1, so a Stat that leaves it unset is noticed.
  DWORD kind = 9;
  ASSERT_EQ(Stat(P("sub\\a.dat"), &kind, &size), 0u);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(size, 24u);
  ASSERT_EQ(Stat(P("sub"), &kind), 0u);
  EXPECT_EQ(kind, 1u);

  EXPECT_EQ(Copy(P("sub\\a.dat"), P("a.bak"), false), 0u);
  EXPECT_EQ(Slurp(out_ + "/a.bak"), Slurp(out_ + "/sub/a.dat"));
  EXPECT_EQ(Copy(P("sub\\a.dat"), P("a.bak"), true), ERROR_FILE_EXISTS);
  EXPECT_EQ(Delete(P("a.bak")), 0u);
  EXPECT_NE(::access((out_ + "/a.bak").c_str(), F_OK), 0);

  struct Case {
    const char* what;
    DWORD got;
    DWORD want;
  };
  // The requests run in the order of the rows while the array is filled, before the loop compares
  // anything. The first row relies on a.bak having been deleted above.
  const Case kCases[] = {
      {"delete a missing file", Delete(P("a.bak")), ERROR_FILE_NOT_FOUND},
      {"stat a missing file", Stat(P("sub\\none")), ERROR_FILE_NOT_FOUND},
      {"stat in a missing folder", Stat(P("none\\x")), ERROR_PATH_NOT_FOUND},
      {"write in a missing folder", Write(P("none\\x"), kFileReplace, "x"), ERROR_PATH_NOT_FOUND},
      {"read a folder", Read(P("sub"), &data), ERROR_ACCESS_DENIED},
      {"delete a folder", Delete(P("sub")), ERROR_ACCESS_DENIED},
      {"copy a missing file", Copy(P("none.dat"), P("x.dat"), false), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(HostdFileTest, NothingOutsideTheShareAndNothingOverTheCaps) {
  // A sibling of the share's folder, so only ".." or a link can lead there from the share.
  const std::string outside = tmp() + "/outside";
  ASSERT_TRUE(MakeDirs(outside, 0755));
  Put(outside + "/victim", "keep", 0644);
  Put(out_ + "/inside.txt", "in", 0644);
  ASSERT_EQ(::symlink(outside.c_str(), (out_ + "/away").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (out_ + "/planted").c_str()), 0);
  // A relative target is resolved from the link's own folder, so this one stays in the share.
  ASSERT_EQ(::symlink("inside.txt", (out_ + "/near").c_str()), 0);
  // A file larger than any request may take (sparse).
  {
    const int fd = ::open((out_ + "/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // One byte over the cap, the smallest size a copy must refuse.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxShareFile) + 1), 0);
    ::close(fd);
  }

  std::string data;
  struct Case {
    const char* what;
    DWORD got;
    DWORD want;
  };
  // The caller is root, so file modes can't cause these refusals; they come from the bounds of the
  // share. A new file over "planted" gets ERROR_FILE_EXISTS instead, as the link itself already
  // holds the name. One byte written at offset kMaxShareFile would make the file one byte too
  // long.
  const Case kCases[] = {
      {"unknown share", Read("\\\\H\\NOSHARE\\inside.txt", &data), ERROR_BAD_NET_NAME},
      {"no share", Stat("\\\\H"), ERROR_BAD_NET_NAME},
      {"not a share path", Read("/etc/passwd", &data), ERROR_BAD_PATHNAME},
      {"drive path", Read("C:\\x", &data), ERROR_BAD_PATHNAME},
      {"climbing out", Read(P("..\\outside\\victim"), &data), ERROR_ACCESS_DENIED},
      {"climbing out deeper", Read(P("sub\\..\\..\\outside\\victim"), &data), ERROR_ACCESS_DENIED},
      {"absolute rest", Read(P("\\etc\\passwd"), &data), ERROR_ACCESS_DENIED},
      {"folder link out", Read(P("away\\victim"), &data), ERROR_ACCESS_DENIED},
      {"file link out", Read(P("planted"), &data), ERROR_ACCESS_DENIED},
      {"write through a folder link out", Write(P("away\\victim"), kFileReplace, "lost"), ERROR_ACCESS_DENIED},
      {"write into a file link out", Write(P("planted"), kFileWriteAt, "lost"), ERROR_ACCESS_DENIED},
      {"new file over a link", Write(P("planted"), kFileCreateNew, "lost"), ERROR_FILE_EXISTS},
      {"copy out", Copy(P("inside.txt"), P("..\\outside\\victim"), false), ERROR_ACCESS_DENIED},
      {"copy from out", Copy(P("planted"), P("x.txt"), false), ERROR_ACCESS_DENIED},
      {"delete out", Delete(P("away\\victim")), ERROR_ACCESS_DENIED},
      {"read over the chunk", Read(P("inside.txt"), &data, 0, kMaxFileChunk + 1), ERROR_INVALID_PARAMETER},
      {"write beyond the cap", Write(P("inside.txt"), kFileWriteAt, "x", kMaxShareFile), ERROR_FILE_TOO_LARGE},
      {"copy over the cap", Copy(P("big"), P("big2"), false), ERROR_FILE_TOO_LARGE},
      {"bad disposition", Write(P("x"), 9, "x"), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(Slurp(outside + "/victim"), "keep");

  // A link that stays inside is followed; replacing a link replaces the
  // link itself, never what it leads to.
  ASSERT_EQ(Read(P("near"), &data), 0u);
  EXPECT_EQ(data, "in");
  ASSERT_EQ(Write(P("planted"), kFileReplace, "mine"), 0u);
  EXPECT_EQ(Slurp(outside + "/victim"), "keep");
  // Slurp follows links, so "mine" here and "keep" in victim together show that planted is now a
  // file of its own.
  EXPECT_EQ(Slurp(out_ + "/planted"), "mine");
  ASSERT_EQ(Delete(P("near")), 0u);
  EXPECT_EQ(Slurp(out_ + "/inside.txt"), "in") << "deleting a link leaves its target";
  // Large reads come in pieces at any offset.
  std::uint64_t size = 0;
  // The file ends at kMaxShareFile + 1, so 3 of the 16 bytes asked for are left, zeros from the
  // hole. The cap stops writes and copies, not reads.
  ASSERT_EQ(Read(P("big"), &data, kMaxShareFile - 2, 16, &size), 0u);
  EXPECT_EQ(data, std::string(3, '\0'));
  EXPECT_EQ(size, kMaxShareFile + 1);
}

TEST_F(HostdFileTest, ACallerReadsAndWritesOnlyWhatItMayLocally) {
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr) << "user tavouser is missing (scripts/daemons start-test-deps)";
  // Copied because getpwnam returns static storage that a later lookup may overwrite, and the uid
  // is needed again at the end.
  const uid_t plain = pw->pw_uid;
  Put(out_ + "/secret", "root only", 0600);
  Put(out_ + "/public", "everyone", 0644);
  Put(out_ + "/sub/rootfile", "root's", 0644);
  // The one folder in the share that tavouser may write to; the share's root and sub belong to
  // root with mode 0755.
  ASSERT_TRUE(MakeDirs(out_ + "/mine", 0755));
  ASSERT_EQ(::chown((out_ + "/mine").c_str(), plain, pw->pw_gid), 0);

  // Each check returns a number of its own, so code names the first that failed: 13 means that a
  // new file in sub was not refused.
  const int code = tvtest::RunAs("tavouser", [] {
    std::string data;
    if (Read(P("secret"), &data) != ERROR_ACCESS_DENIED) return 10;
    // The target folder is his own, so only the mode of the source can cause the refusal.
    if (Copy(P("secret"), P("mine\\copy"), false) != ERROR_ACCESS_DENIED) return 11;
    if (Read(P("public"), &data) != 0 || data != "everyone") return 12;
    if (Write(P("sub\\new"), kFileCreateNew, "x") != ERROR_ACCESS_DENIED) return 13;
    if (Write(P("sub\\rootfile"), kFileReplace, "x") != ERROR_ACCESS_DENIED) return 14;
    if (Write(P("public"), kFileWriteAt, "x") != ERROR_ACCESS_DENIED) return 15;
    // Deleting depends on write permission on the folder, not on the file, and sub is root's.
    if (Delete(P("sub\\rootfile")) != ERROR_ACCESS_DENIED) return 16;
    // The two successes show that he is not simply refused every write.
    if (Write(P("mine\\list.dat"), kFileCreateNew, "0000000001\r\n") != 0) return 17;
    if (Copy(P("public"), P("mine\\public.bak"), false) != 0) return 18;
    return 0;
  });
  EXPECT_EQ(code, 0);
  struct stat st {};
  ASSERT_EQ(::stat((out_ + "/mine/list.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, plain) << "made by the caller, not by hostd";
  EXPECT_EQ(Slurp(out_ + "/sub/rootfile"), "root's");
  EXPECT_NE(::access((out_ + "/sub/new").c_str(), F_OK), 0);
  // hostd's own threads kept their rights.
  std::string data;
  // Root asks again after the user's requests; a thread still holding tavouser's rights would be
  // denied this 0600 file.
  ASSERT_EQ(Read(P("secret"), &data), 0u);
  EXPECT_EQ(data, "root only");
}

}  // namespace
}  // namespace hostd
