// srcmix's own passes in-process on a saved listing: the scan, the priming and the writer.
//
//   SRCMIX_BENCH_LISTING=listing.lst build/release/bench/passes_bench
//
// The listing's source paths must exist; bench/run saves one beside each generated object.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "annotate/passes.h"
#include "annotate/tables.h"
#include "io/input.h"
#include "io/output.h"

namespace {

// Without the variable, the name is relative, so the benchmark looks in the directory it was
// started from.
const char* listing_path() {
  const char* path = std::getenv("SRCMIX_BENCH_LISTING");
  return path != nullptr ? path : "listing.lst";
}

// A failed stat counts as 0 bytes, which leaves the reported throughput at zero but does not stop
// the run.
int64_t file_size(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_size : 0;
}

// Null when the file cannot be opened, which both benchmarks turn into a skip.
std::unique_ptr<Tfile_bytes> listing_bytes() {
  const int fd = ::open(listing_path(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? nullptr : std::make_unique<Tfile_bytes>(fd);
}

// Opening the listing and building fresh tables happen inside the timed loop, so the figure
// includes them and no iteration starts from filled tables.
void scan_only(benchmark::State& state) {
  for (auto _ : state) {
    auto listing = listing_bytes();
    if (!listing) return state.SkipWithError("no listing: set SRCMIX_BENCH_LISTING");
    Ttables t;
    Tpasses(t).scan(*listing);
    // Nothing else reads the tables here, so this keeps the compiler from treating the scan's
    // result as unused.
    benchmark::DoNotOptimize(t.refs.data());
  }
  state.SetBytesProcessed(state.iterations() * file_size(listing_path()));
}

void all_passes(benchmark::State& state) {
  // The output lands beside the listing, as listing.lst.bench.d for listing.lst, and each
  // iteration writes to that same path.
  const std::string out_path = std::string(listing_path()) + ".bench.d";
  for (auto _ : state) {
    auto listing = listing_bytes();
    if (!listing) return state.SkipWithError("no listing: set SRCMIX_BENCH_LISTING");
    auto out = create_output(out_path.c_str());
    Ttables t;
    annotate(t, *listing, *out);
    // Flushed within the iteration, so that output still buffered is part of the measured time.
    out->flush();
  }
  state.SetBytesProcessed(state.iterations() * file_size(listing_path()));
}

BENCHMARK(scan_only)->Unit(benchmark::kMillisecond);
BENCHMARK(all_passes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
