// Fuzz target: arbitrary bytes as a NetVar store file. The file must be
// refused or used (every entry looked up, one created), never followed out of
// bounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  if (path.empty()) {
    const char* dir = runtimeDir();
    if (!dir) return 0;
    path = std::string(dir) + "/fuzz-netvars";
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  close(fd);
  char why[160];
  netVarCheckStoreFile(path.c_str(), why, sizeof why);
  return 0;
}
