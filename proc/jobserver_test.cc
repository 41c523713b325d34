// Jobserver: MAKEFLAGS as make writes it, real pipes and FIFOs, tokens back after a signal.
#include "proc/jobserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proc/objdump.h"
#include "proc/signals.h"
#include "run/makeflags.h"
#include "tests/test_util.h"

namespace {

// The make side of a jobserver: a pipe as srcmix would inherit it, or a FIFO in a private
// directory that make holds open, and the MAKEFLAGS that name it.
struct Tserver {
  Tdir dir;
  bool fifo;
  int read_fd = -1;
  int write_fd = -1;
  std::string makeflags;

  Tserver(bool named, const std::string& tokens) : fifo(named) {
    if (fifo) {
      const std::string path = dir.file("GMfifo4242");
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      read_fd = write_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      makeflags = " -j4 --jobserver-auth=fifo:" + path;
    } else {
      int ends[2];
      EXPECT_EQ(::pipe(ends), 0);  // not close-on-exec: passed on as to a '+' recipe
      read_fd = ends[0];
      write_fd = ends[1];
      makeflags =
          " -j4 --jobserver-auth=" + std::to_string(read_fd) + "," + std::to_string(write_fd);
    }
    EXPECT_EQ(::write(write_fd, tokens.data(), tokens.size()), static_cast<ssize_t>(tokens.size()));
  }
  ~Tserver() {
    ::close(read_fd);
    if (!fifo) ::close(write_fd);
  }
  Tserver(const Tserver&) = delete;
  Tserver& operator=(const Tserver&) = delete;

  size_t tokens_left() const {
    int n = 0;
    ::ioctl(read_fd, FIONREAD, &n);
    return static_cast<size_t>(n);
  }
  // Every token it holds now, taken out and sorted.
  std::string take_all() const {
    std::string tokens(tokens_left(), '\0');
    EXPECT_EQ(::read(read_fd, tokens.data(), tokens.size()), static_cast<ssize_t>(tokens.size()));
    std::sort(tokens.begin(), tokens.end());
    return tokens;
  }
  std::unique_ptr<Tjobserver> client() const {
    return Tjobserver::open(jobserver_auth_of(makeflags));
  }
};

const char* form_name(bool fifo) { return fifo ? "fifo" : "pipe"; }

// Descriptors of make's that srcmix did not inherit, and paths that name no FIFO: no jobserver,
// and nothing said.
TEST(Jobserver, AnUnusableJobserverIsNone) {
  Tdir dir;
  write_file(dir.file("plain"), "+++");
  std::vector<int> opened;
  const auto pipe_flags = [&](int flags) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, flags), 0);
    opened.insert(opened.end(), ends, ends + 2);
    EXPECT_EQ(::write(ends[1], "++", 2), 2);
    return std::pair{ends[0], ends[1]};
  };
  const auto auth = [](int r, int w) {
    return "--jobserver-auth=" + std::to_string(r) + "," + std::to_string(w);
  };
  const struct {
    const char* what;
    std::function<std::string()> makeflags;
  } cases[] = {
      {"closed descriptors",
       [&] {
         int ends[2];
         EXPECT_EQ(::pipe(ends), 0);
         ::close(ends[0]);
         ::close(ends[1]);
         return auth(ends[0], ends[1]);
       }},
      {"a regular file",
       [&] {
         const int r = ::open(dir.file("plain").c_str(), O_RDONLY);
         const int w = ::open(dir.file("plain").c_str(), O_WRONLY);
         opened.insert(opened.end(), {r, w});
         return auth(r, w);
       }},
      {"the ends of two pipes", [&] { return auth(pipe_flags(0).first, pipe_flags(0).second); }},
      {"the ends swapped",
       [&] {
         const auto [r, w] = pipe_flags(0);
         return auth(w, r);
       }},
      {"srcmix's own close-on-exec pipe",
       [&] {
         const auto [r, w] = pipe_flags(O_CLOEXEC);
         return auth(r, w);
       }},
      {"a missing FIFO", [&] { return "--jobserver-auth=fifo:" + dir.file("missing"); }},
      {"a regular file for a FIFO", [&] { return "--jobserver-auth=fifo:" + dir.file("plain"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string makeflags = c.makeflags();
    ASSERT_FALSE(jobserver_auth_of(makeflags).none()) << makeflags;
    std::unique_ptr<Tjobserver> client;
    EXPECT_EQ(capture_stderr([&] { client = Tjobserver::open(jobserver_auth_of(makeflags)); }), "");
    EXPECT_EQ(client, nullptr);
  }
  for (int fd : opened) ::close(fd);
}

TEST(Jobserver, TakesOnlyTheTokensThereAreAndGivesTheSameBytesBack) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(form_name(fifo));
    Tserver server(fifo, "abc");
    std::unique_ptr<Tjobserver> client = server.client();
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(client->try_take());
    EXPECT_FALSE(client->try_take());
    EXPECT_EQ(client->held(), 3u);
    EXPECT_EQ(server.tokens_left(), 0u);
    client->give_back();
    EXPECT_EQ(client->held(), 2u);
    EXPECT_EQ(server.tokens_left(), 1u);
    EXPECT_TRUE(client->try_take());
    EXPECT_FALSE(client->try_take());
    client.reset();
    EXPECT_EQ(server.take_all(), "abc");
  }
}

