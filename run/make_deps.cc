// Make dependency files: told apart from listings by their first bytes alone.
#include "run/make_deps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "io/fd.h"

namespace {

// Lines of objdump's listing that a rule could otherwise pass for.
bool is_listing_line(std::string_view line) {
  return line.find(":     file format ") != std::string_view::npos ||
         line.rfind("Disassembly of section ", 0) == 0;
}

// "TARGETS: PREREQUISITES" or "TARGET:" at the start of a line; a recipe starts with a tab, a
// comment (and srcmix's own "#; " lines) with '#'.
bool is_rule(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t' || line.front() == '#') return false;
  if (is_listing_line(line)) return false;
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
}

}  // namespace

bool is_make_dependencies(std::string_view text, bool whole) {
  if (!whole) text = text.substr(0, text.rfind('\n') + 1);  // npos + 1: nothing
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  bool rules = false;
  bool continued = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (continued) {
      continued = !line.empty() && line.back() == '\\';
      continue;
    }
    if (line.empty()) {
      if (!rules) return false;  // a listing starts with an empty line
      continue;
    }
    if (!is_rule(line)) return false;
    rules = true;
    continued = line.back() == '\\';
  }
  return rules;
}

bool is_make_dependency_file(const std::string& path) {
  const Tfd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<char> prefix(make_deps_prefix);
  size_t held = 0;
  while (held < prefix.size()) {
    const ssize_t got = ::read(fd.get(), prefix.data() + held, prefix.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    held += static_cast<size_t>(got);
  }
  const bool whole = held < prefix.size() || static_cast<off_t>(held) == st.st_size;
  return is_make_dependencies({prefix.data(), held}, whole);
}
