// Output stream over a file descriptor, its writes made by a thread of its own.
#include "io/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done == 0) errno = EIO;  // no progress and no reason: never loop on it
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

Toutput::Toutput(Tfd fd)
    : fd_(std::move(fd)),
      // Not cleared: only the bytes put are ever written, and a short listing touches few pages.
      buffers_{std::make_unique_for_overwrite<char[]>(buffer_size),
               std::make_unique_for_overwrite<char[]>(buffer_size)},
      current_(buffers_[0].get()),
      writer_([this] { write_loop(); }) {}

Toutput::~Toutput() {
  if (!fd_) return;
  try {
    close();
  } catch (...) {  // only close() says what the writer thread ran into
  }
}

void Toutput::stop_writer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool Toutput::close() {
  bool written = false;
  try {
    written = flush();
  } catch (...) {
    stop_writer();
    fd_.close();
    throw;
  }
  stop_writer();
  const bool closed = fd_.close();
  if (!written) errno = error_;
  return written && closed;
}

// Gives the filled buffer to the writer thread and goes on in the other one.
void Toutput::hand_over() {
  if (used_ == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_ == nullptr; });
  if (failure_) {  // no writer takes it: flush() throws
    used_ = 0;
    return;
  }
  pending_ = current_;
  pending_size_ = used_;
  lock.unlock();
  changed_.notify_all();
  current_ = current_ == buffers_[0].get() ? buffers_[1].get() : buffers_[0].get();
  used_ = 0;
}

bool Toutput::flush() {
  hand_over();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_ == nullptr; });
  if (failure_) std::rethrow_exception(failure_);
  return !failed_;
}

bool Toutput::start_again() {
  flush();  // the writer idle, and nothing of before left to write
  used_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = false;
    failed_early_ = false;
    error_ = 0;
  }
  return ::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0;
}

void Toutput::write_through(std::string_view text) {
  flush();  // what came before goes first, and the writer is idle
  const bool ok = write_all(fd_.get(), text.data(), text.size());
  const int err = errno;
  std::lock_guard<std::mutex> lock(mutex_);
  note_result(ok, err);
}

void Toutput::note_result(bool ok, int err) {
  if (ok || failed_) return;
  failed_ = true;
  failed_early_ = true;
  error_ = err;
}

void Toutput::write_loop() {
  try {
    write_pending();
  } catch (...) {  // never std::terminate: the caller's thread throws it again
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::current_exception();
    failed_ = true;
    failed_early_ = true;
    pending_ = nullptr;
  }
  changed_.notify_all();
}

void Toutput::write_pending() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ != nullptr || stopping_; });
    if (pending_ == nullptr) return;
    const char* p = pending_;
    const size_t n = pending_size_;
    lock.unlock();
    const bool ok = write_all(fd_.get(), p, n);
    const int err = errno;
    lock.lock();
    note_result(ok, err);
    pending_ = nullptr;
    changed_.notify_all();
  }
}

std::unique_ptr<Toutput> create_output(const char* path) {
  Tfd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return nullptr;
  return std::make_unique<Toutput>(std::move(fd));
}
