// Temporary files: created private and close-on-exec, removed on every path that made them.
#pragma once

#include <memory>
#include <string>

#include "io/fd.h"

// A file srcmix creates and must not leave behind. Creation and registration for removal by a
// deadly signal are one step, so no signal can come between them.
class Ttemp_file {
 public:
  // Creates "<dir>/<prefix>XXXXXX" (mode 0600); nullptr with errno set when that fails, EMFILE
  // when the signal handler has no room for one more file (then none is created).
  static std::unique_ptr<Ttemp_file> create(const std::string& dir, const char* prefix);
  // A file neither removed nor renamed by then is removed now, silently.
  ~Ttemp_file();
  Ttemp_file(const Ttemp_file&) = delete;
  Ttemp_file& operator=(const Ttemp_file&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Gives up the descriptor to a new owner; the file stays registered.
  Tfd release_fd() { return std::move(fd_); }
  // Removes the file, once: true when it is gone or was never ours; false with errno set when
  // the removal fails. Forgotten either way.
  bool remove();
  // Moves the file to target; false with errno set when that fails, and the file stays ours.
  bool rename_to(const std::string& target);

 private:
  explicit Ttemp_file(std::string path) : path_(std::move(path)) {}
  void forget();

  std::string path_;
  Tfd fd_;
  int slot_ = -1;
  bool ours_ = false;  // created, and neither removed nor renamed
};
