// Temporary files: mkostemp under held signals, registered with the signal handler.
#include "proc/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "proc/signals.h"

std::unique_ptr<Ttemp_file> Ttemp_file::create(const std::string& dir, const char* prefix) {
  // Made first, so that nothing can fail between the file's creation and its registration.
  std::unique_ptr<Ttemp_file> file(new Ttemp_file(dir + "/" + prefix + "XXXXXX"));
  Tsignals_held held;
  file->slot_ = reserve_file_slot();
  if (file->slot_ < 0) {
    errno = EMFILE;
    return nullptr;
  }
  // Unique, created atomically, mode 0600.
  file->fd_ = Tfd(::mkostemp(file->path_.data(), O_CLOEXEC));
  if (!file->fd_) return nullptr;  // the destructor frees the slot; errno is mkostemp's
  file->ours_ = true;
  register_file(file->slot_, file->path_.c_str());
  return file;
}

Ttemp_file::~Ttemp_file() {
  fd_.close();
  if (ours_) ::unlink(path_.c_str());
  forget();
}

void Ttemp_file::forget() {
  unregister_file(slot_);
  slot_ = -1;
  ours_ = false;
}

bool Ttemp_file::remove() {
  if (!ours_) return true;  // removed or renamed already: another file may have its name now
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
