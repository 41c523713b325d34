// Temporary files: mkostemp under held signals, registered with the signal handler.
#include "run/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "run/signals.h"

// Creates a uniquely named file and ties its removal to both the object's lifetime and the signal
// handler. Signals stay held from mkostemp until the path is registered. Removing or renaming the
// file ends in forget, which clears the slot and the ownership.
std::unique_ptr<Ttemp_file> Ttemp_file::create(const std::string& dir, const char* prefix) {
  std::string path = dir + "/" + prefix + "XXXXXX";
  Tsignals_held held;
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // unique, created atomically, mode 0600
  if (fd < 0) return nullptr;
  auto file = std::unique_ptr<Ttemp_file>(new Ttemp_file(std::move(path), fd, -1));
  file->slot_ = register_file(file->path_.c_str());
  if (file->slot_ < 0) {
    // The destructor's close and unlink may change errno, so it is set afterwards.
    file.reset();  // removes it again
    errno = EMFILE;
    return nullptr;
  }
  return file;
}

Ttemp_file::~Ttemp_file() {
  if (fd_ >= 0) ::close(fd_);
  if (ours_) ::unlink(path_.c_str());
  // Unregistering comes after the unlink, so a signal in between still finds the path.
  forget();
}

int Ttemp_file::release_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Ttemp_file::forget() {
  unregister_file(slot_);
  slot_ = -1;
  ours_ = false;
}

bool Ttemp_file::remove() {
  const bool removed = ::unlink(path_.c_str()) == 0;
  const int err = errno;
  forget();
  errno = err;
  return removed;
}

bool Ttemp_file::rename_to(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return false;
  forget();
  return true;
}
