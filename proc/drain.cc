// Drain: a thread copies the pipe into the temporary listing and tells readers how far it got.
#include "proc/drain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/output.h"
#include "proc/signals.h"

namespace {

constexpr size_t drain_chunk = size_t{256} << 10;
// objdump writes 4 KiB at a time. Woken for each, the drain and the scan spend more CPU on
// wake-ups, locks and small reads than on the copy (docs/design.md has the figures), CPU that
// objdump needs on a busy machine; so after a short read the drain lets the pipe fill for a
// moment, but only where the pipe is large enough that objdump never waits on it meanwhile: the
// kernel may refuse to enlarge it (a user's pipes beyond /proc/sys/fs/pipe-user-pages-soft).
constexpr size_t gather_below = size_t{64} << 10;
constexpr long gather_pause_ns = 2000000;
// Before this much has come, a pause would only delay a short listing: what it saves is the
// wake-ups of a long one.
constexpr size_t gather_after = size_t{1} << 20;
constexpr int pipe_bytes = 1 << 20;

// True once the writing side is closed: the rest is there to read at once, no pause gathers more.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

void let_the_pipe_fill() {
  const timespec pause{0, gather_pause_ns};
  ::nanosleep(&pause, nullptr);
}

ssize_t read_some(int fd, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool make_pipe(int& reading, int& writing) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  reading = ends[0];
  writing = ends[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<Tdrain> Tdrain::create(const std::string& dir, std::optional<Tcut> cut,
                                       Terrors errors) {
  std::unique_ptr<Ttemp_file> file = Ttemp_file::create(dir, "srcmix.");
  if (!file) return nullptr;
  std::unique_ptr<Tdrain> listing(new Tdrain(std::move(file), std::move(cut)));
  if (!make_pipe(listing->out_, listing->out_in_)) return nullptr;
  listing->pipe_size_ = ::fcntl(listing->out_, F_SETPIPE_SZ, pipe_bytes);
  if (listing->pipe_size_ < 0) listing->pipe_size_ = ::fcntl(listing->out_, F_GETPIPE_SZ);
  if (errors != Terrors::left && !make_pipe(listing->err_, listing->err_in_)) return nullptr;
  listing->hold_errors_ = errors == Terrors::held;
  // A listing that may not be wanted can be let go without waiting for objdump's pipes to
  // close: a wrapper script killed in objdump's place leaves its own objdump holding them.
  if (listing->hold_errors_) {
    listing->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listing->stop_ < 0) return nullptr;
  }
  return listing;
}

bool Tdrain::gathers() const { return pipe_size_ >= pipe_bytes; }

Tdrain::~Tdrain() {
  close_inputs();
  if (drain_.joinable()) drain_.join();
  close_fd(out_);
  close_fd(err_);
  close_fd(stop_);
}

void Tdrain::stop() {
  const uint64_t one = 1;
  if (stop_ >= 0) (void)!::write(stop_, &one, sizeof one);
}

void Tdrain::close_inputs() {
  close_fd(out_in_);
  close_fd(err_in_);
}

void Tdrain::start_drain(Tobserver* observer) {
  observer_ = observer;
  close_inputs();
  drain_ = thread_without_signals([this] { drain(); });
}

// Writes the kept part of bytes to the file; false with errno set when a write fails.
bool Tdrain::keep(std::string_view bytes) {
  const std::string_view kept = cutter_ ? cutter_->keep(bytes) : bytes;
  if (!kept.empty() && !write_all(file_->fd(), kept.data(), kept.size())) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    committed_ += static_cast<off_t>(kept.size());
    changed_.notify_all();
  }
  if (observer_ != nullptr && !kept.empty()) observer_->drain_changed();
  return true;
}

// Reads both pipes until objdump has closed its standard output; 0 or the errno that stopped it.
int Tdrain::drain_pipes(std::vector<char>& chunk) {
  size_t received = 0;
  for (;;) {
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const bool polled = err_ >= 0 || stop_ >= 0;
    if (polled && ::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fds[2].revents != 0) return ECANCELED;
    if (err_ >= 0 && fds[1].revents != 0) {
      const ssize_t got = read_some(err_, chunk.data(), chunk.size());
      if (got > 0) take_errors(chunk.data(), static_cast<size_t>(got));
      if (got <= 0) close_fd(err_);  // its standard output may still have more
      continue;
    }
    if (polled && fds[0].revents == 0) continue;
    const ssize_t got = read_some(out_, chunk.data(), chunk.size());
    if (got == 0) return drain_errors(chunk);
    if (got < 0) return errno;
    if (!keep({chunk.data(), static_cast<size_t>(got)})) {
      write_failed_ = true;
      return errno;
    }
    received += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < gather_below && received >= gather_after && gathers() &&
        !hung_up(out_)) {
      let_the_pipe_fill();
    }
  }
}

