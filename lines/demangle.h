// Demangling as objdump's -C does it for function lines: bfd_demangle with objdump's options.
#pragma once

#include <optional>
#include <string>

// The demangled name, or nullopt where the demangler gives none (objdump then prints the
// name itself with "()").
std::optional<std::string> bfd_demangle(const char* name);
