// Source files: a pool of open streams, each reopened by name and checked to be the same file.
#include "io/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr off_t unsized_limit = off_t{1} << 20;
constexpr off_t largest_whole = off_t{16} << 20;
constexpr size_t part_of_larger = size_t{64} << 10;

// Blocks jump back and forth in a source: one that fits a buffer (a 9.5 MB amalgamation does)
// is read whole once and serves every window from memory; a larger one is read in small parts
// around its windows, not in large ones that are mostly thrown away.
bool read_whole(off_t limit) { return limit <= largest_whole; }
size_t buffer_for(off_t limit) {
  return read_whole(limit) ? static_cast<size_t>(limit) + 1 : part_of_larger;
}

}  // namespace

int Tsource_pool::open_fd(const std::string& path) {
  for (;;) {
    // O_NONBLOCK keeps a FIFO from blocking the open; reads of a regular file ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || open_.empty()) return fd;
    open_.back()->close_stream();
  }
}

void Tsource_pool::make_room(size_t bytes) {
  while (!open_.empty() && (open_.size() >= most_open_ || bytes_ + bytes > most_bytes_)) {
    open_.back()->close_stream();
  }
}

void Tsource_pool::opened(Tsource& s) {
  open_.push_front(&s);
  s.place_ = open_.begin();
  bytes_ += s.buffer_size_;
}

void Tsource_pool::used(Tsource& s) { open_.splice(open_.begin(), open_, s.place_); }

void Tsource_pool::closed(Tsource& s) {
  open_.erase(s.place_);
  bytes_ -= s.buffer_size_;
}

std::unique_ptr<Tsource> Tsource::open(Tsource_pool& pool, const std::string& path) {
  Tfd fd(pool.open_fd(path));
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::unique_ptr<Tsource> source(new Tsource(pool, path, st));
  source->attach(std::move(fd));
  return source;
}

Tsource::Tsource(Tsource_pool& pool, std::string path, const struct stat& st)
    : pool_(pool),
      path_(std::move(path)),
      device_(st.st_dev),
      inode_(st.st_ino),
      changed_(st.st_mtim),
      limit_(st.st_size > 0 ? st.st_size : unsized_limit),
      buffer_size_(buffer_for(limit_)) {}

Tsource::~Tsource() {
  if (in_) close_stream();
}

void Tsource::attach(Tfd fd) {
  pool_.make_room(buffer_size_);
  in_ =
      std::make_unique<Tinput>(std::make_unique<Tfile_bytes>(std::move(fd), limit_), buffer_size_);
  if (read_whole(limit_)) in_->read_whole();
  pool_.opened(*this);
}

void Tsource::close_stream() {
  pool_.closed(*this);
  in_.reset();
}

Tinput& Tsource::stream() {
  if (in_) {
    pool_.used(*this);
    return *in_;
  }
  Tfd fd(pool_.open_fd(path_));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_)) {
    fd = Tfd();
  }
  attach(
      std::move(fd));  // without a descriptor every read fails, as for a file that cannot be read
  return *in_;
}
