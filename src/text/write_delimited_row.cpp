// Writes a semicolon-separated line as one HTML table row.
#include "write_delimited_row.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The stream lock, and a write that relies on it being held where the C
// library has one (glibc and musl; Windows' msvcrt has none).
#if defined(_WIN32)
void lock(std::FILE *out) { _lock_file(out); }
void unlock(std::FILE *out) { _unlock_file(out); }
#else
void lock(std::FILE *out) { flockfile(out); }
void unlock(std::FILE *out) { funlockfile(out); }
#endif

void put(const char *bytes, std::size_t size, std::FILE *out) {
#ifdef WORKBOOK_HAVE_FWRITE_UNLOCKED
  fwrite_unlocked(bytes, 1, size, out);
#else
  std::fwrite(bytes, 1, size, out);
#endif
}

constexpr std::size_t chunk = 64;
constexpr std::size_t short_field = 16;

// Bit i is set where byte i of the chunk at p is a ';'. A word at a time
// with exact per-byte tests, so the positions of a chunk's fields come out
// together instead of one search after another.
std::uint64_t semicolons_in_chunk(const char *p) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t low7 = ones * 0x7f;
  std::uint64_t mask = 0;
  for (std::size_t at = 0; at < chunk; at += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + at, 8);
    if constexpr (std::endian::native == std::endian::big) {
      x = __builtin_bswap64(x);
    }
    x ^= ones * ';';
    const std::uint64_t zero = ~(((x & low7) + low7) | x) & ~low7;
    // Gathers the eight flag bits, byte k's to bit k.
    mask |= (((zero >> 7) * 0x0102040810204080) >> 56) << at;
  }
  return mask;
}

// The same for the bytes from p to stop, fewer than a chunk.
std::uint64_t semicolons_before(const char *p, const char *stop) {
  std::uint64_t mask = 0;
  for (std::size_t at = 0; p + at != stop; ++at) {
    if (p[at] == ';') mask |= std::uint64_t{1} << at;
  }
  return mask;
}

}  // namespace

void write_delimited_row(const char *line) {
  std::FILE *const stream = stdout;
  // The row gathers here and reaches the stream a block at a time, so a
  // short field costs a copy, not three calls into stdio.
  char block[4096];
  char *out = block;
  const auto make_room = [&](std::size_t size) {
    if (static_cast<std::size_t>(block + sizeof block - out) < size) {
      put(block, static_cast<std::size_t>(out - block), stream);
      out = block;
    }
  };
  const auto append = [&](const char *bytes, std::size_t size) {
    if (size > sizeof block) {
      make_room(sizeof block);
      put(bytes, size, stream);
      return;
    }
    make_room(size);
    std::memcpy(out, bytes, size);
    out += size;
  };

  // One lock for the whole row, so that its blocks go out together.
  lock(stream);
  append("<tr>", 4);
  // Only fields that a ';' ends are written: those before the last ';'. The
  // scan reads whole chunks only before stop, so no byte past the text.
  const char *const last = std::strrchr(line, ';');
  const char *const stop = last != nullptr ? last + 1 : line;
  if (line != stop) append("<td>", 4);
  const char *field = line;
  for (const char *at = line; at < stop; at += chunk) {
    std::uint64_t mask = static_cast<std::size_t>(stop - at) >= chunk
                             ? semicolons_in_chunk(at)
                             : semicolons_before(at, stop);
    for (; mask != 0; mask &= mask - 1) {
      const char *const end = at + std::countr_zero(mask);
      const auto size = static_cast<std::size_t>(end - field);
      // A short field is copied as a fixed 16 bytes, where 16 lie before
      // stop: a fixed-size copy is a pair of moves, not a call.
      make_room(short_field + 9);
      if (size <= short_field &&
          static_cast<std::size_t>(stop - field) >= short_field) {
        std::memcpy(out, field, short_field);
        out += size;
      } else {
        append(field, size);
      }
      append("</td><td>", 9);
      field = end + 1;
    }
  }
  // The last field's "<td>" opened none; it is still in the block.
  if (line != stop) out -= 4;
  append("</tr>", 5);
  put(block, static_cast<std::size_t>(out - block), stream);
  unlock(stream);
}
