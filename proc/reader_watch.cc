// Reader watch: poll() on the pipe's writing end, which reports POLLERR once no reader is left.
#include "proc/reader_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "proc/signals.h"

Treader_watch::Treader_watch(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  wake_ = Tfd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return;  // without it the failed write ends the run, later
  thread_ = thread_without_signals([this, fd] { watch(fd); });
}

void Treader_watch::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void Treader_watch::watch(int fd) const {
  // No events asked of the pipe: POLLERR and POLLHUP come unasked, and room to write is no news.
  pollfd fds[2] = {{fd, 0, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
      end_run_for_reader_gone();
      return;
    }
    if (fds[0].revents != 0) return;  // POLLNVAL: nothing left to watch
  }
}
