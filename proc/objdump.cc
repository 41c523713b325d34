// objdump processes: posix_spawnp with the dispositions srcmix started with.
#include "proc/objdump.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proc/signals.h"

extern char** environ;

namespace {

// The status of a process that never ran or could not be waited for: a failure, never success.
constexpr int lost_status = 127 << 8;

// A child's file actions and attributes: standard output and error on the pipes, no other
// descriptor, srcmix's starting signals, and a process group of its own, so that ending it ends
// what a wrapper script started too. error is the first step's that failed, or 0.
struct Tspawn_setup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_made = false;
  bool attr_made = false;
  int error = 0;

  Tspawn_setup(int out_fd, int err_fd) {
    error = posix_spawn_file_actions_init(&actions);
    actions_made = error == 0;
    if (actions_made) error = posix_spawnattr_init(&attr);
    attr_made = actions_made && error == 0;
    if (attr_made) error = prepare(out_fd, err_fd);
  }
  ~Tspawn_setup() {
    if (attr_made) posix_spawnattr_destroy(&attr);
    if (actions_made) posix_spawn_file_actions_destroy(&actions);
  }
  Tspawn_setup(const Tspawn_setup&) = delete;
  Tspawn_setup& operator=(const Tspawn_setup&) = delete;

  // 0, or the error of the first step that failed; the steps after it are not taken.
  int prepare(int out_fd, int err_fd) {
    int err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err == 0 && err_fd >= 0) {
      err = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Inherited descriptors (a shell's fd 10) and a library's own never reach objdump.
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
    if (err == 0) err = set_child_signals(attr);
    short flags = 0;
    if (err == 0) err = posix_spawnattr_getflags(&attr, &flags);
    if (err == 0) {
      err = posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    }
    return err;
  }
};

}  // namespace

Tobjdump::Tobjdump(const std::string& program, const std::vector<std::string>& args, int out_fd,
                   int err_fd) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Tspawn_setup setup(out_fd, err_fd);
  start_error_ = setup.error;
  if (start_error_ == 0) {
    Tsignals_held held;  // no signal between the start and the registration
    slot_ = reserve_child_slot();
    start_error_ = slot_ < 0 ? EAGAIN  // a child the handler could not end is never started
                             : posix_spawnp(&pid_, program.c_str(), &setup.actions, &setup.attr,
                                            argv.data(), environ);
    if (start_error_ == 0) {
      register_child(slot_, pid_);
      pass_keyboard_to(pid_);
    }
  }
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
  // What the part started and left behind in its group goes with it, while the group's number
  // is still the part's.
  ::kill(-pid_, SIGKILL);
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
  if (!ended_) ::kill(-pid_, SIGKILL);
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
