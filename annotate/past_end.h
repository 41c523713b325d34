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

// For each file that references name past its last line, in the order of the files, one notice
// line with the count of those references and the file's line count.
std::vector<std::string> past_end_notices(Ttables& t);
