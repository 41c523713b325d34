// Input stream over a byte source, buffered and positioned by srcmix itself.
#include "run/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Serves bytes by absolute position through one buffer. peek hands out the unread part and refills
// it once it is used up, consume steps over what was taken, and seek only moves the position,
// leaving any reading to the next peek. Files are read with pread, so the descriptor's own offset
// is neither used nor moved.
Tfile_bytes::~Tfile_bytes() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t Tfile_bytes::read_at(char* buf, size_t n, off_t at) {
  if (at >= limit_) return 0;
  // Cuts the request at the limit: with limit 100, 32 bytes asked for at 90 become 10.
  const size_t room = static_cast<size_t>(std::min<off_t>(limit_ - at, static_cast<off_t>(n)));
  ssize_t got;
  do {
    got = ::pread(fd_, buf, room, at);
  } while (got < 0 && errno == EINTR);
  return got;
}

Tinput::Tinput(std::unique_ptr<Tbytes> bytes, size_t buffer_size)
    : owned_(std::move(bytes)),
      bytes_(owned_.get()),
      size_(buffer_size),
      buffer_(new char[buffer_size]) {}

Tinput::Tinput(int fd, size_t buffer_size)
    : Tinput(std::make_unique<Tfile_bytes>(fd), buffer_size) {}

Tinput::Tinput(Tbytes& bytes, size_t buffer_size)
    : bytes_(&bytes), size_(buffer_size), buffer_(new char[buffer_size]) {}

bool Tinput::seek(off_t offset) {
  if (offset < 0) return false;
  eof_ = false;
  // The end of the buffer counts as inside: with start_ 100 and end_ 50, offset 150 leaves nothing
  // unread, and the next peek refills from 150.
  if (offset >= start_ && offset <= start_ + static_cast<off_t>(end_)) {
    next_ = static_cast<size_t>(offset - start_);
    return true;
  }
  start_ = offset;
  next_ = end_ = 0;
  return true;
}

const char* Tinput::peek(size_t& available) {
  // An error is final: seek clears eof_ but not error_, so no read follows a failed one.
  if (next_ == end_ && !error_) {
    const off_t at = start_ + static_cast<off_t>(end_);
    const ssize_t got = bytes_->read_at(buffer_.get(), size_, at);
    if (got < 0) {
      error_ = true;
      error_number_ = errno;
    }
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
