// A text whose terminating NUL is the last byte before a page that cannot be
// read, so that a routine reading past the NUL crashes in any build.
#ifndef WORKBOOK_TESTS_TEXT_GUARDED_TEXT_H
#define WORKBOOK_TESTS_TEXT_GUARDED_TEXT_H

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>

namespace guarded_pages {
inline char *map(std::size_t size) {
  return static_cast<char *>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}
inline bool protect(char *page, std::size_t size) {
  DWORD old;
  return VirtualProtect(page, size, PAGE_NOACCESS, &old) != 0;
}
inline void unmap(char *pages, std::size_t) {
  VirtualFree(pages, 0, MEM_RELEASE);
}
inline std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}
}  // namespace guarded_pages
#else
#include <sys/mman.h>
#include <unistd.h>

namespace guarded_pages {
inline char *map(std::size_t size) {
  void *const pages = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<char *>(pages);
}
inline bool protect(char *page, std::size_t size) {
  return mprotect(page, size, PROT_NONE) == 0;
}
inline void unmap(char *pages, std::size_t size) { munmap(pages, size); }
inline std::size_t page_size() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
}  // namespace guarded_pages
#endif

// Holds a copy of text (which may contain no NUL of its own) ending right
// before an inaccessible page; data() is writable.
class guarded_text {
 public:
  explicit guarded_text(const std::string &text) {
    using namespace guarded_pages;
    const std::size_t page = page_size();
    size_ = (text.size() + 1 + page - 1) / page * page + page;
    pages_ = map(size_);
    if (pages_ == nullptr || !protect(pages_ + size_ - page, page)) {
      std::abort();
    }
    text_ = pages_ + size_ - page - text.size() - 1;
    std::memcpy(text_, text.c_str(), text.size() + 1);
  }
  guarded_text(const guarded_text &) = delete;
  guarded_text &operator=(const guarded_text &) = delete;
  ~guarded_text() { guarded_pages::unmap(pages_, size_); }

  char *data() { return text_; }

 private:
  char *pages_;
  std::size_t size_;
  char *text_;
};

#endif
