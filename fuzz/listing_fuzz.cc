// Fuzz target: a listing and up to three sources run through the scan, the priming and the
// writer in-process, checked against a plain model of what the annotated listing must hold, and
// the writer behind the scan checked against them.
//
// Input: an optional first byte below 0x20 that sets the listing reader's buffer, then sections
// separated by "\x01\x02": the listing, then the sources s1, s2, s3. In the listing "@1" to
// "@3" stand for the sources' paths, "@4" and "@5" for paths that don't exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/passes.h"
#include "annotate/scan.h"
#include "annotate/tables.h"
#include "fuzz/fuzz_util.h"
#include "io/line_reader.h"
#include "io/output.h"

namespace {

[[noreturn]] void fail(const char* what, size_t line) {
  ::fail(std::string(what) + " (output line " + std::to_string(line) + ")");
}

int null_fd() {
  static const int fd = ::open("/dev/null", O_WRONLY);
  return fd;
}

std::vector<std::string> split_sections(std::string_view data) {
  std::vector<std::string> parts;
  for (size_t at; parts.size() < 3 && (at = data.find("\x01\x02")) != std::string_view::npos;) {
    parts.emplace_back(data.substr(0, at));
    data.remove_prefix(at + 2);
  }
  parts.emplace_back(data);
  return parts;
}

// The lines of a file that srcmix wrote, split at line feeds and nothing else.
std::vector<std::string> plain_lines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  for (char c : bytes) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// The lines a reading loop gets from bytes, as a string reader sees each: CRs dropped, cut to
// the limit, cut at the first zero byte. The last entry is the read that met the end.
std::vector<std::string> model_lines(const std::string& bytes) {
  std::vector<std::string> lines = plain_lines(bytes);
  for (std::string& l : lines) {
    l.erase(std::remove(l.begin(), l.end(), '\r'), l.end());
    l = std::string(text_of(std::string_view(l).substr(0, line_limit)));
  }
  return lines;
}

bool opens_as_source(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// The call site of an inlined-by line, by the plain rules: the line ends in the rightmost
// parenthesised text whose parentheses balance and close only at its end; before that stand a
// space and PATH:DIGITS.
bool model_call_site(const std::string& line, std::string& path, uint32_t& n) {
  const std::string prefix = "inlined by ";
  for (size_t open = line.size(); open-- > prefix.size() + 1;) {
    if (line[open] != '(') continue;
    int depth = 0;
    bool closes_at_end = false;
    for (size_t i = open; i < line.size(); ++i) {
      depth += line[i] == '(' ? 1 : line[i] == ')' ? -1 : 0;
      closes_at_end = depth == 0 && i + 1 == line.size();
      if (depth == 0) break;
    }
    if (!closes_at_end) continue;
    if (line[open - 1] != ' ') return false;
    const std::string place = line.substr(prefix.size(), open - 1 - prefix.size());
    const size_t colon = place.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string digits = place.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    path = place.substr(0, colon);
    return opens_as_source(path) && read_line_number(digits, n);
  }
  return false;
}

// The reference that a listing line makes, by the plain rules, or false.
bool model_reference(const std::string& line, std::string& path, uint32_t& n) {
  if (line.rfind("inlined by ", 0) == 0) return model_call_site(line, path, n);
  if (line.empty() || std::strchr(" \t\n\v\f\r", line[0]) != nullptr) return false;
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string rest = line.substr(colon + 1);
  if (rest.find("file") != std::string::npos) return false;
  path = line.substr(0, colon);
  if (!opens_as_source(path)) return false;
  return read_line_number(rest, n);
}

// Checks out against the model; tables give the files as the run saw them.
void check_output(const std::string& listing, const std::string& out, Ttables& t) {
  const std::vector<std::string> in = model_lines(listing);
  std::vector<std::string> got = plain_lines(out);
  if (!got.back().empty()) fail("output does not end with a line feed", got.size());
  got.pop_back();
  std::map<std::string, std::vector<std::string>> sources;
  size_t at = 0;
  size_t next_ref = 0;
  uint32_t top = 0;
  auto expect = [&](const std::string& line, const char* what) {
    if (at >= got.size() || got[at] != line) fail(what, at + 1);
    ++at;
  };
  for (const std::string& line : in) {
    expect(line, "listing line");
    std::string path;
    uint32_t s = 0;
    if (!model_reference(line, path, s)) continue;
    if (next_ref >= t.refs.size()) fail("reference missing from the table", at);
    const Tref& ref = t.refs[next_ref++];
    const Tfile* f = find_file_by_id(t, ref.file_id);
    if (f == nullptr || f->name != path || ref.src_line != s) fail("reference differs", at);
    const bool back = s <= top;
    if (s > top) top = s;
    char number[16];
    std::snprintf(number, sizeof number, "%05u", s);
    expect("#; ", "first separator");
    expect(std::string(back ? "#; <<[ " : "#;   [ ") + number + " ] (\"" + path + "\")", "header");
    expect("#; ", "second separator");
    if (!sources.count(path)) sources[path] = model_lines(read_all(path));
    const std::vector<std::string>& src = sources[path];
    // Files outside the work directory (/proc and the like) may change while being read.
    const bool stable = path.rfind(work_dir() + "/", 0) == 0;
    const uint64_t first = f->first_src_line;  // the index's first line, after priming
    const uint64_t start = s > 3 ? s - 3 : 1;
    const uint64_t end = uint64_t{s} + 3;
    const uint64_t k = src.size();
    // Priming past the end leaves the first indexed line at the end of the file.
    const bool primed_past_end = first > k;
    if (start < first) fail("window starts below the index", at);
    uint64_t last = start > k ? 0 : (end < k ? end : k);
    if (primed_past_end) last = start == first ? start : 0;
    for (uint64_t l = start; last != 0 && l <= last; ++l) {
      const int label = static_cast<int>(static_cast<int64_t>(l) - s);
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "#; %+d; ", label);
      if (label == 0) {
        expect("#; ===", "rule before");
        std::strcpy(prefix, "#;  0; ");
      }
      if (!stable && at < got.size() && got[at].rfind(prefix, 0) == 0) {
        ++at;
      } else {
        expect(prefix + (primed_past_end || l > k ? std::string() : src[l - 1]), "window line");
      }
      if (label == 0) expect("#; ===", "rule after");
    }
    expect("#; ", "last separator");
  }
  if (next_ref != t.refs.size()) fail("table holds references the model does not", at);
  if (at != got.size()) fail("output goes on after the listing", at);
}

// One output stream for the whole run, emptied before each input: a stream per input would
// start a writer thread per input.
Toutput* reused_output(const std::string& path) {
  static const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  static Toutput* const out = new Toutput(Tfd(::dup(fd)));  // shares fd's offset
  if (!out->flush()) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return out;
}

// The writer behind the scan into a stream of its own, reused as reused_output's: what it
// writes must be the two passes' bytes.
void write_behind(Tbytes& in, const std::string& path, size_t listing_buffer) {
  static Toutput* const out =
      new Toutput(Tfd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
  if (!out->start_again()) std::abort();
  Ttables t;
  Tpasses passes(t, listing_buffer);
  if (passes.scan_writing(in, *out) != 0 || passes.finish_writing() != 0) {
    fail("the listing could not be read behind the scan", 0);
  }
  if (!out->flush()) std::abort();
}

// The first byte, when it is below 0x20, sets the listing reader's buffer (1 to 32 bytes), so
// that its refills come anywhere in the lines; any other input reads with the usual buffer.
size_t buffer_from(std::string_view& data) {
  if (data.empty() || static_cast<unsigned char>(data[0]) >= 0x20)
    return Tpasses::default_listing_buffer;
  const size_t size = static_cast<unsigned char>(data[0]) + 1;
  data.remove_prefix(1);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = work_dir();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t listing_buffer = buffer_from(input);
  std::vector<std::string> parts = split_sections(input);
  for (int i = 1; i <= 3; ++i) {
    const std::string path = dir + "/s" + std::to_string(i) + ".c";
    if (static_cast<size_t>(i) < parts.size()) {
      write_bytes(path, parts[i]);
    } else {
      ::unlink(path.c_str());
    }
  }
  std::string listing = parts[0];
  for (int i = 1; i <= 5; ++i) {
    listing = replace_all(listing, "@" + std::to_string(i), dir + "/s" + std::to_string(i) + ".c");
  }
  const std::string listing_path = dir + "/listing";
  const std::string out_path = dir + "/out";
  write_bytes(listing_path, listing);
  Tfile_bytes in(::open(listing_path.c_str(), O_RDONLY | O_CLOEXEC));
  Toutput* out = reused_output(out_path);
  Ttables t;
  // The passes' notices would flood the log: they go to /dev/null while the passes run,
  // unless SRCMIX_FUZZ_VERBOSE is set to replay a finding with its full report.
  static const bool verbose = std::getenv("SRCMIX_FUZZ_VERBOSE") != nullptr;
  std::fflush(stderr);
  const int saved_stderr = ::dup(STDERR_FILENO);
  if (!verbose) ::dup2(null_fd(), STDERR_FILENO);
  const char* thrown = nullptr;
  int err = 0;
  const std::string behind_path = dir + "/behind";
  try {
    err = annotate(t, in, *out, nullptr, listing_buffer);
    if (err == 0) write_behind(in, behind_path, listing_buffer);
  } catch (const char* text) {
    thrown = text;
  }
  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  if (thrown != nullptr) fail(thrown, 0);  // no lookup for a scanned reference may fail
  if (err != 0) fail("the listing could not be read", 0);
  out->flush();
  const std::string annotated = read_all(out_path);
  check_output(listing, annotated, t);
  if (read_all(behind_path) != annotated) fail("the writer behind the scan wrote other bytes", 0);
  return 0;
}
