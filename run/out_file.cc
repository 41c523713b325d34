// The output file: named for the input, replaced whole through a new file and a rename or a copy,
// or written directly.
#include "run/out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "io/path.h"
#include "proc/errors.h"
#include "proc/signals.h"
#include "run/make_deps.h"

namespace {

constexpr int most_links = 40;  // as the kernel allows in one path
constexpr size_t copy_chunk = size_t{1} << 20;

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);  // only way to read it; srcmix has no other threads yet
  ::umask(mask);
  return 0666 & ~mask;
}

[[noreturn]] void cannot_create(const std::string& out_name, int err) {
  throw Terr{"unknown", reason_for("cannot create", out_name, err)};
}

[[noreturn]] void cannot_write(const std::string& out_name, int err) {
  throw Terr{"write output file", reason_for("cannot write", out_name, err)};
}

[[noreturn]] void cannot_write_standard_output(int err) {
  throw Terr{"write output file",
             std::string("cannot write the standard output: ") + std::strerror(err)};
}

bool pwrite_all(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, p, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
    at += put;
  }
  return true;
}

// Copies the new file's bytes [at, end) to the same place in to; false with errno set when a
// write fails. Throws Terr when the new file cannot be read.
bool copy_bytes(const Ttemp_file& from, int to, off_t at, off_t end, std::vector<char>& chunk) {
  while (at < end) {
    const size_t want = static_cast<size_t>(std::min<off_t>(end - at, copy_chunk));
    const ssize_t got = ::pread(from.fd(), chunk.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      throw Terr{"write tmpfile", reason_for("cannot read", from.path(), got < 0 ? errno : EIO)};
    }
    if (!pwrite_all(to, chunk.data(), static_cast<size_t>(got), at)) return false;
    at += got;
  }
  return true;
}

}  // namespace

bool has_output_extension(std::string_view input) {
  const std::string_view name = last_component(input);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.size() - dot == 2 &&
         (name[dot + 1] == 'd' || name[dot + 1] == 'D');
}

std::string out_name_for(std::string_view input) {
  const std::string_view name = last_component(input);
  const size_t dot = name.rfind('.');
  // A leading dot (".o") starts the name, not an extension.
  const size_t kept =
      dot == std::string_view::npos || dot == 0 ? input.size() : input.size() - name.size() + dot;
  return std::string(input.substr(0, kept)) + ".d";
}

std::string output_for(const std::optional<std::string>& output, const char* input) {
  if (output) return *output;  // an output named apart is no input
  if (has_output_extension(input)) {
    throw Terr{"extention of input file is equal to output",
               "'" + std::string(input) + "' would be its own output"};
  }
  return out_name_for(input);
}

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

Tout_file::Tout_file(const std::string& out_name, const std::string& input,
                     const std::string& tmp_dir, bool standard_output_closed)
    : out_name_(out_name) {
  if (out_name == standard_output) {
    check_standard_output(input, standard_output_closed);
    return;
  }
  struct stat st {};
  const bool exists = ::stat(out_name.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) cannot_create(out_name, errno);
  if (exists && S_ISDIR(st.st_mode)) cannot_create(out_name, EISDIR);
  if (exists) {
    existing_.emplace(st.st_dev, st.st_ino);
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0) refuse_same_file(in, "input", input);
  }
  if (exists && !S_ISREG(st.st_mode)) {
    if (::access(out_name.c_str(), W_OK) != 0) cannot_create(out_name, errno);
    target_ = out_name;  // a device or FIFO: the kernel follows its links itself
    way_ = Tway::direct;
    return;
  }
  target_ = follow_links(out_name);
  if (target_.empty()) cannot_create(out_name, errno);
  // A read-only output stays protected, as it was when it was written in place.
  if (exists && ::access(target_.c_str(), W_OK) != 0) cannot_create(out_name, errno);
  if (exists && is_make_dependency_file(target_)) {
    throw Terr{"unknown", "'" + out_name + "' is a make dependency file, left as it is; " +
                              "SRCMIX_OUTPUT=FILE writes the listing elsewhere"};
  }
  prepare_new_file(exists ? &st : nullptr, tmp_dir);
}

// A closed standard output has /dev/null in its place, which would swallow the listing; one that
// is a file (">> a.c") is compared with the input and the sources as a named output is.
void Tout_file::check_standard_output(const std::string& input, bool closed) {
  way_ = Tway::standard_output;
  if (closed) cannot_write_standard_output(EBADF);
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
  existing_.emplace(st.st_dev, st.st_ino);
  struct stat in {};
  if (::stat(input.c_str(), &in) == 0) refuse_same_file(in, "input", input);
}

void Tout_file::refuse_same_file(const struct stat& other, const char* role,
                                 const std::string& name) const {
  if (!existing_ || existing_->first != other.st_dev || existing_->second != other.st_ino) return;
  const std::string output =
      way_ == Tway::standard_output ? "the standard output" : "'" + out_name_ + "'";
  throw Terr{"unknown",
             "cannot write " + output + ": it is the same file as the " + role + " '" + name + "'"};
}

void Tout_file::refuse_source(const std::string& name, dev_t device, ino_t inode) const {
  struct stat source {};
  source.st_dev = device;
  source.st_ino = inode;
  refuse_same_file(source, "source", name);
}

