// Drain: what goes into the pipe comes out of the temporary listing, in order, however it is cut.
#include "proc/drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// As a user whose pipes have used up what the kernel allows them (pipe-user-pages-soft), a
// drain's pipe keeps its small size: the drain says so, never lets it fill, and still gets
// every byte. In a child process, which takes the user's identity.
int drain_with_a_small_pipe(const std::string& dir) {
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
  for (int i = 0; i < 500; ++i) {  // never closed: the child ends with them
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20) < 0) break;
  }
  std::unique_ptr<Tdrain> listing = Tdrain::create(dir);
  if (!listing) return 3;
  if (listing->gathers() || listing->pipe_size() >= 1 << 20 || listing->pipe_size() <= 0) return 4;
  const std::vector<std::string> lines = lines_read_while_fed(*listing, {"ab", "c\nd\n"});
  const bool whole = lines == std::vector<std::string>{"abc", "d", ""};
  return whole && listing->drain_result() == 0 && listing->remove() ? 0 : 5;
}

TEST(Listing, APipeThatCannotGrowIsNotLeftToFill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become a user whose pipes run out";
  Tdir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(drain_with_a_small_pipe(dir.path));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(dir_entries(dir.path).empty());
}

TEST(Listing, APipeIsEnlargedToLetItFill) {
  Tdir dir;
  std::unique_ptr<Tdrain> listing = Tdrain::create(dir.path);
  ASSERT_NE(listing, nullptr);
  EXPECT_GE(listing->pipe_size(), 1 << 20);
  EXPECT_TRUE(listing->gathers());
  listing->start_drain();
  EXPECT_EQ(listing->drain_result(), 0);
  EXPECT_TRUE(listing->remove());
}

// A held standard error keeps what a short one says whole; of a long one (a corrupt object's
// warnings), the first and last parts, and a line between them that counts the bytes left out.
TEST(Listing, AHeldStandardErrorIsBounded) {
  std::string many;
  for (int i = 0; many.size() < 8 * Tdrain::held_part; ++i) {
    many += "objdump: warning: message " + std::to_string(i) + "\n";
  }
  for (const std::string& said : {std::string("objdump: warning: one\n"), many}) {
    SCOPED_TRACE(said.size());
    Tdir dir;
    std::unique_ptr<Tdrain> listing = Tdrain::create(dir.path, std::nullopt, Tdrain::Terrors::held);
    ASSERT_NE(listing, nullptr);
    const int out = ::fcntl(listing->pipe_input(), F_DUPFD_CLOEXEC, 0);
    const int err = ::fcntl(listing->error_input(), F_DUPFD_CLOEXEC, 0);
    listing->start_drain();
    EXPECT_TRUE(write_all(err, said.data(), said.size()));
    ::close(err);
    ::close(out);
    EXPECT_EQ(listing->drain_result(), 0);
    const std::string passed = capture_stderr([&] { listing->pass_errors(); });
    if (said.size() <= Tdrain::held_part) {
      EXPECT_EQ(passed, said);
      continue;
    }
    const size_t note_at = passed.find("srcmix: ");
    ASSERT_NE(note_at, std::string::npos);
    const size_t note_end = passed.find('\n', note_at) + 1;
    const std::string head = passed.substr(0, note_at);
    const std::string tail = passed.substr(note_end);
    // The first part as it came, ended on a line of its own before the note.
    const std::string first = said.substr(0, Tdrain::held_part);
    EXPECT_TRUE(head == first + (first.back() == '\n' ? "" : "\n"));
    EXPECT_TRUE(said.substr(said.size() - tail.size()) == tail);
    EXPECT_EQ(tail.rfind("objdump: warning: message ", 0), 0u);  // from a line's start
    EXPECT_LE(tail.size(), 2 * Tdrain::held_part);
    const size_t left_out = said.size() - first.size() - tail.size();
    EXPECT_EQ(
        passed.substr(note_at, note_end - note_at),
        "srcmix: " + std::to_string(left_out) + " bytes of objdump's standard error left out\n");
  }
}

TEST(Listing, ADirectoryThatCannotHoldItIsReported) {
  Tdir dir;
  EXPECT_EQ(Tdrain::create(dir.file("missing")), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
