// Fuzz target: ts-receiver's message parser. The input is what a peer sends on
// one connection; whatever it holds, the parser may neither crash nor touch
// memory outside its buffer, and its counts must stay within what arrived.
//
// Input: [0] the format option (bits 0..1: 0 detect, 1 format 3, 2 format 4),
// [1] the size of the pieces the bytes are handed over in (1 + value), then
// the connection's bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "transfer/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t formats[4] = {0, 3, 4, 0};
  static auto c = std::make_unique<RxConnection>();
  rxInit(*c, formats[data[0] & 3]);
  size_t piece = size_t(data[1]) + 1;
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  RxCounts counts{};
  while (left > 0) {
    int32_t n = int32_t(left < piece ? left : piece);
    while (n > 0) {
      int32_t used = 0;
      int32_t r = rxFeed(*c, p, n, &used, counts);
      if (used < 0 || used > n) abort();
      p += used;
      n -= used;
      left -= size_t(used);
      if (r == RX_MALFORMED) return 0;
      if (r == RX_MESSAGE && (c->lastDataOffset < 0 || c->lastDataLength < 0 ||
                              c->lastDataOffset + c->lastDataLength > c->blockSize))
        abort();
      if (r == RX_MORE && used == 0) abort();  // no progress
    }
  }
  if (counts.wireBytes != size - 2 || counts.bytes > counts.wireBytes) abort();
  return 0;
}
