// write_delimited_row on rows of 1 to 10,000 fields, beside the plain
// algorithm: a zero-filled heap copy of each field, written through printf
// "<td>%s</td>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The row as a first implementation would write it.
void plain_row_writer(const char *line) {
  std::printf("<tr>");
  for (const char *end; (end = std::strchr(line, ';')) != nullptr;
       line = end + 1) {
    const auto size = static_cast<std::size_t>(end - line);
    char *const field = static_cast<char *>(std::calloc(size + 1, 1));
    if (field == nullptr) std::abort();
    std::memcpy(field, line, size);
    std::printf("<td>%s</td>", field);
    std::free(field);
  }
  std::printf("</tr>");
}

// Every candidate writes to /dev/null through a stream whose buffer holds
// many rows, so that each copies every byte into it: a block of 4 KiB or
// more written to an ordinarily buffered stream skips the buffer, and the
// row writer's blocks would copy nothing. The benchmark's own report still
// reaches the terminal through std::cout, which keeps the stream it was
// started with.
std::FILE *const dev_null = [] {
  constexpr std::size_t buffer_size = std::size_t{16} << 20;
  static char *const buffer = new char[buffer_size];
  std::FILE *file = std::fopen("/dev/null", "w");
  if (file == nullptr || std::setvbuf(file, buffer, _IOFBF, buffer_size) != 0) {
    std::abort();
  }
  return file;
}();

template <typename Write>
void run_rows(benchmark::State &state, const Row &row, Write write) {
  std::FILE *const saved = stdout;
  stdout = dev_null;
  const std::uint64_t before = allocations();
  for (auto _ : state) write(row);
  state.counters["allocations"] = static_cast<double>(allocations() - before);
  stdout = saved;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(row.html.size()));
}

template <void (*writer)(const char *)>
void row_benchmark(benchmark::State &state) {
  const Row row = make_row(state.range(0));
  if (stdout_of([&row] { writer(row.line.c_str()); }) != row.html) {
    state.SkipWithError("the writer wrote the wrong bytes");
    return;
  }
  run_rows(state, row, [](const Row &r) { writer(r.line.c_str()); });
}

void row_writer(benchmark::State &state) {
  row_benchmark<write_delimited_row>(state);
}

void plain_algorithm(benchmark::State &state) {
  row_benchmark<plain_row_writer>(state);
}

// 625 and 10,000 fields are 16 times apart, for checking that time grows
// with the row and no faster.
void field_counts(benchmark::internal::Benchmark *b) {
  for (int fields : {1, 10, 100, 625, 1000, 10000}) b->Arg(fields);
}

BENCHMARK(row_writer)->Apply(field_counts);
BENCHMARK(plain_algorithm)->Apply(field_counts);

}  // namespace

BENCHMARK_MAIN();
