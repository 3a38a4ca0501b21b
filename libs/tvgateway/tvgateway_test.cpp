/*
 * Checks the gateway in two ways: as a loaded library, whose exports must be found by name, and
 * through direct calls, with a pipe's server and client end in one process. The second test is a
 * single sequence in which each step needs the state left by the one before: connect, read, reply,
 * disconnect, close. One overlapped record serves the connect first and the read afterwards.
 */
#include "libs/tvgateway/tvgateway.h"

#include <dlfcn.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"
#include "tests/support/machine_root.h"

namespace {

using namespace platform;

constexpr uint32_t kReadWrite = kPipeAccessRead | kPipeAccessWrite;

class GatewayTest : public tvtest::MachineRootTest {};

TEST_F(GatewayTest, EveryOrdinalIsAnExportOfTheLibrary) {
  std::string path = BinDir() + "/libtvgateway.so";
  // RTLD_NOW makes a symbol that can't be resolved fail here, with the reason from dlerror, and
  // not at some later call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (int ordinal = 2; ordinal <= 12; ++ordinal) {
    const char* name = TvgOrdinalName(ordinal);
    if (ordinal == 9) {
      EXPECT_EQ(name, nullptr);
      continue;
    }
    ASSERT_NE(name, nullptr) << ordinal;
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  }
  EXPECT_NE(::dlsym(lib, "TvgGetLastError"), nullptr);
  ::dlclose(lib);
}

TEST_F(GatewayTest, ServerAndClientThroughTheExports) {
  const char* name = "\\\\.\\pipe\\tavoCLN";
  TVG_HANDLE server = TvgCreateNamedPipe(name, PIPE_ACCESS_DUPLEX | PIPE_FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 255, 32012, 32012, 0, nullptr);
  ASSERT_NE(server, TVG_INVALID_HANDLE);
  Event io = CreateEvent(true, false);
  TVG_OVERLAPPED ov = {};
  ov.hEvent = &io;
  // No client exists yet, so the connect stays pending; the wait below completes it once the
  // client has opened the pipe.
  EXPECT_EQ(TvgConnectNamedPipe(server, &ov), 0);
  EXPECT_EQ(TvgGetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);  // the caller's own last error agrees

  TVG_HANDLE client =
      TvgCreateFile(name, kReadWrite, 0, nullptr, TVG_OPEN_EXISTING, PIPE_FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(client, TVG_INVALID_HANDLE);
  uint32_t n = 0;
  ASSERT_NE(TvgGetOverlappedResult(server, &ov, &n, 1), 0);
  EXPECT_TRUE(io.IsSet());
  uint32_t mode = PIPE_READMODE_MESSAGE;
  ASSERT_NE(TvgSetNamedPipeHandleState(client, &mode, nullptr, nullptr), 0);

  // A read posted before the data comes, completed through ordinal 11.
  char buf[16];
  EXPECT_EQ(TvgReadFile(server, buf, sizeof buf, &n, &ov), 0);
  EXPECT_EQ(TvgGetLastError(), ERROR_IO_PENDING);
  // With wait 0 the call must come back at once and leave the read running.
  EXPECT_EQ(TvgGetOverlappedResult(server, &ov, &n, 0), 0);
  EXPECT_EQ(TvgGetLastError(), ERROR_IO_INCOMPLETE);
  TVG_OVERLAPPED wov = {};
  Event wio = CreateEvent(true, false);
  wov.hEvent = &wio;
  const std::string request = "a request longer than sixteen";
  BOOL wrote = TvgWriteFile(client, request.data(), static_cast<uint32_t>(request.size()), &n, &wov);
  EXPECT_NE(wrote, 0);
  // The message has 29 bytes and the buffer 16: the read ends with "a request longer" and
  // ERROR_MORE_DATA, so the call returns 0 although 16 bytes arrived. The remaining 13 fit the
  // next read, which succeeds.
  EXPECT_EQ(TvgGetOverlappedResult(server, &ov, &n, 1), 0);
  EXPECT_EQ(TvgGetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(ov.InternalHigh, 16u);
  std::string got(buf, n);
  ASSERT_NE(TvgReadFile(server, buf, sizeof buf, &n, nullptr), 0);
  got.append(buf, n);
  EXPECT_EQ(got, request);

  ASSERT_NE(TvgWriteFile(server, "reply", 5, &n, nullptr), 0);
  // Reads on a thread of its own, since the flush below holds this thread until the reply has been
  // taken.
  auto reader = std::async(std::launch::async, [&] {
    char in[16];
    uint32_t got_n = 0;
    TVG_BOOL ok = TvgReadFile(client, in, sizeof in, &got_n, nullptr);
    return ok ? std::string(in, got_n) : std::string("failed");
  });
  EXPECT_NE(TvgFlushFileBuffers(server), 0);  // returns once the client has read it
  EXPECT_EQ(reader.get(), "reply");
  EXPECT_NE(TvgDisconnectNamedPipe(server), 0);
  EXPECT_EQ(TvgReadFile(client, buf, sizeof buf, &n, nullptr), 0);
  EXPECT_EQ(TvgGetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_NE(TvgCloseHandle(client), 0);
  EXPECT_NE(TvgCloseHandle(server), 0);

  // Closed and made-up handles are refused, not followed.
  EXPECT_EQ(TvgCloseHandle(server), 0);
  EXPECT_EQ(TvgGetLastError(), ERROR_INVALID_HANDLE);
  // It has the form of a real handle, 0x1000 + 4 * 141, but so many were never opened here.
  EXPECT_EQ(TvgReadFile(reinterpret_cast<TVG_HANDLE>(0x1234), buf, 1, &n, nullptr), 0);
  EXPECT_EQ(TvgGetLastError(), ERROR_INVALID_HANDLE);
  // With both ends closed no instance bears the name any more, so the open finds nothing.
  EXPECT_EQ(TvgCreateFile(name, kReadWrite, 0, nullptr, TVG_OPEN_EXISTING, 0, nullptr), TVG_INVALID_HANDLE);
  EXPECT_EQ(TvgGetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
