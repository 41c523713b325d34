// The input object: one descriptor for the run, and a check of its identity at the end.
#include "io/input_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::unique_ptr<Tinput_object> Tinput_object::open(const char* path) {
  Tfd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return nullptr;
  std::unique_ptr<Tinput_object> file(new Tinput_object(std::move(fd)));
  if (::fstat(file->fd(), &file->first_) != 0) return nullptr;
  // A FIFO held open would keep its writer from seeing objdump go.
  if (!file->regular()) file->fd_.close();
  return file;
}

bool Tinput_object::unchanged(const char* path) const {
  if (!regular()) return true;
  struct stat now {};
  struct stat named {};
  return ::fstat(fd(), &now) == 0 && same_file(first_, now) && ::stat(path, &named) == 0 &&
         same_file(first_, named);
}

bool read_whole_file(int fd, std::vector<char>& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return read_file_range(fd, 0, static_cast<size_t>(st.st_size), bytes);
}

bool read_file_range(int fd, uint64_t offset, size_t size, std::vector<char>& bytes) {
  bytes.resize(size);
  size_t held = 0;
  while (held < bytes.size()) {
    const ssize_t got =
        ::pread(fd, bytes.data() + held, bytes.size() - held, static_cast<off_t>(offset + held));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // cut short meanwhile
      return false;
    }
    held += static_cast<size_t>(got);
  }
  return true;
}
