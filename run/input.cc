// Input stream over a file descriptor, buffered and positioned by srcmix itself.
#include "run/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

Tinput::Tinput(int fd, size_t buffer_size)
    : fd_(fd), size_(buffer_size), buffer_(new char[buffer_size]) {}

Tinput::~Tinput() { ::close(fd_); }

bool Tinput::seek(off_t offset) {
  if (offset < 0) return false;
  eof_ = false;
  if (offset >= start_ && offset <= start_ + static_cast<off_t>(end_)) {
    next_ = static_cast<size_t>(offset - start_);
    return true;
  }
  start_ = offset;
  next_ = end_ = 0;
  return true;
}

const char* Tinput::peek(size_t& available) {
  if (next_ == end_ && !error_) {
    const off_t at = start_ + static_cast<off_t>(end_);
    ssize_t got;
    do {
      got = ::pread(fd_, buffer_.get(), size_, at);
    } while ((got < 0 && errno == EINTR) ||
             (got == 0 && growth_ != nullptr && growth_->wait_for_more()));
    if (got < 0) error_ = true;
    if (got == 0) eof_ = true;  // the buffer keeps its bytes for seeks back into it
    if (got > 0) {
      start_ = at;
      next_ = 0;
      end_ = static_cast<size_t>(got);
    }
  }
  available = end_ - next_;
  return buffer_.get() + next_;
}

std::unique_ptr<Tinput> open_input(const char* path, size_t buffer_size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<Tinput>(fd, buffer_size);
}
