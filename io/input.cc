// Input stream over a byte source, buffered and positioned by srcmix itself.
#include "io/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

ssize_t Tfile_bytes::read_at(char* buf, size_t n, off_t at) {
  if (at >= limit_) return 0;
  const size_t room = static_cast<size_t>(std::min<off_t>(limit_ - at, static_cast<off_t>(n)));
  ssize_t got;
  do {
    got = ::pread(fd_.get(), buf, room, at);
  } while (got < 0 && errno == EINTR);
  return got;
}

Tinput::Tinput(std::unique_ptr<Tbytes> bytes, size_t buffer_size)
    : owned_(std::move(bytes)),
      bytes_(owned_.get()),
      size_(buffer_size),
      buffer_(new char[buffer_size]) {}

Tinput::Tinput(Tfd fd, size_t buffer_size)
    : Tinput(std::make_unique<Tfile_bytes>(std::move(fd)), buffer_size) {}

Tinput::Tinput(Tbytes& bytes, size_t buffer_size)
    : bytes_(&bytes), size_(buffer_size), buffer_(new char[buffer_size]) {}

bool Tinput::seek(off_t offset) {
  if (offset < 0) return false;
  eof_ = false;
  pos_ = offset;
  return true;
}

ssize_t Tinput::read(off_t at) {
  const ssize_t got = bytes_->read_at(buffer_.get(), size_, at);
  if (got < 0) {
    error_ = true;
    error_number_ = errno;
  }
  return got;
}

// Fills the buffer for pos_, or sets the end-of-file or error indicator. A buffer keeps its
// bytes at the end, for seeks back into it.
void Tinput::refill() {
  if (error_) return;
  if (whole_) {
    if (!complete_) {
      const ssize_t got = read(0);
      if (got < 0) return;
      start_ = 0;
      end_ = static_cast<size_t>(got);
      complete_ = end_ < size_;
    }
    if (pos_ >= static_cast<off_t>(end_)) eof_ = true;
    return;
  }
  const ssize_t got = read(pos_);
  if (got == 0) eof_ = true;
  if (got <= 0) return;
  start_ = pos_;
  end_ = static_cast<size_t>(got);
}

std::unique_ptr<Tinput> open_input(const char* path, size_t buffer_size) {
  Tfd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_unique<Tinput>(std::move(fd), buffer_size);
}
