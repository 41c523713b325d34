// Disassembler command: objdump -drl on the object file, its listing on a given descriptor.
#pragma once

#include <sys/types.h>

#include <csignal>

#include "run/input.h"

// While objdump runs, srcmix ignores the keyboard's signals and objdump gets them as usual,
// as a command interpreter call does: Ctrl-C ends objdump, not srcmix.
class Tkeyboard_guard {
 public:
  Tkeyboard_guard();
  ~Tkeyboard_guard();
  Tkeyboard_guard(const Tkeyboard_guard&) = delete;
  Tkeyboard_guard& operator=(const Tkeyboard_guard&) = delete;

  struct sigaction old_int {
  }, old_quit{};
  sigset_t old_mask{};
};

// One run of "objdump -drl -- input", found on PATH and started without a shell, its standard
// output on listing_fd and its standard error left alone. As the growth of the listing, it lets
// a reader follow the listing while objdump writes it.
class Tdisassembly final : public Tgrowth {
 public:
  // Starts objdump; when it cannot be started, says why on stderr, as a shell would.
  Tdisassembly(const char* input, int listing_fd);
  // A run still going is killed and reaped.
  ~Tdisassembly();
  Tdisassembly(const Tdisassembly&) = delete;
  Tdisassembly& operator=(const Tdisassembly&) = delete;

  bool wait_for_more() override;
  // Waits for objdump to end; true when it exited with status 0.
  bool succeeded();

 private:
  bool poll();

  Tkeyboard_guard guard_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  bool final_read_ = false;
};
