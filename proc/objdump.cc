// objdump processes: posix_spawnp with the dispositions srcmix started with.
#include "proc/objdump.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "proc/signals.h"

extern char** environ;

namespace {

// The status of a process that never ran or could not be waited for: a failure, never success.
constexpr int lost_status = 127 << 8;

}  // namespace

Tobjdump::Tobjdump(const std::string& program, const std::vector<std::string>& args, int out_fd,
                   int err_fd) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  set_child_signals(attr);
  {
    Tsignals_held held;  // no signal between the start and the registration
    slot_ = reserve_child_slot();
    start_error_ =
        slot_ < 0 ? EAGAIN  // a child the handler could not end is never started
                  : posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    if (start_error_ == 0) {
      register_child(slot_, pid_);
      pass_keyboard_to(pid_);
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (start_error_ != 0) {
    unregister_child(slot_);
    slot_ = -1;
    status_ = lost_status;
    ended_ = true;
  }
}

Tobjdump::~Tobjdump() {
  kill();
  wait();
}

int Tobjdump::wait() {
  if (ended_) return status_;
  // Learn that it ended, unregister it, and only then reap it: until it is reaped its pid
  // cannot be another process's, so a signal's clean-up can never kill a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  const bool ours = unregister_child(slot_);
  slot_ = -1;
  ended_ = true;
  status_ = lost_status;
  if (!ours) return status_;  // the clean-up has it, and srcmix is ending
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) status_ = status;
  return status_;
}

void Tobjdump::kill() {
  if (!ended_) ::kill(pid_, SIGKILL);
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int death_signal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::string describe_status(const std::string& program, int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return program + " was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return program + " exited with status " + std::to_string(WEXITSTATUS(status));
}
