// Output stream: the annotated listing, written through two buffers and a writer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "io/fd.h"

// A write-only file with buffers of its own. While one buffer fills, a thread of the stream
// writes the other, so the system's write time overlaps the making of the listing. A failed
// write is remembered, not retried.
class Toutput {
 public:
  static constexpr size_t buffer_size = size_t{512} << 10;

  // Takes over fd, which it flushes and closes (also when the construction fails). The writer
  // thread takes the caller's signal mask, so a caller that must keep signals to itself holds
  // them while it constructs.
  explicit Toutput(Tfd fd);
  ~Toutput();
  Toutput(const Toutput&) = delete;
  Toutput& operator=(const Toutput&) = delete;

  void put(std::string_view text) {
    if (text.size() > buffer_size - used_) {
      hand_over();
      if (text.size() > buffer_size) return write_through(text);
    }
    std::memcpy(current_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put(char c) {
    if (used_ == buffer_size) hand_over();
    current_[used_++] = c;
  }
  // Waits until every byte so far has reached the file; true when all of them did. Throws
  // again what the writer thread ran into, if it did.
  bool flush();
  // Flushes, ends the writer thread and closes the file; true when every write and the close
  // succeeded, else errno tells why. Nothing may be put afterwards.
  bool close();
  // Drops every byte put so far: the file is emptied, to be written again from its start, and
  // a write that failed is forgotten with its bytes. False with errno set when the file cannot
  // be emptied; throws again what the writer thread ran into, if it did.
  bool start_again();
  // True once a write failed: what is put afterwards is not written, so the listing can stop.
  bool failed() const { return failed_early_.load(std::memory_order_relaxed); }

 private:
  void hand_over();
  void write_through(std::string_view text);
  void write_loop();
  void write_pending();
  void stop_writer();
  void note_result(bool ok, int err);  // with mutex_ held

  Tfd fd_;  // first: closed again when a later member cannot be made
  std::unique_ptr<char[]> buffers_[2];
  char* current_;
  size_t used_ = 0;

  std::mutex mutex_;  // guards what follows, shared with the writer thread
  std::condition_variable changed_;
  const char* pending_ = nullptr;
  size_t pending_size_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  int error_ = 0;                          // errno of the first failed write
  std::exception_ptr failure_;             // what ended the writer thread early
  std::atomic<bool> failed_early_{false};  // failed_, read without the mutex
  std::thread writer_;  // last: it starts in the initialiser list, after everything it uses
};

// Writes all n bytes to fd, retrying short writes; false with errno set when a write fails.
bool write_all(int fd, const char* p, size_t n);

// Creates or truncates path for writing (mode 0666 less the umask); nullptr on failure.
std::unique_ptr<Toutput> create_output(const char* path);
