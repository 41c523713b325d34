// Helpers shared by the fuzz targets: a private work directory, files, checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "io/input.h"

// Ends the run with a finding.
[[noreturn]] void fail(const std::string& what);

// A private directory (in /dev/shm when it can be written) removed with its files at exit.
const std::string& work_dir();

void write_bytes(const std::string& path, std::string_view bytes);
std::string read_all(const std::string& path);

// Every occurrence of from in text replaced by to.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// An input stream over an unnamed temporary file holding exactly bytes.
std::unique_ptr<Tinput> input_over(const std::string& bytes, size_t buffer_size);
