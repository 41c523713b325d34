// Make's flags: MAKEFLAGS as make writes it, read for where its jobserver is.
#include "run/makeflags.h"

#include <gtest/gtest.h>

namespace {

// Feeds MAKEFLAGS texts to jobserver_auth_of and compares both descriptors, the FIFO path and
// whether the result counts as none. The rows cover both option spellings, repeated options where
// the last wins, escaped blanks, words after "--" and malformed values. No jobserver is opened, so
// the numbers and paths need not exist.
TEST(JobserverAuth, ReadsMakeflagsAsMakeWritesThem) {
  const struct {
    const char* makeflags;
    // Here and in write_fd, -1 stands for no descriptor; a row sets both or neither.
    int read_fd;
    int write_fd;
    const char* fifo;
  } cases[] = {
      {" -j8 --jobserver-auth=3,4", 3, 4, ""},
      {" -j8 --jobserver-auth=fifo:/tmp/GMfifo4242", -1, -1, "/tmp/GMfifo4242"},
      {" -j2 --jobserver-fds=5,6", 5, 6, ""},
      {"\t-j8\t--jobserver-auth=3,4\t", 3, 4, ""},
      {"ks -j8 --jobserver-fds=3,4 --jobserver-auth=7,8", 7, 8, ""},
      {"--jobserver-auth=fifo:/tmp/a --jobserver-auth=3,4", 3, 4, ""},
      {"--jobserver-auth=3,4 --jobserver-auth=fifo:/tmp/b", -1, -1, "/tmp/b"},
      {"--jobserver-auth=fifo:/tmp/my\\ dir/GMfifo1", -1, -1, "/tmp/my dir/GMfifo1"},
      {" -j4 --jobserver-auth=3,4 -- X=a\\ --jobserver-auth=5,6", 3, 4, ""},
      {" -j4 -- --jobserver-auth=5,6", -1, -1, ""},
      {"--jobserver-auth=3,4 --jobserver-auth=fifo:", -1, -1, ""},
      {"--jobserver-auth=3,4 --jobserver-auth=3", -1, -1, ""},
      {"", -1, -1, ""},
      {" -j8", -1, -1, ""},
      {" -j8 --jobserver-style=fifo", -1, -1, ""},
      {"--jobserver-auth=3,", -1, -1, ""},
      {"--jobserver-auth=,4", -1, -1, ""},
      {"--jobserver-auth=-1,4", -1, -1, ""},
      {"--jobserver-auth=+3,4", -1, -1, ""},
      {"--jobserver-auth=3,4x", -1, -1, ""},
      {"--jobserver-auth=99999999999,4", -1, -1, ""},
      {"--jobserver-auth=gmake_semaphore_1234", -1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.makeflags);
    const Tjobserver_auth auth = jobserver_auth_of(c.makeflags);
    EXPECT_EQ(auth.read_fd, c.read_fd);
    EXPECT_EQ(auth.write_fd, c.write_fd);
    EXPECT_EQ(auth.fifo, c.fifo);
    // One descriptor is enough to look at, as they come in pairs. "fifo:" with nothing after it
    // leaves the path empty too, and so has to count as none.
    EXPECT_EQ(auth.none(), c.read_fd < 0 && *c.fifo == '\0');
  }
}

}  // namespace
