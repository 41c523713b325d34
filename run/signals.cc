// Signals: the handler, the registries it reads, and the dispositions objdump starts with.
#include "run/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "run/jobserver.h"

namespace {

// Makes the signals that end the process first kill registered children and unlink registered
// files. Tsignals saves the starting dispositions and mask, then installs end_run; register_child
// and register_file fill fixed arrays of atomics that end_run empties. The saved state also steers
// Tkeyboard_to_objdump and set_child_signals, so Tsignals has to be constructed before they are
// used.
constexpr int deadly_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int ignored_signals[] = {SIGPIPE, SIGXFSZ};
constexpr size_t n_slots = 64;  // shards, their listings and the output's new file fit

std::atomic<const char*> doomed_files[n_slots];
std::atomic<pid_t> doomed_children[n_slots];

// What srcmix started with, for objdump and for the end of the run.
sigset_t started_mask;
struct sigaction started_deadly[std::size(deadly_signals)];
struct sigaction started_ignored[std::size(ignored_signals)];
struct sigaction started_chld;

bool started_ignoring(int sig) {
  for (size_t i = 0; i < std::size(deadly_signals); ++i) {
    if (deadly_signals[i] == sig) return started_deadly[i].sa_handler == SIG_IGN;
  }
  return false;
}

void deadly_set(sigset_t& set) {
  sigemptyset(&set);
  for (int sig : deadly_signals) sigaddset(&set, sig);
}

// Only async-signal-safe calls: kill, waitpid, unlink, then die_of.
extern "C" void end_run(int sig) {
  for (auto& child : doomed_children) {
    const pid_t pid = child.exchange(0);
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    // Waits until the killed child is gone before its slot's files can be unlinked; EINTR retries,
    // ECHILD ends the wait.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  give_back_held_tokens();  // once the objdumps are gone; write and poll only
  for (auto& file : doomed_files) {
    if (const char* path = file.exchange(nullptr)) ::unlink(path);
  }
  die_of(sig);
}

void set_action(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // Blocks all four deadly signals in the handling thread, so a second one cannot cut the cleanup
  // short there.
  deadly_set(action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

template <class T>
int take_slot(std::atomic<T>* slots, T value, T empty) {
  for (size_t i = 0; i < n_slots; ++i) {
    // A failed compare-exchange overwrites expected with the slot's value, so it is set afresh
    // each time; with slots 0 and 1 taken, the result is 2.
    T expected = empty;
    if (slots[i].compare_exchange_strong(expected, value)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Tsignals::Tsignals() {
  sigprocmask(SIG_SETMASK, nullptr, &started_mask);
  for (size_t i = 0; i < std::size(deadly_signals); ++i) {
    sigaction(deadly_signals[i], nullptr, &started_deadly[i]);
    if (started_deadly[i].sa_handler != SIG_IGN) set_action(deadly_signals[i], end_run);
  }
  for (size_t i = 0; i < std::size(ignored_signals); ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(ignored_signals[i], &ignore, &started_ignored[i]);
  }
  // An ignored SIGCHLD, inherited from a daemon, would let the kernel reap objdump unseen.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &by_default, &started_chld);
}

Tsignals::~Tsignals() {
  // Both registries are emptied while end_run is still installed, so a signal arriving after that
  // finds nothing to kill or unlink.
  for (auto& file : doomed_files) file = nullptr;
  for (auto& child : doomed_children) child = 0;
  for (size_t i = 0; i < std::size(deadly_signals); ++i) {
    sigaction(deadly_signals[i], &started_deadly[i], nullptr);
  }
  for (size_t i = 0; i < std::size(ignored_signals); ++i) {
    sigaction(ignored_signals[i], &started_ignored[i], nullptr);
  }
  sigaction(SIGCHLD, &started_chld, nullptr);
}

Tsignals_held::Tsignals_held() {
  sigset_t deadly;
  deadly_set(deadly);
  // Saving the old mask lets holds nest: an inner one restores a mask that still blocks these
  // signals.
  pthread_sigmask(SIG_BLOCK, &deadly, &old_);
}

Tsignals_held::~Tsignals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

Tkeyboard_to_objdump::Tkeyboard_to_objdump() {
  for (int sig : {SIGINT, SIGQUIT}) {
    if (!started_ignoring(sig)) set_action(sig, SIG_IGN);
  }
}

Tkeyboard_to_objdump::~Tkeyboard_to_objdump() {
  for (int sig : {SIGINT, SIGQUIT}) {
    // Reinstalls end_run, not the starting disposition, so this object has to end before Tsignals
    // does.
    if (!started_ignoring(sig)) set_action(sig, end_run);
  }
}

int register_file(const char* path) { return take_slot<const char*>(doomed_files, path, nullptr); }

void unregister_file(int slot) {
  if (slot >= 0) doomed_files[slot] = nullptr;
}

int register_child(pid_t pid) { return take_slot<pid_t>(doomed_children, pid, 0); }

void unregister_child(int slot) {
  if (slot >= 0) doomed_children[slot] = 0;
}

void set_child_signals(posix_spawnattr_t& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);
  for (int sig : deadly_signals) {
    // An ignored disposition survives exec, so SIGINT and SIGQUIT, ignored under
    // Tkeyboard_to_objdump, are reset unless they were ignored at the start.
    if (!started_ignoring(sig)) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The spawning thread may be holding the deadly signals, and the child would otherwise inherit
  // that mask.
  posix_spawnattr_setsigmask(&attr, &started_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

void die_of(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t just_sig;
  sigemptyset(&just_sig);
  sigaddset(&just_sig, sig);
  // Inside end_run sig is blocked and raise would leave it pending; the default action is set
  // first, so unblocking cannot re-enter the handler.
  pthread_sigmask(SIG_UNBLOCK, &just_sig, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the signal could not end the process
}
