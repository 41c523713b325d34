// Helpers shared by the fuzz targets.
#include "fuzz/fuzz_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

// Aborting makes the fuzzer record the input as a crash. It also skips exit handlers, so the work
// directory stays behind after a failed check.
void fail(const std::string& what) {
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::abort();
}

namespace {

// The error_code overload keeps a failed removal from throwing out of an exit handler, which would
// terminate the process.
void remove_work_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(work_dir(), ignored);
}

}  // namespace

const std::string& work_dir() {
  // Never destroyed, so that the exit handler can still use its name.
  static const std::string* const dir = [] {
    // mkdtemp writes the final name over the X's in place, hence a writable string and not a
    // literal.
    auto* pattern = new std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm/srcmix-fuzz.XXXXXX"
                                                                    : "/tmp/srcmix-fuzz.XXXXXX");
    if (mkdtemp(pattern->data()) == nullptr) std::abort();
    std::atexit(remove_work_dir);
    return pattern;
  }();
  return *dir;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A short write aborts too, so that no check runs on a truncated file.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

// A file that cannot be opened reads as empty text.
std::string read_all(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // expanded again: a to aa turns aba into aabaa.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::unique_ptr<Tinput> input_over(const std::string& bytes, size_t buffer_size) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  // The descriptor bypasses stdio's buffer, so the bytes must reach the file before the input can
  // read them.
  std::fflush(f);
  // The temporary file has no name to reopen; the duplicate descriptor keeps it alive once f is
  // closed.
  auto in = std::make_unique<Tinput>(Tfd(::dup(fileno(f))), buffer_size);
  std::fclose(f);
  return in;
}
