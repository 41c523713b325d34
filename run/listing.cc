// Temporary listing: the drain copies the pipe into the file and tells readers how far it got.
#include "run/listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "run/output.h"
#include "run/signals.h"

namespace {

constexpr size_t drain_chunk = size_t{256} << 10;

ssize_t read_some(int fd, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

std::unique_ptr<Tlisting> Tlisting::create(const std::string& dir) {
  std::unique_ptr<Ttemp_file> file = Ttemp_file::create(dir, "srcmix.");
  if (!file) return nullptr;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  return std::unique_ptr<Tlisting>(new Tlisting(std::move(file), ends[0], ends[1]));
}

Tlisting::~Tlisting() {
  close_pipe_input();
  if (drain_.joinable()) drain_.join();
  if (pipe_out_ >= 0) ::close(pipe_out_);
}

void Tlisting::close_pipe_input() {
  if (pipe_in_ >= 0) ::close(pipe_in_);
  pipe_in_ = -1;
}

void Tlisting::start_drain() {
  close_pipe_input();
  drain_ = thread_without_signals([this] { drain(); });
}

void Tlisting::drain() {
  std::vector<char> chunk(drain_chunk);
  int error = 0;
  for (;;) {
    const ssize_t got = read_some(pipe_out_, chunk.data(), chunk.size());
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    if (!write_all(file_->fd(), chunk.data(), static_cast<size_t>(got))) {
      error = errno;
      write_failed_ = true;
      break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    committed_ += got;
    changed_.notify_all();
  }
  // Closing the pipe ends an objdump that would go on writing into it.
  ::close(pipe_out_);
  pipe_out_ = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = error;
  ended_ = true;
  changed_.notify_all();
}

ssize_t Tlisting::read_at(char* buf, size_t n, off_t at) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return committed_ > at || ended_; });
  if (at >= committed_) return 0;
  const size_t ready = static_cast<size_t>(std::min<off_t>(committed_ - at, static_cast<off_t>(n)));
  lock.unlock();
  ssize_t got;
  do {
    got = ::pread(file_->fd(), buf, ready, at);
  } while (got < 0 && errno == EINTR);
  return got;
}

int Tlisting::drain_result() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
  return error_;
}
