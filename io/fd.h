// Owning descriptor: one open file descriptor, closed when its owner goes.
#pragma once

#include <unistd.h>

#include <utility>

// A descriptor closed on destruction, so that a step that fails between the open and the hand-over
// to its lasting owner (an allocation, a thread start) cannot leak it. Move-only; -1 holds none.
class Tfd {
 public:
  Tfd() = default;
  explicit Tfd(int fd) : fd_(fd) {}
  ~Tfd() { close(); }
  Tfd(Tfd&& other) noexcept : fd_(other.release()) {}
  Tfd& operator=(Tfd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  Tfd(const Tfd&) = delete;
  Tfd& operator=(const Tfd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner, which closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes it now; false with errno set when the close fails (a write-back error, for one).
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};
