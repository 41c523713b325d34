// Signals: a signal that ends srcmix ends its objdumps and removes its temporary files first.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <csignal>
#include <thread>
#include <utility>

// While alive: SIGTERM, SIGHUP, SIGINT and SIGQUIT (each unless it was ignored when srcmix
// started, as under nohup) end every registered objdump, remove every registered file and end
// srcmix from the same signal. SIGPIPE and SIGXFSZ are ignored, so such writes fail and take
// the error path; SIGCHLD is back at its default, so objdump can be waited for.
class Tsignals {
 public:
  Tsignals();
  ~Tsignals();
  Tsignals(const Tsignals&) = delete;
  Tsignals& operator=(const Tsignals&) = delete;
};

// Holds the deadly signals back in this thread while alive, so that a file or a process is
// created and registered as one step, and a thread started meanwhile never takes them.
class Tsignals_held {
 public:
  Tsignals_held();
  ~Tsignals_held();
  Tsignals_held(const Tsignals_held&) = delete;
  Tsignals_held& operator=(const Tsignals_held&) = delete;

 private:
  sigset_t old_{};
};

// While alive, srcmix ignores the keyboard's SIGINT and SIGQUIT and objdump gets them as from
// a shell: Ctrl-C ends objdump, and srcmix reports that and then dies of the same signal.
class Tkeyboard_to_objdump {
 public:
  Tkeyboard_to_objdump();
  ~Tkeyboard_to_objdump();
  Tkeyboard_to_objdump(const Tkeyboard_to_objdump&) = delete;
  Tkeyboard_to_objdump& operator=(const Tkeyboard_to_objdump&) = delete;
};

// A thread that never takes the deadly signals: they reach only the main thread, which holds
// them while it creates and registers.
template <class F>
std::thread thread_without_signals(F&& body) {
  Tsignals_held held;
  return std::thread(std::forward<F>(body));
}

// Registration of a file to remove and of a child to end when a signal ends srcmix; call with
// the signals held. A slot of -1 means that no slot was free.
int register_file(const char* path);  // path must outlive the registration
void unregister_file(int slot);
int register_child(pid_t pid);
void unregister_child(int slot);

// Makes a spawned objdump start with the dispositions and mask srcmix itself started with,
// except that SIGPIPE is at its default: a closed listing pipe ends objdump.
void set_child_signals(posix_spawnattr_t& attr);

// Ends srcmix from sig as if it had not been handled; the caller has cleaned up.
[[noreturn]] void die_of(int sig);
