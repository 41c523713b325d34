// Input stream: a read-only file with its own buffer, for the listing and the sources.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

// The writer of a file that is still being written: asked when a read finds no more bytes.
class Tgrowth {
 public:
  // Waits a little for the file to grow; false once the file is complete.
  virtual bool wait_for_more() = 0;

 protected:
  ~Tgrowth() = default;
};

// Reads a regular file through a buffer at positions of its own (pread), so a seek that lands
// inside the buffer costs nothing and no seek ever needs a system call. The end-of-file
// indicator is set only by a read that finds no more bytes, and cleared by a seek.
class Tinput {
 public:
  static constexpr size_t default_buffer = size_t{32} << 10;

  // Takes over fd, which it closes.
  explicit Tinput(int fd, size_t buffer_size = default_buffer);
  ~Tinput();
  Tinput(const Tinput&) = delete;
  Tinput& operator=(const Tinput&) = delete;

  bool eof() const { return eof_; }
  bool error() const { return error_; }
  off_t tell() const { return start_ + static_cast<off_t>(next_); }
  // False for a negative offset, which leaves the stream where it was.
  bool seek(off_t offset);

  // From now on the end of the file is its end only once growth says it is complete.
  void follow(Tgrowth* growth) { growth_ = growth; }

  // The unread bytes of the buffer, refilled when empty; empty at the end or on an error,
  // which then sets the matching indicator.
  const char* peek(size_t& available);
  void consume(size_t n) { next_ += n; }

 private:
  int fd_;
  size_t size_;
  std::unique_ptr<char[]> buffer_;
  off_t start_ = 0;  // file offset of buffer_[0]
  size_t next_ = 0;  // first unread byte
  size_t end_ = 0;   // bytes held
  bool eof_ = false;
  bool error_ = false;
  Tgrowth* growth_ = nullptr;
};

// Opens path for reading; nullptr when it cannot be opened.
std::unique_ptr<Tinput> open_input(const char* path, size_t buffer_size = Tinput::default_buffer);
