// Input stream: a read-only byte source with a buffer of its own, for the listing and sources.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>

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
  explicit Tfile_bytes(int fd, off_t limit = std::numeric_limits<off_t>::max())
      : fd_(fd), limit_(limit) {}
  ~Tfile_bytes() override;
  Tfile_bytes(const Tfile_bytes&) = delete;
  Tfile_bytes& operator=(const Tfile_bytes&) = delete;
  ssize_t read_at(char* buf, size_t n, off_t at) override;

 private:
  int fd_;
  off_t limit_;
};

// Reads through a buffer at positions of its own, so a seek that lands inside the buffer costs
// nothing and no seek ever needs a system call. The end-of-file indicator is set only by a
// read that finds no more bytes, and cleared by a seek.
class Tinput {
 public:
  static constexpr size_t default_buffer = size_t{32} << 10;

  explicit Tinput(std::unique_ptr<Tbytes> bytes, size_t buffer_size = default_buffer);
  // Reads a file through fd, which it closes.
  explicit Tinput(int fd, size_t buffer_size = default_buffer);
  // Reads bytes that outlive the stream.
  explicit Tinput(Tbytes& bytes, size_t buffer_size = default_buffer);
  Tinput(const Tinput&) = delete;
  Tinput& operator=(const Tinput&) = delete;

  bool eof() const { return eof_; }
  bool error() const { return error_; }
  // The errno of the read that failed.
  int error_number() const { return error_number_; }
  off_t tell() const { return start_ + static_cast<off_t>(next_); }
  // False for a negative offset, which leaves the stream where it was.
  bool seek(off_t offset);

  // The unread bytes of the buffer, refilled when empty; empty at the end or on an error,
  // which then sets the matching indicator.
  const char* peek(size_t& available);
  void consume(size_t n) { next_ += n; }

 private:
  std::unique_ptr<Tbytes> owned_;
  Tbytes* bytes_;
  size_t size_;
  std::unique_ptr<char[]> buffer_;
  off_t start_ = 0;  // offset of buffer_[0]
  size_t next_ = 0;  // first unread byte
  size_t end_ = 0;   // bytes held
  bool eof_ = false;
  bool error_ = false;
  int error_number_ = 0;
};

// Opens path for reading; nullptr when it cannot be opened.
std::unique_ptr<Tinput> open_input(const char* path, size_t buffer_size = Tinput::default_buffer);
