// GETSTDOUT, DELSTDOUT and COPYFILE through real connections: who may
// read which file, files outside the service's folders, links out of them,
// bad bodies, and files larger than the data buffer.
#include "services/tvopsvc/api/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/path/path.h"
#include "services/tvopsvc/api/test_peer.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

namespace tvapi = common::tvapi;
using common::TVAPI_RESPONSE_HEADER;
using testing::FixedJobs;
using testing::RawClient;

// Gives the four bytes in the machine's own order, the form ReadJobNo copies back with memcpy. Job
// 2 on a little-endian machine becomes 02 00 00 00.
std::string Word(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// COPYFILE body: the path in the first 257-byte field, the destination in
// the second.
std::string CopyBody(const std::string& path) {
  // The body is 2 * 257 = 514 zero bytes, so a path of up to 256 bytes keeps a terminator inside
  // the first field, where HandleCopyFile searches for it. The min below stops a longer path from
  // running into the second field; it would fill the first one and be refused with kParameter.
  std::string b(2 * kCopyFilePathField, '\0');
  std::memcpy(b.data(), path.data(), std::min(path.size(), kCopyFilePathField));
  return b;
}

TEST(StdoutFileName, NameAndJobNumberBothWays) {
  EXPECT_EQ(StdoutFileName(255), "000000ff.tmp");
  EXPECT_EQ(StdoutFileName(0x7fffffff), "7fffffff.tmp");
  struct Case {
    const char* name;
    bool ok;
    DWORD job;
  };
  // The refused names differ from a good one in a single respect where possible: another
  // extension, seven digits instead of eight, or a 'g' that is no hexadecimal digit. "0000000a"
  // shows that the extension may be left out and that the digits are read in base 16, giving 10.
  const Case kCases[] = {
      {"000000ff.tmp", true, 255}, {"000000FF.TMP", true, 255}, {"0000000a", true, 10},  {"000000ff.txt", false, 0},
      {"00000ff.tmp", false, 0},   {"0000000g.tmp", false, 0},  {"notes.txt", false, 0}, {"", false, 0},
  };
  for (const Case& c : kCases) {
    DWORD job = 0;
    EXPECT_EQ(JobOfStdoutFile(c.name, &job), c.ok) << c.name;
    // JobOfStdoutFile leaves *job_no untouched when it returns false, so the number is compared
    // for accepted names only.
    if (c.ok) {
      EXPECT_EQ(job, c.job) << c.name;
    }
  }
}

// Builds a standard-output folder and a sibling folder outside it, then starts a real server on
// the first. File numbers and job numbers are chosen together, so that each refusal in the tables
// has one cause; changing a file here means checking the owner added for the same number.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
    out_ = dir_.path() + "/stdout";
    outside_ = dir_.path() + "/outside";
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    // Larger than the 8192-byte data buffer: SendFile needs three chunks of 8192, 8192 and 3616
    // bytes. The letters repeat every 26 bytes, which does not divide 8192, so the chunks start
    // with 'a', 'c' and 'e' and a repeated or swapped chunk changes the content.
    big_.resize(20000);
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    tvtest::WriteFile(out_ + "/00000001.tmp", big_);              // nobody's job
    tvtest::WriteFile(out_ + "/00000002.tmp", "alice's output");  // another user's job
    tvtest::WriteFile(out_ + "/00000005.tmp", "");                // nobody's, empty
    tvtest::WriteFile(out_ + "/00000009.tmp", "no such job");     // job unknown
    tvtest::WriteFile(out_ + "/notes.txt", "service notes");
    tvtest::WriteFile(outside_ + "/secret", "secret");
    // Job 4 belongs to nobody, so when nobody asks for it the refusal comes from the link check in
    // OpenBelow and not from the ownership check.
    ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (out_ + "/00000004.tmp").c_str()), 0);
    // A link in the middle of a path: "up/secret" must fail at "up", before the file behind it is
    // looked at.
    ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/up").c_str()), 0);
    // A folder with a valid output name. Reading it fails the regular-file test in OpenBelow, and
    // deleting it stops at the S_ISDIR test in HandleDelStdout.
    ASSERT_EQ(::mkdir((out_ + "/00000006.tmp").c_str(), 0755), 0);
    // Job 3 has an owner but no file, and file 9 has no job added here. The first leads to "not
    // found", the second to a refusal for an ordinary user, because MaySeeJob needs a job record
    // to compare the owner.
    jobs_.Add(1, "nobody");
    jobs_.Add(2, "alice");
    jobs_.Add(3, "nobody");
    jobs_.Add(4, "nobody");
    jobs_.Add(5, "nobody", 1);
    jobs_.Add(6, "nobody");
    jobs_.Add(7, "alice");

    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.recv_time_limit_ms = 2000;
    o.log = log_.Sink();
    manager_ = std::make_unique<TvapiManagerEx>(o);
    // The handlers keep the bare pointer to jobs_, so jobs_ must live as long as the server. It is
    // declared before manager_ and therefore destroyed after it.
    InstallFileHandlers(*manager_, &jobs_, FileOptions{out_, {}, {}});
    ASSERT_EQ(manager_->Start(), 0u);
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped early at a failed check. Stopping here matters
    // because log_ is declared after manager_ and is destroyed first; the server must not log once
    // its sink's target is gone.
    if (manager_) manager_->Stop();
  }
  bool Logged(const std::string& part) { return log_.Contains(part); }

  tvtest::TempDir dir_;
  std::string out_, outside_, big_;
  FixedJobs jobs_;
  std::unique_ptr<TvapiManagerEx> manager_;
  testing::LogLines log_;
};

