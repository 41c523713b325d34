// objdump options: the display options a user adds to -drl, split and checked before any run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Words taken from a setting, or why the setting cannot be used.
struct Twords {
  std::vector<std::string> words;
  std::string error;  // empty when the words can be used
};

// Splits text into words as a shell splits a command line, without expanding anything: blanks
// (space, tab, line feed) separate words; '...' keeps its text as it is; "..." keeps it but for
// a backslash before $ ` " \ or a line feed; outside quotes a backslash keeps the next character
// and a backslash before a line feed drops both. A quote that is not closed is an error.
Twords split_words(std::string_view text);

// The words of text to pass to objdump after -drl: display options only, which change how the
// code is shown and never which code is listed or how a listing can be joined from parts. Any
// other word (another option, a file name, an option without its value) is an error naming it.
// Short options may come bundled ("-Cw", "-CMintel"); they are passed on one a word.
Twords parse_objdump_options(std::string_view text);
