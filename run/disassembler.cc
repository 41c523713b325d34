// Disassembler command: spawn objdump directly and wait for it, as a command interpreter would.
#include "run/disassembler.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// While objdump runs, srcmix ignores the keyboard's signals and objdump gets them as usual.
struct Tsignal_guard {
  struct sigaction old_int {}, old_quit {};
  sigset_t old_mask{};

  Tsignal_guard() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old_mask);
  }
  ~Tsignal_guard() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  }
  Tsignal_guard(const Tsignal_guard&) = delete;
  Tsignal_guard& operator=(const Tsignal_guard&) = delete;

  // The child starts with srcmix's own dispositions and mask, as before the guard.
  void prepare(posix_spawnattr_t& attr) const {
    sigset_t defaults;
    sigemptyset(&defaults);
    if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &old_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
};

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

bool run_disassembler(const char* input, int listing_fd) {
  char program[] = "objdump";
  char option[] = "-drl";
  char end_of_options[] = "--";  // a path that begins with '-' stays a file
  char* argv[] = {program, option, end_of_options, const_cast<char*>(input), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, listing_fd, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  Tsignal_guard guard;
  guard.prepare(attr);

  pid_t pid = 0;
  const int err = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    std::fprintf(stderr, "%s: %s\n", program, std::strerror(err));
    return false;
  }
  const int status = wait_for(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
