// Engine listing: -dr lines through the engine into a temporary listing, on a thread that runs
// ahead of the reader.
#include "run/engine_listing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "proc/errors.h"
#include "proc/signals.h"

Tengine_open engine_opened(std::unique_ptr<Tline_engine> engine) {
  auto held = std::make_shared<std::unique_ptr<Tline_engine>>(std::move(engine));
  return [held](std::string&) { return std::move(*held); };
}

Tengine_listing::Tengine_listing(Tbytes& dr_listing, Tengine_open open, const std::string& tmp_dir,
                                 std::function<void()> interrupt, size_t chunk)
    : dr_listing_(dr_listing),
      interrupt_(std::move(interrupt)),
      file_(Ttemp_file::create(tmp_dir, "srcmix.")),
      chunk_(std::max<size_t>(chunk, 1), '\0') {
  if (!file_) {
    throw Terr{"write tmpfile", reason_for("cannot create a temporary listing in", tmp_dir, errno)};
  }
  thread_ = thread_without_signals([this, open = std::move(open)] { make_listing(open); });
}

Tengine_listing::~Tengine_listing() { stop(); }

// The thread: the engine's opening, then the -dr listing through it to its end. The engine
// goes with the thread, its tables freed while the reader goes on.
void Tengine_listing::make_listing(const Tengine_open& open) {
  try {
    std::string why;
    std::unique_ptr<Tline_engine> engine = open(why);
    Tcheck_table check = engine ? engine->take_check_table() : Tcheck_table{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_done_ = true;
      check_table_ = std::move(check);
      engine_opened_ = engine != nullptr;
      why_ = std::move(why);
      ended_ = engine == nullptr;
    }
    changed_.notify_all();
    while (engine && !stopping_.load(std::memory_order_relaxed) && take_more(*engine)) {
    }
    if (engine) end(stopping_ ? ECANCELED : 0, nullptr);
  } catch (...) {
    end(0, std::current_exception());
  }
}

void Tengine_listing::end(int read_error, std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) read_error_ = read_error;
    if (!failure_) failure_ = std::move(failure);
    ended_ = true;
  }
  changed_.notify_all();
}

bool Tengine_listing::opened(std::string& why) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return open_done_ || ended_; });
  if (!open_done_ && failure_) std::rethrow_exception(failure_);
  why = why_;
  return engine_opened_;
}

ssize_t Tengine_listing::read_at(char* buf, size_t n, off_t at) {
  off_t written = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return at < written_ || ended_; });
    written = written_;
    if (at >= written) {
      if (failure_) std::rethrow_exception(failure_);
      if (read_error_ == 0) return 0;
      errno = read_error_;
      return -1;
    }
  }
  const size_t held = static_cast<size_t>(written - at);
  for (;;) {
    const ssize_t got = ::pread(file_->fd(), buf, std::min(n, held), at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

Tcheck_table Tengine_listing::take_check_table() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(check_table_, {});
}

void Tengine_listing::wait_ended() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
}

void Tengine_listing::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  if (interrupt_) interrupt_();
  thread_.join();
}

bool Tengine_listing::remove() {
  stop();
  return file_->remove();
}

// Takes the next chunk of the -dr listing through the engine into the file; false once the
// listing has ended: at the end of the -dr listing, a failed read (errno kept for the reader)
// or a failed write.
bool Tengine_listing::take_more(Tline_engine& engine) {
  const ssize_t got = dr_listing_.read_at(chunk_.data(), chunk_.size(), dr_read_);
  if (got < 0) {
    end(errno != 0 ? errno : EIO, nullptr);
    return false;
  }
  if (got == 0) {
    if (!carry_.empty()) {
      // objdump ends every line; should one not be, it stays as it came.
      engine.add_line(carry_, out_);
      out_.pop_back();
      carry_.clear();
    }
    write_out();
    return false;
  }
  dr_read_ += got;
  add_lines(engine, std::string_view(chunk_.data(), static_cast<size_t>(got)));
  return write_out();
}

// Gives the engine each line that is complete, without its line feed.
void Tengine_listing::add_lines(Tline_engine& engine, std::string_view bytes) {
  for (;;) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      carry_.append(bytes);
      return;
    }
    if (carry_.empty()) {
      engine.add_line(bytes.substr(0, lf), out_);
    } else {
      carry_.append(bytes.substr(0, lf));
      engine.add_line(carry_, out_);
      carry_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
}

// Writes the engine's lines and tells the reader; false when a write failed.
bool Tengine_listing::write_out() {
  size_t done = 0;
  while (done < out_.size()) {
    const ssize_t put = ::write(file_->fd(), out_.data() + done, out_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      write_error_ = put < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(put);
  }
  out_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ += static_cast<off_t>(done);
  }
  changed_.notify_all();
  return write_error_ == 0;
}

void Tengine_listing::check_written() const {
  if (write_error_ != 0) {
    throw Terr{"write tmpfile", reason_for("cannot write", file_->path(), write_error_)};
  }
}
