// Failures that end a run: the words of their reason lines.
#include "proc/errors.h"

#include <cstring>

std::string reason_for(const char* what, const std::string& file, int err) {
  return std::string(what) + " '" + file + "': " + std::strerror(err);
}
