// The input object: opened once, so that every read of srcmix's own is of one file, and that
// file's identity, to tell at the end whether the path still names it as it was.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "io/fd.h"

class Tinput_object {
 public:
  // Opens path for reading without blocking (a FIFO named as the input must not hold srcmix up)
  // and notes what it is; nullptr with errno set when it cannot be opened.
  static std::unique_ptr<Tinput_object> open(const char* path);

  // Close-on-exec; the objdumps are given the path as typed, which their listings print. -1
  // for what is no regular file (a FIFO, a device), whose bytes are objdump's alone.
  int fd() const { return fd_.get(); }
  bool regular() const { return S_ISREG(first_.st_mode); }
  // The file as it was opened.
  const struct stat& status() const { return first_; }
  // Whether the file is as it was opened (device, inode, size, time of last change) and path
  // still names it; always true for what is no regular file, whose bytes are objdump's alone.
  bool unchanged(const char* path) const;

 private:
  explicit Tinput_object(Tfd fd) : fd_(std::move(fd)) {}

  Tfd fd_;
  struct stat first_ {};
};

// The whole regular file at fd read into bytes, from its start; false with errno set. Read, not
// mapped: a file cut short meanwhile is then a short read, never a SIGBUS.
bool read_whole_file(int fd, std::vector<char>& bytes);
// The size bytes at offset of the file at fd, in the same way.
bool read_file_range(int fd, uint64_t offset, size_t size, std::vector<char>& bytes);
