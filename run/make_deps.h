// Make dependency files: what gcc -MD writes, which an output named *.d must never replace.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How much of a file is read to judge it.
constexpr size_t make_deps_prefix = size_t{64} << 10;

// Whether text, a file's first bytes (all of them when whole), is plainly a make dependency
// file as gcc's -MD and -MMD write it: rules "TARGETS: PREREQUISITES" continued over lines that
// end in a backslash, blank lines between them, and no line of objdump's listing (which starts
// with an empty line and a "file format" line).
bool is_make_dependencies(std::string_view text, bool whole);

// The same for the regular file at path, judged by its first make_deps_prefix bytes; false
// when it cannot be read.
bool is_make_dependency_file(const std::string& path);
