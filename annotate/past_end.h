// Past the end: references to lines that their file does not have, counted once the writer has
// found where the files end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "annotate/tables.h"

// How many lines f has, once its index has met its end (a last line without a line feed
// counts); nullopt before that, or when f failed to read.
std::optional<uint32_t> known_line_count(Tfile& f);

// The notice lines on references past the last lines of their files. For one such file, a line
// with the count of those references and the file's line count; for more, one line with the
// counts and the first file as the example, then, when t is verbose, a line for each file.
std::vector<std::string> past_end_notices(Ttables& t);
