// Output stream over a file descriptor.
#include "run/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

Toutput::Toutput(int fd) : fd_(fd), buffer_(new char[buffer_size]) {}

Toutput::~Toutput() {
  flush();
  ::close(fd_);
}

bool Toutput::flush() {
  if (used_ > 0 && !write_all(buffer_.get(), used_)) failed_ = true;
  used_ = 0;
  return !failed_;
}

void Toutput::write_through(std::string_view text) {
  if (!write_all(text.data(), text.size())) failed_ = true;
}

bool Toutput::write_all(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd_, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

std::unique_ptr<Toutput> create_output(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return std::make_unique<Toutput>(fd);
}