// One request and its expected answer. A null content, used for refusals and deletions, means that
// the answer must carry no data at all.
struct FileCase {
  const char* name;
  DWORD id;
  std::string body;  // built in the test from the fields below when empty
  DWORD job;
  const char* path;  // COPYFILE: below the stdout folder ("@" = outside folder)
  DWORD error;
  const char* content;  // expected bytes on success; "*" = the 20000-byte file
};

// All requests of one identity go over one connection, so a wrong byte
// count in any answer would also break the answers after it.
void RunCases(RawClient& c, const char* user, const std::vector<FileCase>& cases, const std::string& out,
              const std::string& outside, const std::string& big) {
  for (const FileCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::string body = k.body;
    // An empty body means "build it", so a table row cannot ask for a request without a body. The
    // empty-path case passes 514 zero bytes instead, which counts as a body of its own.
    if (body.empty()) {
      if (k.id == tvapi::COPYFILE) {
        std::string p = k.path;
        // With out as the standard-output folder, "@/secret" becomes outside + "/secret" and
        // "notes.txt" becomes out + "/notes.txt", while "/etc/shadow" is sent as written.
        if (p[0] == '@') p = outside + p.substr(1);
        else if (p[0] != '/') p = out + "/" + p;
        body = CopyBody(p);
      } else {
        body = Word(k.job);
      }
    }
    // A failed send or receive ends the loop, since later answers could no longer be matched to
    // their requests. The assertion returns from RunCases alone; the calling test goes on with its
    // own checks.
    ASSERT_EQ(c.Send(k.id, body, user), 0u);
    TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(c.Receive(&h, &data), 0u);
    // A response carries the request's number with the top bit set.
    EXPECT_EQ(h.ResponseId, k.id | 0x80000000u);
    EXPECT_EQ(h.Error, k.error);
    if (k.error == 0 && k.content != nullptr) {
      std::string want = std::strcmp(k.content, "*") == 0 ? big : k.content;
      EXPECT_EQ(data, want);
    } else {
      EXPECT_EQ(data, "");
    }
  }
}

