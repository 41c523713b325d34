// Functions: the functions a run lists alone, as objdump's --disassemble= must name them.
#pragma once

#include <string>
#include <vector>

// What to give objdump for the functions asked for: one --disassemble= name a run, or the
// reason that one of them names no function of the object.
struct Tfunction_runs {
  std::vector<std::string> names;
  std::string unmatched;  // "no function 'x' in 'prog.o'; the closest: ..."
};

// objdump matches --disassemble=SYM against a symbol's name as it prints it: demangled with -C,
// mangled without. A name asked for may be either, so each is matched against both forms of
// input's symbols and passed on in the form objdump compares; a name that several symbols
// share ("A::A()" for two constructors) gives one run, as objdump lists them all. An input
// whose symbols cannot be read (no ELF file) gets the names as they are. The symbols are read
// through fd, input's descriptor.
Tfunction_runs function_runs(const char* input, int fd, const std::vector<std::string>& wanted,
                             bool demangled);

// Whether objdump demangles with these display options: -C, or --demangle with a style but none.
bool demangles(const std::vector<std::string>& objdump_options);

// A symbol's name demangled as objdump's -C shows it; the name itself when it is no C++ name.
std::string demangled_name(const std::string& name);

// The names nearest to wanted by edit distance, at most `most` of them, nearest first.
std::vector<std::string> closest_names(const std::string& wanted,
                                       const std::vector<std::string>& names, size_t most);
