// Times the line engine on real objects: reading the DWARF on one thread against several,
// alternating and paired, and adding the lines to the saved `objdump -dr` listing; prints
// medians and the engine's own peak memory (above what the process held before it opened).
// With --figures, only the threads given (0: the engine's default) run, and each object's
// medians go on one line of plain numbers for bench/run:
//   OBJECT read S insert S peak MIB read-peak MIB
//
//   lines_bench [--runs N] [--threads N] [--inlines] [--demangle] [--objdump PROGRAM]
//               [--figures] [--check-table] OBJECT...
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lines/engine.h"

namespace {

struct Tsettings {
  int runs = 5;
  unsigned threads = 8;
  std::string objdump = "objdump";
  Tengine_options options;
  bool figures = false;
  std::vector<std::string> objects;
};

// One run's figures, as the child that made them reports them.
struct Tfigures {
  double read_s = 0;       // Tline_engine::open: the DWARF read
  double insert_s = 0;     // add_line over the whole listing
  long read_peak_kib = 0;  // the engine's own peak while it read
  long peak_kib = 0;       // and over the whole run
  bool ok = false;
};

// A figure of /proc/self/status, in KiB.
long status_kib(const char* field) {
  long kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
    }
    std::fclose(f);
  }
  return kib;
}

std::string listing_of(const Tsettings& s, const std::string& object) {
  std::string command = s.objdump + " -dr";
  if (s.options.demangle) command += " -C";
  if (s.options.inlines) command += " --inlines";
  command += " -- '" + object + "'";
  std::string text;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) text.append(chunk, n);
    pclose(p);
  }
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the engine in a child, so that each run's peak memory is its own: the child's peak less
// what it held from the start (the listing, shared with the parent).
Tfigures run_once(const std::string& object, const std::string& listing, Tengine_options o) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    Tfigures f;
    const long before_kib = status_kib("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    std::unique_ptr<Tline_engine> engine = Tline_engine::open(object, o, why);
    f.read_s = seconds_since(t0);
    f.read_peak_kib = status_kib("VmHWM") - before_kib;
    if (engine) {
      const auto t1 = std::chrono::steady_clock::now();
      std::string out;
      size_t bytes = 0;
      for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        out.clear();
        engine->add_line(std::string_view(listing).substr(at, end - at), out);
        bytes += out.size();
        at = end + 1;
      }
      f.insert_s = seconds_since(t1);
      f.ok = bytes > listing.size() / 2;
    }
    f.peak_kib = status_kib("VmHWM") - before_kib;
    if (write(pipe_fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  Tfigures f;
  if (read(pipe_fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.ok = false;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The given threads alone, runs times: one line of medians and the largest peaks.
void figures(const Tsettings& s, const std::string& object) {
  const std::string listing = listing_of(s, object);
  std::vector<double> read, insert;
  long peak = 0, read_peak = 0;
  for (int r = 0; r < s.runs; ++r) {
    Tengine_options o = s.options;
    o.threads = s.threads;
    const Tfigures f = run_once(object, listing, o);
    if (!f.ok) {
      std::printf("%s engine-not-used\n", object.c_str());
      return;
    }
    read.push_back(f.read_s);
    insert.push_back(f.insert_s);
    peak = std::max(peak, f.peak_kib);
    read_peak = std::max(read_peak, f.read_peak_kib);
  }
  std::printf("%s read %.4f insert %.4f peak %.1f read-peak %.1f\n", object.c_str(), median(read),
              median(insert), peak / 1024.0, read_peak / 1024.0);
}

void bench(const Tsettings& s, const std::string& object) {
  const std::string listing = listing_of(s, object);
  std::vector<double> read1, readn, insert1, insertn;
  long peak1 = 0, peakn = 0;
  for (int r = 0; r < s.runs; ++r) {
    // Alternating, and which goes first alternates too, so that drift hits both alike.
    for (int k = 0; k < 2; ++k) {
      const bool many = (r + k) % 2 == 1;
      Tengine_options o = s.options;
      o.threads = many ? s.threads : 1;
      const Tfigures f = run_once(object, listing, o);
      if (!f.ok) {
        std::printf("%s: the engine does not run\n", object.c_str());
        return;
      }
      (many ? readn : read1).push_back(f.read_s);
      (many ? insertn : insert1).push_back(f.insert_s);
      long& peak = many ? peakn : peak1;
      peak = std::max(peak, f.peak_kib);
    }
  }
  std::printf(
      "%-40s read %.3f s (1 thread) %.3f s (%u)  x%.2f   insert %.3f s  own peak %ld / %ld MiB\n",
      object.c_str(), median(read1), median(readn), s.threads,
      median(read1) / std::max(median(readn), 1e-9), median(insertn), peak1 / 1024, peakn / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  Tsettings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      s.runs = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      s.threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--objdump" && i + 1 < argc) {
      s.objdump = argv[++i];
    } else if (a == "--inlines") {
      s.options.inlines = true;
    } else if (a == "--demangle") {
      s.options.demangle = true;
    } else if (a == "--figures") {
      s.figures = true;
    } else if (a == "--check-table") {
      s.options.check_table = true;  // the line check's table read with the engine, as srcmix does
    } else {
      s.objects.push_back(a);
    }
  }
  if (s.figures) {
    for (const std::string& o : s.objects) figures(s, o);
    return 0;
  }
  std::printf("line engine, %ld cores, %d paired runs, medians\n", sysconf(_SC_NPROCESSORS_ONLN),
              s.runs);
  for (const std::string& o : s.objects) bench(s, o);
  return 0;
}
