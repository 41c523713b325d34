// Command line: the object file, and the options that stand in for settings.
#pragma once

#include <string>
#include <vector>

#include "run/settings.h"

// What the command line asks for. With one argument it is the object's path, whatever it
// looks like, but for -h, --help, -V and --version; with more, options come in the GNU style.
struct Tcommand_line {
  enum Taction { run, usage, help, version, refused };
  Taction action = run;
  std::string input;
  Toverrides overrides;  // each option as the value of its setting
  std::string why;       // refused: the reason
};

// Reads a main-style argument vector; getopt may reorder argv, as it does for any program.
Tcommand_line read_command_line(int argc, char** argv);

// The words of a list of objdump options as one setting's text, each quoted so that splitting
// it gives the words back.
std::string quoted_words(const std::vector<std::string>& words);
