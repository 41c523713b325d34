// The cutter on a shard whose warm-up is one 10 MB block, fed in chunks of 4 KiB (as objdump
// writes) and of 256 KiB (the drain's largest read): its CPU time should not depend on that.
//
//   build/release/bench/cutter_bench
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "shard/cutter.h"

namespace {

constexpr size_t warm_up_bytes = size_t{10} << 20;
constexpr uint64_t cut_address = 0x200000;

// A file header, a section title, a warm-up block of warm_up_bytes and the block the shard keeps.
std::string shard_output() {
  std::string text = "\nx.o:     file format elf64-x86-64\n\n\nDisassembly of section .text:\n";
  text += "\n0000000000000000 <warm>:\nwarm():\n/src/warm.c:1\n";
  while (text.size() < warm_up_bytes) text += "   1234:\t48 89 c7             \tmov    %rax,%rdi\n";
  text += "\n0000000000200000 <kept>:\nkept():\n/src/kept.c:1\n";
  text += "  200000:\t48 89 c7             \tmov    %rax,%rdi\n";
  return text;
}

void cut_in_chunks(benchmark::State& state) {
  const std::string output = shard_output();
  const auto chunk = static_cast<size_t>(state.range(0));
  Tcut cut;
  cut.kind = Tcut::at_block;
  cut.address = cut_address;
  cut.warmed = true;
  for (auto _ : state) {
    Tcutter cutter(cut);
    size_t kept = 0;
    for (size_t at = 0; at < output.size(); at += chunk) {
      kept += cutter.keep(std::string_view(output).substr(at, chunk)).size();
    }
    const Tshard_text text = cutter.finish();
    if (!text.cut_found || kept == 0) return state.SkipWithError("the cut was not found");
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(output.size()));
}

BENCHMARK(cut_in_chunks)->Arg(4 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
