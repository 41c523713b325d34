// objdump processes: started without a shell, their output on a pipe, ended with srcmix.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One objdump process, its standard output on out_fd and its standard error on err_fd (left
// alone when err_fd is -1). Registered while it runs, so that a signal ending srcmix ends it.
class Tobjdump {
 public:
  // Starts program, looked up on PATH when it holds no '/', with these arguments and no shell;
  // start_error() is the reason when it cannot be started.
  Tobjdump(const std::string& program, const std::vector<std::string>& args, int out_fd,
           int err_fd = -1);
  // A process still running is killed and reaped.
  ~Tobjdump();
  Tobjdump(const Tobjdump&) = delete;
  Tobjdump& operator=(const Tobjdump&) = delete;

  int start_error() const { return start_error_; }
  // Waits for the process to end and returns its wait status.
  int wait();
  // Ends a process still running at once.
  void kill();

 private:
  pid_t pid_ = -1;
  int slot_ = -1;
  int status_ = 0;
  bool ended_ = false;
  int start_error_ = 0;
};

// True when a wait status is a clean exit with status 0.
bool exited_cleanly(int status);

// The signal a wait status says the process died of, or 0.
int death_signal(int status);

// What became of a process, for the reason line: "objdump exited with status 1".
std::string describe_status(const std::string& program, int status);
