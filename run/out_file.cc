// The output file: replaced whole through a new file and a rename, or written directly.
#include "run/out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "io/path.h"
#include "run/errors.h"
#include "run/signals.h"

namespace {

constexpr int most_links = 40;  // as the kernel allows in one path

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);  // only way to read it; srcmix has no other threads yet
  ::umask(mask);
  return 0666 & ~mask;
}

[[noreturn]] void cannot_create(const std::string& out_name, int err) {
  throw Terr{"unknown", reason_for("cannot create", out_name, err)};
}

}  // namespace

std::string follow_links(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops <= most_links; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT ? at : std::string();
    if (!S_ISLNK(st.st_mode)) return at;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
    if (n < 0) return {};
    if (static_cast<size_t>(n) == sizeof target) {
      errno = ENAMETOOLONG;
      return {};
    }
    const std::string to(target, static_cast<size_t>(n));
    at = to.front() == '/' ? to : (directory_of(at) + '/') += to;
  }
  errno = ELOOP;
  return {};
}

Tout_file::Tout_file(const std::string& out_name) : out_name_(out_name) {
  struct stat st {};
  const bool exists = ::stat(out_name.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) cannot_create(out_name, errno);
  if (exists && S_ISDIR(st.st_mode)) cannot_create(out_name, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    if (::access(out_name.c_str(), W_OK) != 0) cannot_create(out_name, errno);
    target_ = out_name;  // a device or FIFO: the kernel follows its links itself
    return;
  }
  target_ = follow_links(out_name);
  if (target_.empty()) cannot_create(out_name, errno);
  // A read-only output stays protected, as it was when it was written in place.
  if (exists && ::access(target_.c_str(), W_OK) != 0) cannot_create(out_name, errno);
  prepare_new_file(exists, exists ? st.st_mode & 0777 : new_file_mode());
}

void Tout_file::prepare_new_file(bool exists, mode_t mode) {
  fresh_ = Ttemp_file::create(directory_of(target_), ".srcmix.");
  if (!fresh_) {
    if (exists && (errno == EACCES || errno == EPERM)) return;  // written in place instead
    cannot_create(out_name_, errno);
  }
  ::fchmod(fresh_->fd(), mode);
}

std::unique_ptr<Toutput> Tout_file::open() {
  Tfd fd;
  if (fresh_) {
    fd = fresh_->release_fd();
  } else {
    fd = Tfd(::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) cannot_create(out_name_, errno);
  }
  Tsignals_held held(Tsignals_held::sent);  // the writer thread must not take a sent signal
  return std::make_unique<Toutput>(std::move(fd));
}

void Tout_file::commit(Toutput& out) {
  if (!out.close()) throw Terr{"write output file", reason_for("cannot write", out_name_, errno)};
  if (fresh_ && !fresh_->rename_to(target_)) {
    throw Terr{"write output file", reason_for("cannot replace", out_name_, errno)};
  }
}
