// Jobserver: tokens taken and given back, and the registry of held tokens that the signal
// handler empties.
#include "proc/jobserver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

// A held token as (descriptor to give it back on + 1) << 8 | its byte; 0 is a free slot, -1 one
// being filled. A slot is written with every signal held back, so the handler sees it whole.
constexpr int64_t free_slot = 0;
constexpr int64_t reserved_slot = -1;
std::atomic<int64_t> held_tokens[most_held];
static_assert(std::atomic<int64_t>::is_always_lock_free, "the signal handler reads the slots");

int64_t slot_value(int fd, unsigned char byte) { return (int64_t{fd} + 1) << 8 | byte; }

// Only write and poll, so that the signal handler can give tokens back too.
void write_token(int fd, unsigned char byte) {
  for (;;) {
    if (::write(fd, &byte, 1) == 1) return;
    if (errno == EAGAIN) {
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, -1);
    } else if (errno != EINTR) {
      return;  // make has gone, and nobody waits for the token
    }
  }
}

void write_back(int64_t value) {
  if (value > 0) write_token(static_cast<int>((value >> 8) - 1), value & 0xff);
}

int reserve_slot() {
  for (size_t i = 0; i < most_held; ++i) {
    int64_t expected = free_slot;
    if (held_tokens[i].compare_exchange_strong(expected, reserved_slot)) return static_cast<int>(i);
  }
  return -1;
}

// Every signal held back in this thread while alive, so that reading a token and registering it
// are one step; old is the mask to go back to.
struct Tall_signals_held {
  sigset_t old{};
  Tall_signals_held() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
  }
  ~Tall_signals_held() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  Tall_signals_held(const Tall_signals_held&) = delete;
  Tall_signals_held& operator=(const Tall_signals_held&) = delete;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An end of a pipe that srcmix inherited, open for access: exec closes a close-on-exec
// descriptor, so one that is has been opened by srcmix itself under a number make closed.
bool inherited_pipe_end(int fd, int access, struct stat& st) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int status = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0 || status < 0) return false;
  const int mode = status & O_ACCMODE;
  if (mode != access && mode != O_RDWR) return false;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A reading end of srcmix's own, which never blocks: the inherited one is shared with make and
// the other clients, so its flags are not srcmix's to change, and a blocking read after a poll
// would wait for a token that another client took first. Reopened through /proc, which a mount
// namespace may lack; then the inherited end is read as it is, each read told not to wait.
int own_reading_end(int fd, const struct stat& pipe) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (own >= 0 && ::fstat(own, &st) == 0 && same_file(st, pipe)) return own;
  if (own >= 0) ::close(own);
  return -1;
}

// make 4.4's FIFO, opened for reading and writing, so that opening never waits for the other
// side; -1 when the path names no FIFO.
int open_fifo(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISFIFO(named.st_mode)) return -1;
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && same_file(st, named)) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

std::unique_ptr<Tjobserver> Tjobserver::open(const Tjobserver_auth& auth) {
  if (!auth.fifo.empty()) {
    const int fd = open_fifo(auth.fifo);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Tjobserver>(new Tjobserver(fd, fd, fd));
  }
  struct stat r {};
  struct stat w {};
  if (auth.none() || !inherited_pipe_end(auth.read_fd, O_RDONLY, r) ||
      !inherited_pipe_end(auth.write_fd, O_WRONLY, w) || !same_file(r, w)) {
    return nullptr;
  }
  const int own = own_reading_end(auth.read_fd, r);
  // objdump inherits neither end; the flag belongs to srcmix's descriptors, not make's.
  ::fcntl(auth.read_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(auth.write_fd, F_SETFD, FD_CLOEXEC);
  if (own < 0) {
    auto shared = std::unique_ptr<Tjobserver>(new Tjobserver(auth.read_fd, auth.write_fd, -1));
    shared->read_without_waiting_ = true;
    return shared;
  }
  return std::unique_ptr<Tjobserver>(new Tjobserver(own, auth.write_fd, own));
}

Tjobserver::~Tjobserver() {
  while (!slots_.empty()) give_back();
  if (own_fd_ >= 0) ::close(own_fd_);
}

// One byte, never waiting: the descriptor's own flag, or the read's on a shared one.
ssize_t Tjobserver::read_token(unsigned char& byte) {
  if (!read_without_waiting_) return ::read(read_fd_, &byte, 1);
  iovec one{&byte, 1};
  return ::preadv2(read_fd_, &one, 1, -1, RWF_NOWAIT);  // a kernel that cannot: it fails
}

bool Tjobserver::take_now() {
  if (failed_) return false;
  const int slot = reserve_slot();
  if (slot < 0) return false;
  unsigned char byte = 0;
  const ssize_t got = read_token(byte);
  const int err = errno;
  if (got == 1) {
    held_tokens[slot] = slot_value(write_fd_, byte);
    slots_.push_back(slot);
    return true;
  }
  held_tokens[slot] = free_slot;
  if (got == 0 || (err != EAGAIN && err != EINTR)) failed_ = true;
  return false;
}

bool Tjobserver::try_take() {
  Tall_signals_held held;
  return take_now();
}

void Tjobserver::give_back() {
  if (slots_.empty()) return;
  Tall_signals_held held;
  write_back(held_tokens[slots_.back()].exchange(free_slot));
  slots_.pop_back();
}

void give_back_held_tokens() {
  for (auto& slot : held_tokens) write_back(slot.exchange(free_slot));
}
