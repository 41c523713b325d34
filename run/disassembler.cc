// Disassembler command: spawn objdump directly and follow it, as a command interpreter would.
#include "run/disassembler.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// The child starts with srcmix's own dispositions and mask, as they were before the guard.
void restore_in_child(const Tkeyboard_guard& guard, posix_spawnattr_t& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  if (guard.old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (guard.old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &guard.old_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

Tkeyboard_guard::Tkeyboard_guard() {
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

Tkeyboard_guard::~Tkeyboard_guard() {
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

Tdisassembly::Tdisassembly(const char* input, int listing_fd) {
  char program[] = "objdump";
  char option[] = "-drl";
  char end_of_options[] = "--";  // a path that begins with '-' stays a file
  char* argv[] = {program, option, end_of_options, const_cast<char*>(input), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, listing_fd, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  restore_in_child(guard_, attr);
  const int err = posix_spawnp(&pid_, program, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err == 0) return;
  std::fprintf(stderr, "%s: %s\n", program, std::strerror(err));
  pid_ = -1;
  ended_ = final_read_ = true;
}

Tdisassembly::~Tdisassembly() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
}

// True once objdump has ended, without waiting for it.
bool Tdisassembly::poll() {
  if (ended_) return true;
  const pid_t done = waitpid(pid_, &status_, WNOHANG);
  if (done == pid_ || (done < 0 && errno != EINTR)) ended_ = true;
  return ended_;
}

bool Tdisassembly::wait_for_more() {
  if (!poll()) {
    const timespec pause{0, 500 * 1000};  // 0.5 ms: objdump writes in blocks
    nanosleep(&pause, nullptr);
    return true;
  }
  // Once more after the end, for what objdump wrote just before it; a failed run needs no more.
  if (final_read_ || !succeeded()) return false;
  final_read_ = true;
  return true;
}

bool Tdisassembly::succeeded() {
  while (!ended_) {
    if (waitpid(pid_, &status_, 0) == pid_ || errno != EINTR) ended_ = true;
  }
  return pid_ > 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}
