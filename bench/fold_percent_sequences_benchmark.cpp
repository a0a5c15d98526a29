// fold_percent_sequences beside memmove of the same bytes and beside the
// repeated-pass reference model, on texts with no, sparse and dense '%'.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "fold_percent_sequences.h"
#include "reference_fold.h"

namespace {

enum Pattern { no_percent, sparse_percent, dense_percent };

// A text of size bytes: letters only, one '%' in every 100 bytes, or "%41"
// over and over.
std::string make_text(Pattern pattern, std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) {
    if (pattern == sparse_percent) {
      text[i] = i % 100 == 50 ? '%' : static_cast<char>('a' + i % 26);
    } else if (pattern == dense_percent) {
      text[i] = "%41"[i % 3];
    }
  }
  return text;
}

// Times only the operation, by hand: every run starts from a fresh copy of
// the text, since the fold rewrites it.
template <typename Operation>
void run_timed(benchmark::State &state, const std::string &text,
               Operation operation) {
  std::vector<char> work(text.size() + 1);
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    std::memcpy(work.data(), text.c_str(), text.size() + 1);
    const auto start = std::chrono::steady_clock::now();
    operation(work.data(), text);
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.counters["allocations"] = static_cast<double>(allocations() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void fold(benchmark::State &state, Pattern pattern) {
  const std::string text =
      make_text(pattern, static_cast<std::size_t>(state.range(0)));
  const std::string small = text.substr(0, 1 << 12);
  std::string small_check = small;
  fold_percent_sequences(small_check.data());
  if (std::string(small_check.c_str()) != reference_fold(small)) {
    state.SkipWithError("fold_percent_sequences gave a wrong result");
    return;
  }
  run_timed(state, text, [](char *work, const std::string &) {
    fold_percent_sequences(work);
  });
}

void move(benchmark::State &state, Pattern pattern) {
  const std::string text =
      make_text(pattern, static_cast<std::size_t>(state.range(0)));
  run_timed(state, text, [](char *work, const std::string &original) {
    std::memmove(work, work + 1, original.size());
  });
}

void reference(benchmark::State &state, Pattern pattern) {
  const std::string text =
      make_text(pattern, static_cast<std::size_t>(state.range(0)));
  run_timed(state, text, [](char *work, const std::string &original) {
    benchmark::DoNotOptimize(reference_fold(original));
    benchmark::DoNotOptimize(work);
  });
}

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * kib;

// 64 and 256 MiB lie beyond the last-level cache (32 MiB here), so that the
// growth between them is the routine's own, not the cache's.
void all_sizes(benchmark::internal::Benchmark *b) {
  b->RangeMultiplier(4)->Range(kib, 256 * mib)->UseManualTime();
}

void up_to_16_mib(benchmark::internal::Benchmark *b) {
  b->RangeMultiplier(4)->Range(kib, 16 * mib)->UseManualTime();
}

// The model is quadratic on texts with '%': these limits keep one run of it
// near a second.
void up_to_256_kib(benchmark::internal::Benchmark *b) {
  b->RangeMultiplier(4)->Range(kib, 256 * kib)->UseManualTime();
}
void up_to_64_kib(benchmark::internal::Benchmark *b) {
  b->RangeMultiplier(4)->Range(kib, 64 * kib)->UseManualTime();
}

BENCHMARK_CAPTURE(fold, none, no_percent)->Apply(all_sizes);
BENCHMARK_CAPTURE(fold, sparse, sparse_percent)->Apply(all_sizes);
BENCHMARK_CAPTURE(fold, dense, dense_percent)->Apply(all_sizes);
BENCHMARK_CAPTURE(move, none, no_percent)->Apply(all_sizes);
BENCHMARK_CAPTURE(move, sparse, sparse_percent)->Apply(all_sizes);
BENCHMARK_CAPTURE(move, dense, dense_percent)->Apply(all_sizes);
BENCHMARK_CAPTURE(reference, none, no_percent)->Apply(up_to_16_mib);
BENCHMARK_CAPTURE(reference, sparse, sparse_percent)->Apply(up_to_256_kib);
BENCHMARK_CAPTURE(reference, dense, dense_percent)->Apply(up_to_64_kib);

}  // namespace

BENCHMARK_MAIN();
