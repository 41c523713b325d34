// A string hash that lets sets and maps keyed by std::string be searched with a string_view.
#pragma once

#include <functional>
#include <string_view>

struct Tstring_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
