// Signals: the handler, the registries it reads, and the dispositions objdump starts with.
#include "proc/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "proc/jobs.h"
#include "proc/jobserver.h"

namespace {

// Besides the real-time signals, those whose default action ends the process and that can be
// caught; SIGPIPE and SIGXFSZ are ignored instead.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};
// Raised in the thread that runs into them (abort() too), and fatal at once where held.
constexpr int fault_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
constexpr int ignored_signals[] = {SIGPIPE, SIGXFSZ};

// One child for each objdump that can run at once, and a file for each temporary file.
constexpr size_t child_slots = most_jobs;
constexpr size_t file_slots = most_temp_files;

// A slot taken for a file or child still being made; the handler passes over it.
const char reserved_path[] = "";
constexpr pid_t reserved_pid = -1;

std::atomic<const char*> doomed_files[file_slots];
// Set once the standard output's reader has gone: SIGPIPE then ends the run. Until then it is
// as if ignored, so that a write to a closed pipe fails and takes the error path.
std::atomic<bool> pipe_end_asked{false};
std::atomic<pid_t> doomed_children[child_slots];

// What srcmix started with, for objdump and for the end of the run.
sigset_t started_mask;
struct sigaction started[NSIG];
pid_t main_thread = 0;

template <class F>
void for_each_deadly(F f) {
  for (int sig : ending_signals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

bool started_ignoring(int sig) { return started[sig].sa_handler == SIG_IGN; }

sigset_t held_set(Tsignals_held::Twhich which) {
  sigset_t set;
  sigemptyset(&set);
  for_each_deadly([&](int sig) { sigaddset(&set, sig); });
  sigaddset(&set, SIGPIPE);  // taken only where nothing is being made, once it ends the run
  if (which == Tsignals_held::sent) {
    for (int sig : fault_signals) sigdelset(&set, sig);
  }
  return set;
}

// The handler's own stack: room for its few calls, beyond what the system needs for a frame.
constexpr size_t handler_stack_bytes = size_t{64} << 10;

// Whether the terminal's signal is the objdumps' to act on: it is passed on to each registered
// objdump that still runs, and one may have died of such a signal already (a zombie until
// srcmix reaps it, so its group can still be signalled).
bool keyboard_reaches_objdump(int sig) {
  bool reached = false;
  for (auto& child : doomed_children) {
    const pid_t pid = child.load();
    if (pid <= 0) continue;
    siginfo_t info{};  // si_pid stays 0 while the child runs
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
    if (info.si_pid == 0) {
      ::kill(-pid, sig);
      reached = true;
      continue;
    }
    const bool killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    if (killed && (info.si_status == SIGINT || info.si_status == SIGQUIT)) reached = true;
  }
  return reached;
}

void say(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(STDERR_FILENO, text, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text += done;
    size -= static_cast<size_t>(done);
  }
}

// The error line of a fault that nothing else would explain.
void say_fault(int sig) {
  static const char bus[] =
      "error: unknown\nsrcmix: a file mapped in memory was cut short (SIGBUS), most likely "
      "rewritten during the run\n";
  static const char segv[] =
      "error: unknown\nsrcmix: an invalid memory access (SIGSEGV), such as a stack overflow\n";
  if (sig == SIGBUS) say(bus, sizeof bus - 1);
  if (sig == SIGSEGV) say(segv, sizeof segv - 1);
}

// Only async-signal-safe calls: kill, waitpid, unlink, write, then die_of. Left uninstrumented
// by AddressSanitizer, whose bookkeeping before a call that does not return reads the thread's
// stack bounds with malloc, and deadlocks when the signal came inside malloc.
[[noreturn]] __attribute__((no_sanitize_address)) void end_run(int sig) {
  for (auto& child : doomed_children) {
    const pid_t pid = child.exchange(0);
    if (pid <= 0) continue;
    ::kill(-pid, SIGKILL);  // with what a wrapper script started
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  give_back_held_tokens();  // once the objdumps are gone; write and poll only
  for (auto& file : doomed_files) {
    const char* path = file.exchange(nullptr);
    if (path != nullptr && path != reserved_path) ::unlink(path);
  }
  say_fault(sig);
  die_of(sig);
}

// Another thread takes only its own faults. The main thread ends the run, when it no longer
// holds the signals, so that nothing is being made beside the clean-up; this one waits for it.
[[noreturn]] __attribute__((no_sanitize_address)) void pass_to_main(int sig) {
  ::tgkill(::getpid(), main_thread, sig);
  for (;;) ::pause();
}

// The kernel sends the terminal's signals; a process's kill or sigqueue ends the run.
bool from_terminal(const siginfo_t* info) { return info != nullptr && info->si_code == SI_KERNEL; }

extern "C" __attribute__((no_sanitize_address)) void on_signal(int sig, siginfo_t* info, void*) {
  if (sig == SIGPIPE && !pipe_end_asked.load()) return;  // a failed write says it instead
  if (::gettid() != main_thread) pass_to_main(sig);
  const int saved = errno;
  // The objdumps' groups get the terminal's signal from srcmix, which learns of it from them.
  if ((sig == SIGINT || sig == SIGQUIT) && from_terminal(info) && keyboard_reaches_objdump(sig)) {
    errno = saved;
    return;
  }
  end_run(sig);
}

void set_action(int sig) {
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_mask = held_set(Tsignals_held::all);
  action.sa_flags = SA_RESTART | SA_SIGINFO | SA_ONSTACK;
  sigaction(sig, &action, nullptr);
}

template <class T, size_t N>
int take_slot(std::atomic<T> (&slots)[N], T value, T empty) {
  for (size_t i = 0; i < N; ++i) {
    T expected = empty;
    if (slots[i].compare_exchange_strong(expected, value)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Tsignals::Tsignals() {
  main_thread = ::gettid();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer makes a thread's signal record at its first blocking call (or signal), and
  // a signal that comes while it is being made is lost with the record made for it: the
  // terminal's Ctrl-C, during the main thread's first wait, then never reached the handler.
  // A sleep makes the record now, before any handler is there to miss.
  ::usleep(0);
#endif
  sigprocmask(SIG_SETMASK, nullptr, &started_mask);
  for_each_deadly([](int sig) {
    sigaction(sig, nullptr, &started[sig]);
    if (!started_ignoring(sig)) set_action(sig);
  });
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : ignored_signals) sigaction(sig, &ignore, &started[sig]);
  // Caught but passed over until the output's reader goes, which end_run_for_reader_gone says.
  if (!started_ignoring(SIGPIPE)) set_action(SIGPIPE);
  // An ignored SIGCHLD, inherited from a daemon, would let the kernel reap objdump unseen.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &by_default, &started[SIGCHLD]);
}

Tsignals::~Tsignals() {
  for (auto& file : doomed_files) file = nullptr;
  for (auto& child : doomed_children) child = 0;
  for_each_deadly([](int sig) { sigaction(sig, &started[sig], nullptr); });
  for (int sig : ignored_signals) sigaction(sig, &started[sig], nullptr);
  sigaction(SIGCHLD, &started[SIGCHLD], nullptr);
}

Tsignal_stack::Tsignal_stack() {
  const long least = ::sysconf(_SC_MINSIGSTKSZ);
  const size_t bytes = handler_stack_bytes + static_cast<size_t>(std::max(least, 0L));
  stack_ = std::malloc(bytes);  // never throws: a thread without it still has the handler
  if (stack_ == nullptr) return;
  stack_t stack{};
  stack.ss_sp = stack_;
  stack.ss_size = bytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(stack_);
    stack_ = nullptr;
  }
}

Tsignal_stack::~Tsignal_stack() {
  if (stack_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  std::free(stack_);
}

Tsignals_held::Tsignals_held(Twhich which) {
  const sigset_t held = held_set(which);
  pthread_sigmask(SIG_BLOCK, &held, &old_);
}

Tsignals_held::~Tsignals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

int reserve_file_slot() { return take_slot<const char*>(doomed_files, reserved_path, nullptr); }

void register_file(int slot, const char* path) { doomed_files[slot] = path; }

void unregister_file(int slot) {
  if (slot >= 0) doomed_files[slot] = nullptr;
}

int reserve_child_slot() { return take_slot<pid_t>(doomed_children, reserved_pid, 0); }

void register_child(int slot, pid_t pid) { doomed_children[slot] = pid; }

bool unregister_child(int slot) { return slot < 0 || doomed_children[slot].exchange(0) != 0; }

void pass_keyboard_to(pid_t child) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (int sig : {SIGINT, SIGQUIT}) {
    const bool handled = !started_ignoring(sig) && sigismember(&started_mask, sig) == 0;
    if (handled && sigismember(&pending, sig) == 1) ::kill(-child, sig);
  }
}

int set_child_signals(posix_spawnattr_t& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : ignored_signals) sigaddset(&defaults, sig);
  for_each_deadly([&](int sig) {
    if (!started_ignoring(sig)) sigaddset(&defaults, sig);
  });
  // In a group of its own, objdump is no longer the terminal's foreground job: held back,
  // SIGTTOU cannot stop its messages to the terminal where `stty tostop` is set.
  sigset_t mask = started_mask;
  sigaddset(&mask, SIGTTOU);
  short flags = 0;
  int err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &mask);
  if (err == 0) err = posix_spawnattr_getflags(&attr, &flags);
  if (err == 0) {
    err = posix_spawnattr_setflags(
        &attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  return err;
}

void end_run_for_reader_gone() {
  if (started_ignoring(SIGPIPE)) return;
  pipe_end_asked = true;
  ::tgkill(::getpid(), main_thread, SIGPIPE);
}

__attribute__((no_sanitize_address)) void die_of(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t just_sig;
  sigemptyset(&just_sig);
  sigaddset(&just_sig, sig);
  pthread_sigmask(SIG_UNBLOCK, &just_sig, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the signal could not end the process
}
