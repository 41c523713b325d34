// Drain: what goes into the pipe comes out of the temporary listing, in order, however it is cut.
#include "run/drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "io/line_reader.h"
#include "io/output.h"
#include "tests/test_util.h"

namespace {

// Feeds a listing through its pipe in pieces with pauses, as a slow objdump would.
std::vector<std::string> lines_read_while_fed(Tdrain& listing,
                                              const std::vector<std::string>& pieces) {
  const int feed = ::fcntl(listing.pipe_input(), F_DUPFD_CLOEXEC, 0);
  listing.start_drain();
  std::thread feeder([&] {
    for (const std::string& piece : pieces) {
      EXPECT_TRUE(write_all(feed, piece.data(), piece.size()));
      ::usleep(20000);
    }
    ::close(feed);
  });
  Tinput in(listing, 4);
  char buf[line_limit + 1];
  std::vector<std::string> lines;
  while (!stream_ended(&in)) lines.emplace_back(read_line_text(buf, line_limit, &in));
  feeder.join();
  return lines;
}

TEST(Listing, ReadersGetEveryLineAsTheBytesArrive) {
  Tdir dir;
  std::unique_ptr<Tdrain> listing = Tdrain::create(dir.path);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(lines_read_while_fed(*listing, {"ab", "c\nde", "", "f\n"}),
            (std::vector<std::string>{"abc", "def", ""}));
  EXPECT_EQ(listing->drain_result(), 0);
  EXPECT_EQ(read_file(listing->path()), "abc\ndef\n");
  struct stat st {};
  ASSERT_EQ(::stat(listing->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(listing->remove());
  EXPECT_TRUE(dir_entries(dir.path).empty());
}

TEST(Listing, ADirectoryThatCannotHoldItIsReported) {
  Tdir dir;
  EXPECT_EQ(Tdrain::create(dir.file("missing")), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