// The strictest identity: no service account and no other-users right, so ownership decides about
// job files and everything else in the folder is refused.
TEST_F(FilesTest, OrdinaryUserReadsOnlyOwnJobsFilesInsideTheFolder) {
  TV_REQUIRE(!testing::CredentialOfNobody().empty()) << "no credential for uid 65534";
  const DWORD kOther = common::tverr::kOtherUsersJob;
  const DWORD kDenied = platform::ERROR_ACCESS_DENIED;
  // The order matters, because the rows share one set of files: job 1 is read and copied before it
  // is deleted, and the next row expects it to be gone. Error codes tell which check answered.
  // "notes.txt" is no job's name and gives access denied, while "00000002.tmp" maps to alice's job
  // and gives kOtherUsersJob. A missing file is kStdoutNotFound for GETSTDOUT, kParameter for
  // COPYFILE and success for DELSTDOUT.
  const std::vector<FileCase> kCases = {
      {"own job's output, larger than the buffer", tvapi::GETSTDOUT, "", 1, "", 0, "*"},
      {"own ended job, empty file", tvapi::GETSTDOUT, "", 5, "", 0, ""},
      {"another user's job", tvapi::GETSTDOUT, "", 2, "", kOther, nullptr},
      {"own job without output", tvapi::GETSTDOUT, "", 3, "", common::tverr::kStdoutNotFound, nullptr},
      {"output file is a link out", tvapi::GETSTDOUT, "", 4, "", kDenied, nullptr},
      {"output name is a folder", tvapi::GETSTDOUT, "", 6, "", kDenied, nullptr},
      {"unknown job's file", tvapi::GETSTDOUT, "", 9, "", kOther, nullptr},
      {"body too short", tvapi::GETSTDOUT, std::string(2, '\x01'), 0, "", common::tverr::kParameter, nullptr},
      {"copy own job's file", tvapi::COPYFILE, "", 0, "00000001.tmp", 0, "*"},
      {"copy with a . part", tvapi::COPYFILE, "", 0, "./00000001.tmp", 0, "*"},
      {"copy another user's job file", tvapi::COPYFILE, "", 0, "00000002.tmp", kOther, nullptr},
      {"copy a service file", tvapi::COPYFILE, "", 0, "notes.txt", kDenied, nullptr},
      {"copy outside the folders", tvapi::COPYFILE, "", 0, "@/secret", kDenied, nullptr},
      {"copy through ..", tvapi::COPYFILE, "", 0, "../outside/secret", kDenied, nullptr},
      {"copy through a folder link", tvapi::COPYFILE, "", 0, "up/secret", kDenied, nullptr},
      {"copy through a file link", tvapi::COPYFILE, "", 0, "00000004.tmp", kDenied, nullptr},
      {"copy /etc/shadow", tvapi::COPYFILE, "", 0, "/etc/shadow", kDenied, nullptr},
      {"copy a missing file", tvapi::COPYFILE, "", 0, "0000000a.tmp", common::tverr::kParameter, nullptr},
      {"copy path without terminator", tvapi::COPYFILE, std::string(300, 'x'), 0, "", common::tverr::kParameter,
       nullptr},
      {"copy empty path", tvapi::COPYFILE, std::string(514, '\0'), 0, "", common::tverr::kParameter, nullptr},
      {"delete another user's output", tvapi::DELSTDOUT, "", 2, "", kOther, nullptr},
      {"delete own output", tvapi::DELSTDOUT, "", 1, "", 0, nullptr},
      {"deleted output is gone", tvapi::GETSTDOUT, "", 1, "", common::tverr::kStdoutNotFound, nullptr},
      {"delete missing output", tvapi::DELSTDOUT, "", 3, "", 0, nullptr},
      {"delete a link: only the link goes", tvapi::DELSTDOUT, "", 4, "", 0, nullptr},
      {"delete a folder", tvapi::DELSTDOUT, "", 6, "", common::tverr::kStdoutNotDeleted, nullptr},
  };
  RawClient c(manager_->port(), true);
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "nobody", kCases, out_, outside_, big_);
  struct stat st {};
  EXPECT_EQ(::stat((out_ + "/00000002.tmp").c_str(), &st), 0) << "another user's file kept";
  // lstat looks at the link's own name, which must be gone. The next check shows that the target
  // kept its content, as unlinkat removes a link without following it.
  EXPECT_NE(::lstat((out_ + "/00000004.tmp").c_str(), &st), 0);
  EXPECT_EQ(tvtest::ReadFile(outside_ + "/secret"), "secret") << "link target kept";
  EXPECT_TRUE(Logged("[COPYFILE] refused"));
  // The log entry starts with the user name from the request; Who adds the authenticated name
  // after it, so only the beginning is matched.
  EXPECT_TRUE(Logged("[DELSTDOUT] job 1 by nobody"));
}

// The service account passes MaySeeJob before any job lookup, so even file 9 without a known job
// is served. The folder and link checks in HandleCopyFile and OpenBelow come before the rights
// test and apply to this account too.
TEST_F(FilesTest, ServiceAccountReadsEveryFileOfTheFolderButNothingOutside) {
  const std::vector<FileCase> kCases = {
      {"another user's output", tvapi::GETSTDOUT, "", 2, "", 0, "alice's output"},
      {"unknown job's output", tvapi::GETSTDOUT, "", 9, "", 0, "no such job"},
      {"a service file", tvapi::COPYFILE, "", 0, "notes.txt", 0, "service notes"},
      {"outside", tvapi::COPYFILE, "", 0, "@/secret", platform::ERROR_ACCESS_DENIED, nullptr},
      {"link out", tvapi::COPYFILE, "", 0, "up/secret", platform::ERROR_ACCESS_DENIED, nullptr},
      {"delete another user's output", tvapi::DELSTDOUT, "", 2, "", 0, nullptr},
  };
  RawClient c(manager_->port());
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "root", kCases, out_, outside_, big_);
}

