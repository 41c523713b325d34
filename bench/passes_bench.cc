// srcmix's own passes in-process on a saved listing: the scan, the priming and the writer.
//
//   SRCMIX_BENCH_LISTING=listing.lst build/release/bench/passes_bench
//
// The listing's source paths must exist; bench/run saves one beside each generated object.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "annotate/line_index.h"
#include "annotate/scan.h"
#include "annotate/tables.h"
#include "annotate/writer.h"
#include "io/input.h"
#include "io/line_reader.h"
#include "io/output.h"

namespace {

const char* listing_path() {
  const char* path = std::getenv("SRCMIX_BENCH_LISTING");
  return path != nullptr ? path : "listing.lst";
}

int64_t file_size(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_size : 0;
}

void scan_only(benchmark::State& state) {
  std::vector<char> buf(line_limit + 1);
  for (auto _ : state) {
    auto listing = open_input(listing_path(), size_t{128} << 10);
    if (!listing) return state.SkipWithError("no listing: set SRCMIX_BENCH_LISTING");
    Ttables t;
    scan_listing(t, listing.get(), buf.data());
    benchmark::DoNotOptimize(t.refs.data());
  }
  state.SetBytesProcessed(state.iterations() * file_size(listing_path()));
}

void all_passes(benchmark::State& state) {
  std::vector<char> buf(line_limit + 1);
  const std::string out_path = std::string(listing_path()) + ".bench.d";
  for (auto _ : state) {
    auto listing = open_input(listing_path(), size_t{128} << 10);
    if (!listing) return state.SkipWithError("no listing: set SRCMIX_BENCH_LISTING");
    auto out = create_output(out_path.c_str());
    Ttables t;
    scan_listing(t, listing.get(), buf.data());
    listing->seek(0);
    prime_line_pos(t);
    write_annotated(t, listing.get(), *out, buf.data());
    out->flush();
  }
  state.SetBytesProcessed(state.iterations() * file_size(listing_path()));
}

BENCHMARK(scan_only)->Unit(benchmark::kMillisecond);
BENCHMARK(all_passes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
