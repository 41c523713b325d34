// Signals: a signal that ends srcmix ends its objdumps and removes its temporary files first.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <csignal>
#include <thread>
#include <utility>

#include "proc/jobs.h"

// The temporary files that can exist at once: each part's listing and its copy of an archive's
// members, the line engine's listing, the output's new file and its copy in TMPDIR.
constexpr size_t most_temp_files = 2 * most_jobs + 3;

// A stack of its own for the signal handler in the thread that makes it, while alive, so that
// even a stack overflow reaches the handler. Without memory for it, the thread has none.
class Tsignal_stack {
 public:
  Tsignal_stack();
  ~Tsignal_stack();
  Tsignal_stack(const Tsignal_stack&) = delete;
  Tsignal_stack& operator=(const Tsignal_stack&) = delete;

 private:
  void* stack_ = nullptr;
};

// While alive: every signal whose default action ends the process and that can be caught
// (each unless it was ignored when srcmix started, as under nohup) ends every registered
// objdump with its process group, removes every registered file and ends srcmix from the same
// signal; a SIGBUS or SIGSEGV first says so on standard error. The terminal's SIGINT and
// SIGQUIT are the exception while an objdump runs: each objdump runs in a process group of its
// own, which the terminal does not signal, so srcmix passes them on as a shell's foreground job
// would have got them, reports that objdump died and then dies of the same signal. Sent by
// another process (kill -INT), they end the run as any other does. SIGPIPE and SIGXFSZ are
// ignored, so such writes fail and take the error path (SIGPIPE until end_run_for_reader_gone);
// SIGCHLD is back at its default, so objdump can be waited for. Made by the main thread, which then
// takes every signal sent.
class Tsignals {
 public:
  Tsignals();
  ~Tsignals();
  Tsignals(const Tsignals&) = delete;
  Tsignals& operator=(const Tsignals&) = delete;

 private:
  Tsignal_stack stack_;
};

// Holds the deadly signals back in this thread while alive. `all` holds the faults too
// (SIGSEGV, SIGABRT and the like, raised by the thread that runs into them), so that a file or
// a process is created and registered as one step. `sent` holds only the signals that other
// processes send, for starting a thread, which takes the mask: the thread never takes them, but
// a fault of its own still reaches the handler.
class Tsignals_held {
 public:
  enum Twhich { all, sent };
  explicit Tsignals_held(Twhich which = all);
  ~Tsignals_held();
  Tsignals_held(const Tsignals_held&) = delete;
  Tsignals_held& operator=(const Tsignals_held&) = delete;

 private:
  sigset_t old_{};
};

// A thread that never takes a sent deadly signal: those reach only the main thread, which holds
// them while it creates and registers. Its own faults, a stack overflow too, reach the handler.
template <class F>
std::thread thread_without_signals(F&& body) {
  Tsignals_held held(Tsignals_held::sent);
  return std::thread([body = std::forward<F>(body)]() mutable {
    const Tsignal_stack stack;
    body();
  });
}

// The registries of files to remove and children to end when a signal ends srcmix, one slot
// for each that can exist at once. Reserve a slot, with the signals held, before creating the
// file or starting the child, so that nothing is made that the handler could not undo; -1
// means that no slot is free. path must outlive its registration.
int reserve_file_slot();
void register_file(int slot, const char* path);
void unregister_file(int slot);
int reserve_child_slot();
void register_child(int slot, pid_t pid);
// Call before the child is reaped, so that its pid cannot be another process's when a signal
// ends it. False when a signal's clean-up has taken the child already.
bool unregister_child(int slot);

// A keyboard signal that came while a child was being started (with the signals held) reached
// srcmix alone: passes it on to the child's group, as srcmix's handler does for one started.
void pass_keyboard_to(pid_t child);

// Makes a spawned objdump start with the dispositions and mask srcmix itself started with,
// except that SIGPIPE is at its default (a closed listing pipe ends objdump) and SIGTTOU is
// held back. Adds its flags to
// those attr has; 0, or the error of the step that failed.
int set_child_signals(posix_spawnattr_t& attr);

// From any thread: the standard output's reader has gone, so the run ends as it would of a
// SIGPIPE at its default (once the main thread holds no signals: the objdumps ended, the
// temporary files removed, no word). Nothing when SIGPIPE was ignored at the start, where a
// closed pipe is a failed write.
void end_run_for_reader_gone();

// Ends srcmix from sig as if it had not been handled; the caller has cleaned up.
[[noreturn]] void die_of(int sig);
