// Process set-up: closed standard streams filled in, the descriptor limit raised.
#include "run/process_setup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/source.h"

bool open_missing_standard_streams() {
  bool output_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    output_closed = output_closed || fd == STDOUT_FILENO;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);  // only the lowest free number is wanted
  }
  return output_closed;
}

size_t sources_open_at_once() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return Tsource_pool::default_open;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  return std::clamp<size_t>(files.rlim_cur / 4, 4, Tsource_pool::default_open);
}
