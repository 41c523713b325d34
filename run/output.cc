// Output stream over a file descriptor, its writes made by a thread of its own.
#include "run/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// The first size bytes of from, appended to to: in the kernel where it can, else through buf.
bool copy_file(int from, int to, uint64_t size, char* buf, size_t buf_size) {
  off_t at = 0;
  while (size > 0) {
    const ssize_t done = ::copy_file_range(from, &at, to, nullptr, size, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    size -= static_cast<uint64_t>(done);
  }
  while (size > 0) {
    const ssize_t got = ::pread(from, buf, std::min<uint64_t>(size, buf_size), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !write_all(to, buf, static_cast<size_t>(got))) return false;
    at += got;
    size -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

Toutput::Toutput(int fd)
    : fd_(fd),
      buffers_{std::make_unique<char[]>(buffer_size), std::make_unique<char[]>(buffer_size)},
      current_(buffers_[0].get()),
      writer_([this] { write_loop(); }) {}

Toutput::~Toutput() {
  flush();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
  ::close(fd_);
}

// Gives the filled buffer to the writer thread and goes on in the other one.
void Toutput::hand_over() {
  if (used_ == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_ == nullptr; });
  pending_ = current_;
  pending_size_ = used_;
  handed_ += used_;
  lock.unlock();
  changed_.notify_all();
  current_ = current_ == buffers_[0].get() ? buffers_[1].get() : buffers_[0].get();
  used_ = 0;
}

bool Toutput::flush() {
  hand_over();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_ == nullptr; });
  return !failed_;
}

void Toutput::write_through(std::string_view text) {
  flush();  // what came before goes first, and the writer is idle
  const bool ok = write_all(fd_, text.data(), text.size());
  handed_ += text.size();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok) failed_ = true;
}

bool Toutput::move_to(int fd) {
  flush();  // the writer is idle from here on, and both buffers are free
  const bool ok = copy_file(fd_, fd, handed_, buffers_[0].get(), buffer_size);
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd_);
  fd_ = fd;
  if (!ok) failed_ = true;
  return ok;
}

bool Toutput::restart() {
  flush();
  used_ = 0;
  handed_ = 0;
  const bool ok = ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
  std::lock_guard<std::mutex> lock(mutex_);
  failed_ = !ok;
  return ok;
}

void Toutput::write_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ != nullptr || stopping_; });
    if (pending_ == nullptr) return;
    const char* p = pending_;
    const size_t n = pending_size_;
    const int fd = fd_;
    lock.unlock();
    const bool ok = write_all(fd, p, n);
    lock.lock();
    if (!ok) failed_ = true;
    pending_ = nullptr;
    changed_.notify_all();
  }
}

int create_output_file(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

std::unique_ptr<Toutput> create_output(const char* path) {
  const int fd = create_output_file(path);
  if (fd < 0) return nullptr;
  return std::make_unique<Toutput>(fd);
}

std::unique_ptr<Toutput> create_unnamed_output(const char* dir) {
  const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<Toutput>(fd);
}
