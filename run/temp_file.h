// Temporary files: created private and close-on-exec, removed on every path that made them.
#pragma once

#include <memory>
#include <string>

// A file srcmix creates and must not leave behind. Creation and registration for removal by a
// deadly signal are one step, so no signal can come between them.
class Ttemp_file {
 public:
  // Creates "<dir>/<prefix>XXXXXX" (mode 0600); nullptr with errno set when that fails.
  static std::unique_ptr<Ttemp_file> create(const std::string& dir, const char* prefix);
  // A file neither removed nor renamed by then is removed now, silently.
  ~Ttemp_file();
  Ttemp_file(const Ttemp_file&) = delete;
  Ttemp_file& operator=(const Ttemp_file&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up the descriptor to a new owner; the file stays registered.
  int release_fd();
  // Removes the file; false with errno set when that fails. Forgotten either way.
  bool remove();
  // Moves the file to target; false with errno set when that fails, and the file stays ours.
  bool rename_to(const std::string& target);

 private:
  Ttemp_file(std::string path, int fd, int slot) : path_(std::move(path)), fd_(fd), slot_(slot) {}
  void forget();

  std::string path_;
  int fd_;
  int slot_;
  bool ours_ = true;
};
