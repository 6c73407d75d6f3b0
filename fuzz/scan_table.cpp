// Fuzzes the scanning-table text: any text, terminated or not within the
// NetVar's capacity, is read without going past it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  // The text exactly as large as given, with no terminator when it fills the capacity.
  size_t n = size < size_t(NETVAR_STRING_BYTES) ? size : size_t(NETVAR_STRING_BYTES);
  std::vector<char> text(data, data + n);
  if (n < size_t(NETVAR_STRING_BYTES)) text.push_back(0);
  scan_table_control(text.data());
  return 0;
}
