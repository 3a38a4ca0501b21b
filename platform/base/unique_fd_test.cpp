#include "platform/base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include <gtest/gtest.h>

namespace platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// What an object holds once its descriptor has gone: moved from, moved
// over, released and destroyed in place (read back from the storage itself,
// as a thread still holding the object at exit would).
TEST(UniqueFdTest, AnObjectWhoseDescriptorWentHoldsNone) {
  UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a.ok());
  const int n = a.get();
  UniqueFd b(std::move(a));
  EXPECT_EQ(a.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(b.get(), n);
  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int m = c.get();
  c = std::move(b);
  EXPECT_EQ(b.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(c.get(), n);
  EXPECT_FALSE(IsOpen(m)) << "the descriptor moved over is closed";
  EXPECT_EQ(c.release(), n);
  EXPECT_EQ(c.get(), -1);
  EXPECT_TRUE(IsOpen(n)) << "a released descriptor stays open";

  alignas(UniqueFd) unsigned char storage[sizeof(UniqueFd)];
  auto* in_place = new (storage) UniqueFd(n);
  in_place->~UniqueFd();
  EXPECT_FALSE(IsOpen(n));
  int held = 0;
  const volatile unsigned char* bytes = storage;
  unsigned char copy[sizeof held];
  for (std::size_t i = 0; i < sizeof held; ++i) copy[i] = bytes[i];
  static_assert(sizeof(UniqueFd) == sizeof held);
  std::memcpy(&held, copy, sizeof held);
  EXPECT_EQ(held, -1) << "a destroyed object keeps the closed number " << n;
}

}  // namespace
}  // namespace platform