void Tout_file::prepare_new_file(const struct stat* existing, const std::string& tmp_dir) {
  fresh_ = Ttemp_file::create(directory_of(target_), ".srcmix.");
  if (fresh_) {
    ::fchmod(fresh_->fd(), existing != nullptr ? existing->st_mode & 0777 : new_file_mode());
    return;
  }
  if (existing == nullptr || (errno != EACCES && errno != EPERM)) cannot_create(out_name_, errno);
  // A directory that takes no new files holds a writable output: the new file is made apart
  // and copied over the output once it is complete.
  fresh_ = Ttemp_file::create(tmp_dir, "srcmix.");
  if (!fresh_) {
    throw Terr{"write tmpfile", reason_for("cannot create a temporary file in", tmp_dir, errno)};
  }
  way_ = Tway::copy;
}

std::unique_ptr<Toutput> Tout_file::open() {
  Tfd fd;
  switch (way_) {
    case Tway::rename:
      fd = fresh_->release_fd();
      break;
    case Tway::copy:  // the new file's own descriptor stays, to read it for the copy
      fd = Tfd(::fcntl(fresh_->fd(), F_DUPFD_CLOEXEC, 0));
      if (!fd) throw Terr{"write tmpfile", reason_for("cannot write", fresh_->path(), errno)};
      break;
    case Tway::direct:
      fd = Tfd(::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
      if (!fd) cannot_create(out_name_, errno);
      break;
    case Tway::standard_output:  // a copy, so that descriptor 1 stays open after the close
      fd = Tfd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
      if (!fd) cannot_write_standard_output(errno);
      break;
  }
  Tsignals_held held(Tsignals_held::sent);  // the writer thread must not take a sent signal
  return std::make_unique<Toutput>(std::move(fd));
}

void Tout_file::start_again(Toutput& out) const {
  if (!out.start_again()) cannot_write(out_name_, errno);
}

std::vector<std::pair<std::string, int>> Tout_file::commit(Toutput& out) {
  if (!out.close()) {
    if (way_ == Tway::standard_output && errno == EPIPE) throw Treader_gone{};
    if (way_ == Tway::standard_output) cannot_write_standard_output(errno);
    if (way_ == Tway::copy) {
      throw Terr{"write tmpfile", reason_for("cannot write", fresh_->path(), errno)};
    }
    cannot_write(out_name_, errno);
  }
  if (way_ == Tway::rename) {
    Tfd old = hold_old_output();
    if (!fresh_->rename_to(target_)) {
      throw Terr{"write output file", reason_for("cannot replace", out_name_, errno)};
    }
    replaced_ = std::move(old);
  }
  if (way_ != Tway::copy) return {};
  copy_into_place();
  if (fresh_->remove()) return {};
  return {{fresh_->path(), errno}};
}

// Whatever the rename will replace, without following a link that now stands there; none when
// nothing stands there or it cannot be opened (the rename then frees it itself).
Tfd Tout_file::hold_old_output() const {
  return Tfd(::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Signals sent meanwhile wait for the end of the copy, which an interruption would leave
// partial; only SIGKILL or a crash can.
void Tout_file::copy_into_place() {
  std::vector<char> chunk(copy_chunk);
  Tsignals_held held(Tsignals_held::sent);
  Tfd to(::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  struct stat fresh {};
  struct stat old {};
  if (!to || ::fstat(fresh_->fd(), &fresh) != 0 || ::fstat(to.get(), &old) != 0) {
    cannot_write(out_name_, errno);
  }
  const off_t old_size = old.st_size;
  if (fresh.st_size > old_size) make_room(to.get(), old_size, fresh.st_size, chunk);
  if (!copy_bytes(*fresh_, to.get(), 0, std::min(old_size, fresh.st_size), chunk) ||
      ::ftruncate(to.get(), fresh.st_size) != 0 || !to.close()) {
    cannot_write(out_name_, errno);
  }
}

// Room first, so that a full disk leaves the old output whole: reserved where the file system
// can, and always by writing the part beyond the old end before any old byte is overwritten,
// flushed so that a server's full disk is told now (ext2, vfat, many FUSE and NFS mounts cannot
// reserve, and answer EOPNOTSUPP or ENOSYS). Overwriting the old bytes then takes no new room. Any
// failure cuts the output back to its old end.
void Tout_file::make_room(int to, off_t old_size, off_t new_size, std::vector<char>& chunk) {
  bool room = false;
  try {
    room = (::fallocate(to, 0, 0, new_size) == 0 || errno == EOPNOTSUPP || errno == ENOSYS) &&
           copy_bytes(*fresh_, to, old_size, new_size, chunk) && ::fdatasync(to) == 0;
  } catch (...) {
    if (::ftruncate(to, old_size) != 0) cannot_write(out_name_, errno);
    throw;
  }
  if (room) return;
  const int err = errno;
  if (::ftruncate(to, old_size) != 0) cannot_write(out_name_, errno);
  cannot_write(out_name_, err);
}

std::string object_listed_in(const std::string& path) {
  Tfd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char head[4096];
  const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  if (got <= 0) return {};
  const std::string_view text(head, static_cast<size_t>(got));
  // objdump starts with an empty line, then the header.
  if (!text.starts_with('\n')) return {};
  const std::string_view line = text.substr(1, text.find('\n', 1) - 1);
  if (line.starts_with("In archive ") && line.ends_with(':'))
    return std::string(line.substr(11, line.size() - 12));
  const size_t format = line.rfind(":     file format ");
  return format == std::string_view::npos ? std::string() : std::string(line.substr(0, format));
}
