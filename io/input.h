// Input stream: a read-only byte source with a buffer of its own, for the listing and sources.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>

#include "io/fd.h"

// Where an input stream's bytes come from, by absolute position.
class Tbytes {
 public:
  virtual ~Tbytes() = default;
  // Up to n bytes at offset at; 0 at the end, -1 with errno set on a failure.
  virtual ssize_t read_at(char* buf, size_t n, off_t at) = 0;
};

// A file's bytes through a descriptor it owns, never past limit: a file whose size says where
// it ends is not read beyond that, however long its reads go on.
class Tfile_bytes final : public Tbytes {
 public:
  explicit Tfile_bytes(Tfd fd, off_t limit = std::numeric_limits<off_t>::max())
      : fd_(std::move(fd)), limit_(limit) {}
  explicit Tfile_bytes(int fd, off_t limit = std::numeric_limits<off_t>::max())
      : Tfile_bytes(Tfd(fd), limit) {}
  ssize_t read_at(char* buf, size_t n, off_t at) override;

 private:
  Tfd fd_;
  off_t limit_;
};

// Reads through a buffer at positions of its own, so a seek that lands inside the buffer costs
// nothing and no seek ever needs a system call. The end-of-file indicator is set only by a
// read that finds no more bytes, and cleared by a seek. A stream of a whole file reads the file
// into its buffer at once, so that no seek anywhere in it reads again.
class Tinput {
 public:
  static constexpr size_t default_buffer = size_t{32} << 10;

  explicit Tinput(std::unique_ptr<Tbytes> bytes, size_t buffer_size = default_buffer);
  // Reads a file through fd, which it closes (also when the construction fails).
  explicit Tinput(Tfd fd, size_t buffer_size = default_buffer);
  // Reads bytes that outlive the stream.
  explicit Tinput(Tbytes& bytes, size_t buffer_size = default_buffer);
  // The buffer is larger than the whole file: it is read at once, for a source read at random
  // places, and a read past its end reads nothing again.
  void read_whole() { whole_ = true; }
  Tinput(const Tinput&) = delete;
  Tinput& operator=(const Tinput&) = delete;

  bool eof() const { return eof_; }
  bool error() const { return error_; }
  // The errno of the read that failed.
  int error_number() const { return error_number_; }
  off_t tell() const { return pos_; }
  // False for a negative offset, which leaves the stream where it was.
  bool seek(off_t offset);

  // The unread bytes of the buffer, refilled when empty; empty at the end or on an error,
  // which then sets the matching indicator.
  const char* peek(size_t& available) {
    if (pos_ < start_ || pos_ >= start_ + static_cast<off_t>(end_)) refill();
    const off_t held = start_ + static_cast<off_t>(end_) - pos_;
    if (pos_ < start_ || held <= 0) {
      available = 0;
      return buffer_.get();
    }
    available = static_cast<size_t>(held);
    return buffer_.get() + (pos_ - start_);
  }
  void consume(size_t n) { pos_ += static_cast<off_t>(n); }
  // The unread bytes of the buffer, without a refill: none means the next read waits for them.
  size_t buffered() const {
    if (pos_ < start_ || pos_ >= start_ + static_cast<off_t>(end_)) return 0;
    return static_cast<size_t>(start_ + static_cast<off_t>(end_) - pos_);
  }

 private:
  void refill();
  ssize_t read(off_t at);

  std::unique_ptr<Tbytes> owned_;
  Tbytes* bytes_;
  size_t size_;
  std::unique_ptr<char[]> buffer_;
  off_t start_ = 0;  // offset of buffer_[0]
  size_t end_ = 0;   // bytes held
  off_t pos_ = 0;    // the next byte to read
  bool eof_ = false;
  bool error_ = false;
  int error_number_ = 0;
  bool whole_ = false;     // read_whole()
  bool complete_ = false;  // the buffer holds everything up to the end
};

// Opens path for reading; nullptr when it cannot be opened.
std::unique_ptr<Tinput> open_input(const char* path, size_t buffer_size = Tinput::default_buffer);
