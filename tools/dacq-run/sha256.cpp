// SHA-256 of files, for the logbook's files table, through the distribution's
// libcrypto (OpenSSL's EVP digest interface).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "tools/dacq-run/run.h"

std::string sha256File(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // The pointer frees the context on each way out; a failed allocation leaves it null, and ok then
  // starts false.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  // Static to keep 64 KiB off the stack. Calls share it, so two threads must not hash at the same
  // time.
  static unsigned char chunk[1 << 16];
  while (ok) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // 0 is the end of the file, a negative result an error, which makes the returned hash empty.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), chunk, size_t(n)) == 1;
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "";
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; i++) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}
