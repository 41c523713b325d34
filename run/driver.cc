// Run driver: checks the argument, runs objdump into a temporary listing, runs the passes.
#include "run/driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "annotate/line_index.h"
#include "annotate/scan.h"
#include "annotate/tables.h"
#include "annotate/writer.h"
#include "run/disassembler.h"
#include "run/input.h"
#include "run/interrupt.h"
#include "run/line_reader.h"
#include "run/output.h"

namespace {

constexpr size_t tmp_name_size = 260;
constexpr size_t listing_buffer_size = size_t{128} << 10;
constexpr const char* tmp_pattern = "/srcmix.XXXXXX";

struct Trun {
  char tmp_name[tmp_name_size] = {};
  bool tmp_created = false;
  int tmp_fd = -1;
  int status = exit_clean;
};

// The last path component: extensions live there, never in a directory name.
std::string_view last_component(std::string_view input) {
  const size_t slash = input.rfind('/');
  return slash == std::string_view::npos ? input : input.substr(slash + 1);
}

void check_extension(const char* input) {
  if (has_output_extension(input)) throw "extention of input file is equal to output";
}

void probe_input(const char* input) {
  std::FILE* f = std::fopen(input, "rb");
  if (f == nullptr)
    throw input;  // NOLINT(misc-throw-by-value-catch-by-reference): argv outlives the handler
  std::fclose(f);
}

const char* tmp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  if (std::strlen(dir) + std::strlen(tmp_pattern) + 1 > tmp_name_size) return "/tmp";
  return dir;
}

void create_tmp_listing(Trun& run) {
  std::snprintf(run.tmp_name, sizeof run.tmp_name, "%s%s", tmp_dir(), tmp_pattern);
  run.tmp_fd = mkstemp(run.tmp_name);  // unique, created atomically, mode 0600
  if (run.tmp_fd < 0) throw "write tmpfile";
  run.tmp_created = true;
  Tinterrupt_cleanup::remove_on_signal(run.tmp_name);
}

// Scans the listing while objdump writes it, so the first pass costs next to nothing beyond
// objdump's own time. Notices are kept until the run has got as far as the scan would have.
void disassemble_and_scan(Trun& run, const char* input, Ttables& tables, char* line,
                          std::string& notices) {
  Tdisassembly objdump(input, run.tmp_fd);
  Tinput follower(run.tmp_fd, listing_buffer_size);
  run.tmp_fd = -1;  // the follower closes it
  follower.follow(&objdump);
  scan_listing(tables, &follower, line, &notices);
  if (!objdump.succeeded()) throw Terr{};
}

std::unique_ptr<Tinput> open_listing(const Trun& run) {
  std::unique_ptr<Tinput> listing = open_input(run.tmp_name, listing_buffer_size);
  if (!listing) throw "open tmpfile";
  return listing;
}

std::unique_ptr<Toutput> open_output(const char* input) {
  std::unique_ptr<Toutput> out = create_output(out_name_for(input).c_str());
  if (!out) throw Terr{};
  return out;
}

// A full disk must not pass for a complete listing.
void finish_output(Toutput& out) {
  if (!out.flush()) throw "write output file";
}

void run_body(Trun& run, const char* input) {
  check_extension(input);
  probe_input(input);
  create_tmp_listing(run);
  std::vector<char> line(line_limit + 1);
  Ttables tables;
  std::string notices;
  disassemble_and_scan(run, input, tables, line.data(), notices);
  std::unique_ptr<Tinput> listing = open_listing(run);
  std::unique_ptr<Toutput> out = open_output(input);
  std::fputs(notices.c_str(), stderr);
  prime_line_pos(tables);
  write_annotated(tables, listing.get(), *out, line.data());
  finish_output(*out);
}

void report(Trun& run, const char* text) {
  std::fprintf(stderr, "error: %s\n", text);
  run.status = exit_error;
}

void remove_tmp_listing(Trun& run) {
  Tinterrupt_cleanup::remove_on_signal(nullptr);
  if (run.tmp_fd >= 0) ::close(run.tmp_fd);
  if (!run.tmp_created || std::remove(run.tmp_name) == 0) return;
  std::fprintf(stderr, "error removing: %s\n", run.tmp_name);
  run.status = exit_error;
}

}  // namespace

bool has_output_extension(std::string_view input) {
  const std::string_view name = last_component(input);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.size() - dot == 2 &&
         (name[dot + 1] == 'd' || name[dot + 1] == 'D');
}

std::string out_name_for(std::string_view input) {
  const std::string_view name = last_component(input);
  const size_t dot = name.rfind('.');
  // A leading dot (".o") starts the name, not an extension.
  const size_t kept =
      dot == std::string_view::npos || dot == 0 ? input.size() : input.size() - name.size() + dot;
  return std::string(input.substr(0, kept)) + ".d";
}

int run_srcmix(int argc, char** argv) {
  if (argc != 2) {
    std::printf("Usage: %s <file.o>\n<file.d> will be generated\n", "srcmix");
    return exit_usage;
  }
  Tinterrupt_cleanup interrupts;
  Trun run;
  try {
    run_body(run, argv[1]);
  } catch (const char* text) {  // a fixed text, or the input name itself
    report(run, text);
  } catch (...) {  // Terr, std::bad_alloc, anything else
    report(run, "unknown");
  }
  remove_tmp_listing(run);
  return run.status;
}
