// Output stream: the annotated listing, written through one large buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

// A write-only file with a buffer of its own; a failed write is remembered, not retried.
class Toutput {
 public:
  static constexpr size_t buffer_size = size_t{256} << 10;

  // Takes over fd, which it flushes and closes.
  explicit Toutput(int fd);
  ~Toutput();
  Toutput(const Toutput&) = delete;
  Toutput& operator=(const Toutput&) = delete;

  void put(std::string_view text) {
    if (text.size() > buffer_size - used_) {
      flush();
      if (text.size() > buffer_size) return write_through(text);
    }
    std::memcpy(buffer_.get() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put(char c) {
    if (used_ == buffer_size) flush();
    buffer_[used_++] = c;
  }
  // True when every byte so far has reached the file.
  bool flush();

 private:
  void write_through(std::string_view text);
  bool write_all(const char* p, size_t n);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  bool failed_ = false;
};

// Creates or truncates path for writing (mode 0666 less the umask); nullptr on failure.
std::unique_ptr<Toutput> create_output(const char* path);
