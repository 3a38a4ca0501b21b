/*
 * Checks the translation of errno values to Win32 and Winsock codes, the separation of last errors
 * between threads, and the ending of system message texts.
 */
#include "platform/error/error.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, ErrnoMapsToTheNumbersCallersTest) {
  struct Case {
    int err;
    DWORD win32;
    DWORD wsa;
  };
  // EPIPE and EAGAIN share ERROR_NO_DATA but differ in the Winsock column, so both mappings are
  // checked per case.
  const Case kCases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND, WSAEINVAL},      {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
      {EPIPE, ERROR_NO_DATA, WSAESHUTDOWN},           {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
      {ECONNRESET, ERROR_BROKEN_PIPE, WSAECONNRESET}, {ETIMEDOUT, ERROR_SEM_TIMEOUT, WSAETIMEDOUT},
      {ENOSPC, ERROR_DISK_FULL, WSAENOBUFS},          {EAGAIN, ERROR_NO_DATA, WSAEWOULDBLOCK},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Win32FromErrno(c.err), c.win32) << c.err;
    EXPECT_EQ(WsaFromErrno(c.err), c.wsa) << c.err;
  }
  EXPECT_EQ(Win32FromErrno(123456), ERROR_GEN_FAILURE);
}

TEST(Error, LastErrorIsPerThread) {
  SetLastError(ERROR_PIPE_BUSY);
  // Starts nonzero, so the 0 expected below must come from the new thread's read.
  DWORD seen = 1;
  std::thread([&] {
    seen = GetLastError();
    SetLastError(ERROR_MORE_DATA);
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
}

TEST(Error, SystemMessageEndsWithLineBreakAndIsEmptyForUnknown) {
  std::string text = SystemMessage(ERROR_FILE_NOT_FOUND);
  // Ends the test on shorter text, where size() - 2 would wrap around and substr would throw.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(SystemMessage(0xDEADBEEF), "");
}

}  // namespace
}  // namespace platform