// Without the use right nothing is read or deleted.
class NoUseRight : public RightsSource {
 public:
  // Grants the right that MayReadAll accepts but not the use right. The refusals therefore show
  // that HasUse is tested on its own and that the other right does not replace it.
  bool Check(const std::string&, const std::string&, DWORD* rights) override {
    *rights = common::kRightStop;
    return true;
  }
};

TEST_F(FilesTest, WithoutTheUseRightEveryRequestIsRefused) {
  // The fixture's server was built without a rights source, so it is stopped and replaced by one
  // that has it.
  manager_->Stop();
  NoUseRight rights;
  ManagerOptions o;
  o.any_port = true;
  o.address_be = 0x0100007f;
  o.rights = &rights;
  manager_ = std::make_unique<TvapiManagerEx>(o);
  InstallFileHandlers(*manager_, &jobs_, FileOptions{out_, {}, {}});
  ASSERT_EQ(manager_->Start(), 0u);
  const DWORD kNoUse = common::tverr::kNoUseRight;
  const std::vector<FileCase> kCases = {
      {"get", tvapi::GETSTDOUT, "", 1, "", kNoUse, nullptr},
      {"copy", tvapi::COPYFILE, "", 0, "00000001.tmp", kNoUse, nullptr},
      {"delete", tvapi::DELSTDOUT, "", 1, "", kNoUse, nullptr},
  };
  // All three refusals fit on one connection because each handler reads the request body before it
  // tests the right; an unread body would be taken for the next header.
  RawClient c(manager_->port());
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "root", kCases, out_, outside_, big_);
  // The delete row must be refused before unlinkat, not just answered with an error.
  EXPECT_EQ(tvtest::ReadFile(out_ + "/00000001.tmp"), big_);
}

// StdOutPath is usually a share path; COPYFILE paths may be too.
TEST_F(FilesTest, ShareFolderAndSharePathsLeadToTheLocalFolder) {
  manager_->Stop();
  const std::string out = out_;
  // Resolves one share name and ignores the server name. Any other share yields
  // ERROR_BAD_NET_NAME, which HandleCopyFile returns to the client unchanged. The lambda holds its
  // own copy of the folder, not a reference to the fixture.
  platform::SetShareResolver([out](std::string_view, std::string_view share, std::string* folder) {
    if (share != "TAVSOUT$") return platform::ERROR_BAD_NET_NAME;
    *folder = out;
    return platform::ERROR_SUCCESS;
  });
  ManagerOptions o;
  o.any_port = true;
  o.address_be = 0x0100007f;
  manager_ = std::make_unique<TvapiManagerEx>(o);
  // The folder is given with a trailing backslash, as a configured share path may be. LocalFolder
  // translates it at each request, and Normalized drops a trailing '/' before paths are compared
  // with it.
  InstallFileHandlers(*manager_, &jobs_, FileOptions{"\\\\SRV01\\TAVSOUT$\\", {}, {}});
  ASSERT_EQ(manager_->Start(), 0u);
  // The ".." row expects kParameter and not access denied: the path ends up as outside/secret
  // below the share's folder, where nothing of that name exists, and COPYFILE reports a missing
  // file as kParameter.
  const std::vector<FileCase> kCases = {
      {"output", tvapi::GETSTDOUT, "", 2, "", 0, "alice's output"},
      {"copy by share path", tvapi::COPYFILE, CopyBody("\\\\SRV01\\TAVSOUT$\\00000002.tmp"), 0, "", 0,
       "alice's output"},
      // ".." cannot climb above a share: the path stays inside it.
      {"copy by share path out of it", tvapi::COPYFILE, CopyBody("\\\\SRV01\\TAVSOUT$\\..\\outside\\secret"), 0, "",
       common::tverr::kParameter, nullptr},
      {"copy from another share", tvapi::COPYFILE, CopyBody("\\\\SRV01\\C$\\etc\\passwd"), 0, "",
       platform::ERROR_BAD_NET_NAME, nullptr},
  };
  RawClient c(manager_->port());
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "root", kCases, out_, outside_, big_);
  // The resolver is set outside the manager and would otherwise stay in force for later tests.
  platform::SetShareResolver(nullptr);
}

}  // namespace
}  // namespace opsvc::api
