// Owning descriptor: closed once, by whoever holds it last.
#include "io/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(Fd, ClosesWhatItHoldsLastAndNothingItGaveUp) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Tfd first(raw);
    Tfd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    Tfd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(errno, EBADF);

  Tfd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int given = kept.release();
  { Tfd gone(std::move(kept)); }
  EXPECT_TRUE(is_open(given));
  ::close(given);
}

TEST(Fd, AssigningClosesTheOldDescriptor) {
  Tfd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = fd.get();
  fd = Tfd(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  EXPECT_NE(fd.get(), old);  // the new one was opened while the old one still held its number
  EXPECT_FALSE(is_open(old));
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd);
}

}  // namespace
