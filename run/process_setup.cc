// Process set-up: closed standard streams filled in, the descriptor limit raised, the main
// stack mapped.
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

namespace {
constexpr size_t stack_kept =
    size_t{256} * 1024;  // well past the deepest unwinding out of libdw seen
}

// noinline, so that the array lies below the caller's frame; volatile, so that every page is
// written and so mapped.
[[gnu::noinline]] void grow_main_stack() {
  [[maybe_unused]] volatile char depth[stack_kept];
  for (size_t i = 0; i < stack_kept; i += 4096) depth[i] = 0;
  depth[stack_kept - 1] = 0;
}
