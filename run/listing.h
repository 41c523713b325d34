// Temporary listing: objdump's standard output, received through a pipe and kept in a file.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "run/input.h"
#include "run/temp_file.h"

// srcmix writes the listing file itself, checking every write, since objdump ends with status
// 0 even when its own writes fail: a full disk cannot pass for a short listing. A thread of the
// listing drains the pipe; readers wait for its bytes, never poll a file someone else writes.
class Tlisting final : public Tbytes {
 public:
  // Creates the file in dir and the pipe; nullptr with errno set when either fails.
  static std::unique_ptr<Tlisting> create(const std::string& dir);
  // Waits for the drain, which ends when the writing side of the pipe is closed.
  ~Tlisting() override;
  Tlisting(const Tlisting&) = delete;
  Tlisting& operator=(const Tlisting&) = delete;

  // The pipe's writing side, for objdump's standard output.
  int pipe_input() const { return pipe_in_; }
  // Starts draining once objdump holds the writing side, which srcmix then closes.
  void start_drain();

  // Waits until the bytes at `at` have arrived or the drain has ended.
  ssize_t read_at(char* buf, size_t n, off_t at) override;
  // Waits for the drain to end; 0, or the errno of the write (or pipe read) that failed.
  int drain_result();
  // Whether drain_result() names a failed write of the file rather than a read of the pipe.
  bool write_failed() const { return write_failed_; }

  const std::string& path() const { return file_->path(); }
  // Removes the file; false with errno set when that fails.
  bool remove() { return file_->remove(); }

 private:
  Tlisting(std::unique_ptr<Ttemp_file> file, int pipe_out, int pipe_in)
      : file_(std::move(file)), pipe_out_(pipe_out), pipe_in_(pipe_in) {}
  void drain();
  void close_pipe_input();

  std::unique_ptr<Ttemp_file> file_;
  int pipe_out_;
  int pipe_in_;
  bool write_failed_ = false;

  std::mutex mutex_;  // guards what follows, shared with the drain
  std::condition_variable changed_;
  off_t committed_ = 0;  // bytes written to the file
  bool ended_ = false;
  int error_ = 0;
  std::thread drain_;  // last: it starts after everything it uses
};
