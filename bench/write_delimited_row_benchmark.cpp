// write_delimited_row on rows of 1 to 10,000 fields, with standard output on
// /dev/null, beside one fwrite of the same output bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocation_counter.h"
#include "stdout_of.h"
#include "write_delimited_row.h"

namespace {

struct Row {
  std::string line;
  std::string html;
};

Row make_row(std::int64_t fields) {
  Row row{"", "<tr>"};
  for (std::int64_t i = 0; i < fields; ++i) {
    const std::string field = "field" + std::to_string(i % 1000);
    row.line += field + ";";
    row.html += "<td>" + field + "</td>";
  }
  row.html += "</tr>";
  return row;
}

// C stdio goes to /dev/null for the whole run; the benchmark's own report
// still reaches the terminal through std::cout, which keeps the stream it
// was started with.
std::FILE *const dev_null = [] {
  std::FILE *file = std::fopen("/dev/null", "w");
  if (file == nullptr) std::abort();
  return file;
}();

void row_writer(benchmark::State &state) {
  const Row row = make_row(state.range(0));
  if (stdout_of([&row] { write_delimited_row(row.line.c_str()); }) !=
      row.html) {
    state.SkipWithError("write_delimited_row wrote the wrong bytes");
    return;
  }
  std::FILE *const saved = stdout;
  stdout = dev_null;
  const std::uint64_t before = allocations();
  for (auto _ : state) write_delimited_row(row.line.c_str());
  state.counters["allocations"] = static_cast<double>(allocations() - before);
  stdout = saved;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(row.html.size()));
}

void single_fwrite(benchmark::State &state) {
  const Row row = make_row(state.range(0));
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    std::fwrite(row.html.data(), 1, row.html.size(), dev_null);
  }
  state.counters["allocations"] = static_cast<double>(allocations() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(row.html.size()));
}

// 625 and 10,000 fields are 16 times apart, for checking that time grows
// with the row and no faster.
void field_counts(benchmark::internal::Benchmark *b) {
  for (int fields : {1, 10, 100, 625, 1000, 10000}) b->Arg(fields);
}

BENCHMARK(row_writer)->Apply(field_counts);
BENCHMARK(single_fwrite)->Apply(field_counts);

}  // namespace

BENCHMARK_MAIN();
