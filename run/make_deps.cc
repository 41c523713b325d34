// Make dependency files: told apart from listings by their first bytes alone.
#include "run/make_deps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "io/fd.h"

namespace {

// Lines of objdump's listing that a rule could otherwise pass for: the header of an object and
// of an archive (the whole listing of an empty one), and a section's title.
bool is_listing_line(std::string_view line) {
  return line.find(":     file format ") != std::string_view::npos ||
         line.rfind("Disassembly of section ", 0) == 0 ||
         (line.rfind("In archive ", 0) == 0 && line.back() == ':');
}

bool ends_word(std::string_view line, size_t at) {
  return at == line.size() || line[at] == ' ' || line[at] == '\t';
}

// "TARGETS: PREREQUISITES", "TARGETS:: PREREQUISITES" or "TARGET:" at the start of a line; a
// recipe starts with a tab. The rule's colon is the first one that ends a word: a colon inside
// a target ("x:y.o", "x\\:y.o", "C:/src/a.o") is followed by more of its name.
bool is_rule(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t' || is_listing_line(line)) return false;
  for (size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    if (colon == 0) return false;
    if (ends_word(line, colon + 1)) return true;
    if (line[colon + 1] == ':' && ends_word(line, colon + 2)) return true;
  }
  return false;
}

}  // namespace

bool is_make_dependencies(std::string_view text, bool whole) {
  if (!whole) text = text.substr(0, text.rfind('\n') + 1);  // npos + 1: nothing
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  bool rules = false;
  bool continued = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);  // written on another system
    if (continued) {
      continued = !line.empty() && line.back() == '\\';
      continue;
    }
    // Blank lines and comments may stand anywhere, srcmix's "#; " lines only among a
    // listing's, which no rule passes for.
    if (line.empty() || line.front() == '#') continue;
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