TEST(Jobserver, HoldsNoMoreTokensThanItCanGiveBackFromTheSignalHandler) {
  Tserver server(false, std::string(most_held + 2, '+'));
  std::unique_ptr<Tjobserver> client = server.client();
  ASSERT_NE(client, nullptr);
  while (client->try_take()) {
  }
  EXPECT_EQ(client->held(), most_held);
  EXPECT_EQ(server.tokens_left(), 2u);
  EXPECT_FALSE(client->try_take()) << "a full registry takes no more";
  client.reset();
  EXPECT_EQ(server.tokens_left(), most_held + 2);
}

// What a program started by srcmix finds open: /proc/self/fd as ls -l lists it.
std::string descriptors_of_a_child(const Tdir& dir) {
  const std::string listed = dir.file("fds");
  const int out = ::open(listed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Tobjdump child("sh", {"-c", "ls -l /proc/self/fd"}, out);
  EXPECT_EQ(child.start_error(), 0);
  EXPECT_TRUE(exited_cleanly(child.wait()));
  ::close(out);
  return read_file(listed);
}

TEST(Jobserver, ObjdumpInheritsNoneOfItsDescriptors) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(form_name(fifo));
    Tserver server(fifo, "ab");
    struct stat st {};
    ASSERT_EQ(::fstat(server.read_fd, &st), 0);
    const std::string seen =
        fifo ? server.dir.file("GMfifo4242") : "pipe:[" + std::to_string(st.st_ino) + "]";
    // The pipe's ends are open in srcmix as make hands them on, but no child finds them, before
    // the client is opened or after; the child does list its own descriptors.
    EXPECT_GE(::fcntl(server.read_fd, F_GETFD), 0);
    const std::string before = descriptors_of_a_child(server.dir);
    EXPECT_NE(before.find(" 1 -> "), std::string::npos) << before;
    EXPECT_EQ(before.find(seen), std::string::npos) << before;
    std::unique_ptr<Tjobserver> client = server.client();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->try_take());
    EXPECT_EQ(descriptors_of_a_child(server.dir).find(seen), std::string::npos);
  }
}

// In a child process: srcmix's signal handling and a client holding all but one of the tokens;
// says so on ready_fd, then waits to be killed. It dies with the test, should the test die first.
[[noreturn]] void hold_tokens(const Tserver& server, int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGTERM, SIG_DFL);
  Tsignals signals;
  std::unique_ptr<Tjobserver> client = server.client();
  if (!client) ::_exit(3);
  while (client->try_take() && server.tokens_left() > 1) {
  }
  if (::write(ready_fd, "r", 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

// A forked child, killed and reaped if the test has not reaped it.
struct Tforked {
  pid_t pid;
  ~Tforked() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The state letter of /proc/PID/stat: R running, S sleeping, Z ended.
  char state() const {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 'Z' : stat[paren + 2];
  }
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    pid = 0;
    return status;
  }
};

TEST(Jobserver, ASignalThatEndsSrcmixGivesItsTokensBack) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(form_name(fifo));
    Tserver server(fifo, "abc");
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    Tforked child{::fork()};
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) hold_tokens(server, ready[1]);
    ::close(ready[1]);
    char said = 0;
    EXPECT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    while (child.state() != 'S' && child.state() != 'Z') ::usleep(1000);
    EXPECT_EQ(server.tokens_left(), 1u);
    ::kill(child.pid, SIGTERM);
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(server.take_all(), "abc");
  }
}

}  // namespace
