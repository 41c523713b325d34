// System text: the files of /proc and /sys read whole, their numbers and fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A file's whole text; empty when it cannot be read.
std::string read_text(const std::string& path);

// A whole decimal number, blanks and a line feed around it allowed (as files of /proc and
// /sys write them); nullopt for anything else, "max" included.
std::optional<uint64_t> number_of(std::string_view text);

// The pieces of text between the separators.
std::vector<std::string_view> split(std::string_view text, char at);
