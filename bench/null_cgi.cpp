// The least a CGI program can do: the whole response in one write(2), then
// _exit(0), skipping stdio and the exit handlers.
#include <unistd.h>

#include <array>

#include "response.h"

namespace {

constexpr std::size_t response_size = [] {
  std::size_t size = 0;
  for (std::string_view text : response_texts) size += text.size();
  return size;
}();

constexpr std::array<char, response_size> response = [] {
  std::array<char, response_size> bytes{};
  std::size_t at = 0;
  for (std::string_view text : response_texts) {
    for (char c : text) bytes[at++] = c;
  }
  return bytes;
}();

}  // namespace

int main() {
  ssize_t written = write(STDOUT_FILENO, response.data(), response.size());
  static_cast<void>(written);
  _exit(0);
}
