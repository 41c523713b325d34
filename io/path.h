// Path names taken apart as text, without asking the file system.
#pragma once

#include <string>
#include <string_view>

// The last component: extensions live there, never in a directory name.
inline std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory that holds path: "." for a bare name, "/" for a name in the root.
inline std::string directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}
