// Source files: streams that may be closed while not needed and opened again by name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "io/fd.h"
#include "io/input.h"

class Tsource;

// The source streams open at once: at most a bounded number of descriptors and of buffer
// bytes, the least recently used closed first. An object can name thousands of headers.
class Tsource_pool {
 public:
  static constexpr size_t default_open = 256;
  static constexpr size_t default_bytes = size_t{64} << 20;

  explicit Tsource_pool(size_t most_open = default_open, size_t most_bytes = default_bytes)
      : most_open_(most_open), most_bytes_(most_bytes) {}
  Tsource_pool(const Tsource_pool&) = delete;
  Tsource_pool& operator=(const Tsource_pool&) = delete;

  // Fewer streams open at once, for a process with few descriptors to spare.
  void set_most_open(size_t most_open) { most_open_ = most_open; }
  // Opens path for reading, closing the least recently used stream when descriptors run out.
  int open_fd(const std::string& path);
  size_t n_open() const { return open_.size(); }

 private:
  friend class Tsource;
  void make_room(size_t bytes);
  void opened(Tsource& s);
  void used(Tsource& s);
  void closed(Tsource& s);

  size_t most_open_;
  size_t most_bytes_;
  size_t bytes_ = 0;
  std::list<Tsource*> open_;  // most recently used first
};

// A source file as first opened: a regular file, read no further than the size it had then
// (1 MiB for files that report no size, as those of /proc do). Reopened by name when its stream
// was closed; a file that is gone or is another file by then reads as a failing stream.
class Tsource {
 public:
  // Opens path when it names a regular file; nullptr otherwise, so that a FIFO or a device
  // cannot block or be read.
  static std::unique_ptr<Tsource> open(Tsource_pool& pool, const std::string& path);
  ~Tsource();
  Tsource(const Tsource&) = delete;
  Tsource& operator=(const Tsource&) = delete;

  // The stream, positioned at the start when it had to be opened again. Valid until another
  // source of the pool is opened.
  Tinput& stream();
  const std::string& path() const { return path_; }
  // When the file was last changed, as it was first opened.
  const timespec& changed() const { return changed_; }
  // The file's identity, as it was first opened.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  friend class Tsource_pool;
  Tsource(Tsource_pool& pool, std::string path, const struct stat& st);
  void attach(Tfd fd);
  void close_stream();

  Tsource_pool& pool_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
  timespec changed_;
  off_t limit_;
  size_t buffer_size_;
  std::unique_ptr<Tinput> in_;
  std::list<Tsource*>::iterator place_;  // in the pool's list while in_ is open
};
