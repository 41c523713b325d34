// Demangling: libiberty's cplus_demangle, the demangler objdump links, called as bfd calls it.
#include "lines/demangle.h"

#include <cstdlib>
#include <cstring>

// From libiberty's demangle.h, whose own declarations clash with glibc's C++ string.h.
extern "C" char* cplus_demangle(const char* mangled, int options);
namespace {
constexpr int dmgl_params = 1 << 0;  // DMGL_PARAMS: the function's arguments
constexpr int dmgl_ansi = 1 << 1;    // DMGL_ANSI: const, volatile and the like
}  // namespace

std::optional<std::string> bfd_demangle(const char* name) {
  // ELF on x86-64 and aarch64 has no leading symbol character to skip. Leading dots and
  // dollars are kept aside, and an "@plt"-like suffix is cut off and put back afterwards.
  const char* start = name;
  while (*name == '.' || *name == '$') ++name;
  const std::string prefix(start, name);
  const char* at = std::strchr(name, '@');
  const std::string core = at != nullptr ? std::string(name, at) : std::string(name);
  char* result = cplus_demangle(core.c_str(), dmgl_ansi | dmgl_params);
  if (result == nullptr) return std::nullopt;
  std::string out = prefix + result + (at != nullptr ? at : "");
  std::free(result);
  return out;
}