// The standard error's rest once the output has ended, so that objdump never waits on it.
int Tdrain::drain_errors(std::vector<char>& chunk) {
  while (err_ >= 0) {
    const ssize_t got = read_some(err_, chunk.data(), chunk.size());
    if (got > 0) take_errors(chunk.data(), static_cast<size_t>(got));
    if (got <= 0) close_fd(err_);
  }
  return 0;
}

void Tdrain::take_errors(const char* bytes, size_t n) {
  error_bytes_ += n;
  std::lock_guard<std::mutex> lock(errors_mutex_);
  if (passing_errors_) {
    (void)write_all(STDERR_FILENO, bytes, n);  // as objdump's own write: what fails is lost
  } else if (hold_errors_) {
    hold_errors(bytes, n);
  }
}

// The first held_part bytes, then a tail cut back to about held_part bytes whenever it has
// grown to twice that, so that each byte is moved at most once.
void Tdrain::hold_errors(const char* bytes, size_t n) {
  const size_t to_head = std::min(n, held_part - std::min(held_part, held_errors_.size()));
  held_errors_.append(bytes, to_head);  // the tail starts once the head is full
  if (to_head == n) return;
  held_tail_.append(bytes + to_head, n - to_head);
  if (held_tail_.size() < 2 * held_part) return;
  size_t cut = held_tail_.size() - held_part;
  const size_t line_end = held_tail_.find('\n', cut);
  if (line_end != std::string::npos) cut = line_end + 1;
  held_tail_.erase(0, cut);
  errors_left_out_ += cut;
}

void Tdrain::pass_errors() {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  if (!hold_errors_ || passing_errors_) return;
  (void)write_all(STDERR_FILENO, held_errors_.data(), held_errors_.size());
  if (errors_left_out_ != 0) {
    const bool in_line = !held_errors_.empty() && held_errors_.back() != '\n';
    const std::string note = std::string(in_line ? "\n" : "") +
                             "srcmix: " + std::to_string(errors_left_out_) +
                             " bytes of objdump's standard error left out\n";
    (void)write_all(STDERR_FILENO, note.data(), note.size());
  }
  (void)write_all(STDERR_FILENO, held_tail_.data(), held_tail_.size());
  held_errors_ = std::string();
  held_tail_ = std::string();
  passing_errors_ = true;
}

void Tdrain::drain() {
  int error = ECANCELED;
  try {
    std::vector<char> chunk(drain_chunk);
    error = drain_pipes(chunk);
  } catch (...) {  // for the reader's thread to throw again
    failure_ = std::current_exception();
  }
  // Closing the pipes ends an objdump that would go on writing into them.
  close_fd(out_);
  close_fd(err_);
  try {
    if (cutter_) text_ = cutter_->finish();
  } catch (...) {
    if (!failure_) failure_ = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
    ended_ = true;
    changed_.notify_all();
  }
  if (observer_ != nullptr) observer_->drain_changed();
}

std::pair<off_t, bool> Tdrain::held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {committed_, ended_};
}

std::pair<off_t, bool> Tdrain::wait_beyond(off_t at) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return committed_ > at || ended_; });
  return {committed_, ended_ && committed_ <= at};
}

ssize_t Tdrain::read_at(char* buf, size_t n, off_t at) {
  const auto [held, all] = wait_beyond(at);
  if (all) return 0;
  const size_t ready = static_cast<size_t>(std::min<off_t>(held - at, static_cast<off_t>(n)));
  // pread, never read: the drain's writes move this descriptor's offset.
  ssize_t got;
  do {
    got = ::pread(file_->fd(), buf, ready, at);
  } while (got < 0 && errno == EINTR);
  return got;
}

int Tdrain::drain_result() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
  if (failure_) std::rethrow_exception(failure_);
  return error_;
}
