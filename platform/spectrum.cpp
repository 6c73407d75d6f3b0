// The spectrum library: named spectra as files <runtime>/spectra/<name>, each a
// 16-byte header (magic, version, header size, length in bytes) followed by the
// 32-bit channels (docs/spectrum-files.md). A spectrum is mapped MAP_SHARED, so
// every process of the runtime folder (dacq-spectra among them) sees the
// counts as they grow.
//
// Within one process a file is mapped once: asking again for the same file
// hands out the same address and counts a reference; the mapping goes away
// when the last reference is released. A file that was deleted and created
// anew under the same name is a different file and gets its own mapping.
//
// Invariants: a file is mapped only after its header and size were checked;
// the length handed out never exceeds what is mapped; names never reach
// outside the spectra folder. Every procedure may be called from any thread
// (the main thread defines spectra, the statistics thread holds "Stat" and
// "Rate"); the mapping table is guarded by one mutex. Messages go to stderr.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------- file header

struct SpectrumFileHeader {
  uint32_t magic;        // SPECTRUM_MAGIC
  uint32_t version;      // SPECTRUM_VERSION
  uint32_t headerBytes;  // sizeof(SpectrumFileHeader): the channels start here
  uint32_t lengthBytes;  // size of the spectrum in bytes; channels = lengthBytes / 4
};
static_assert(sizeof(SpectrumFileHeader) == SPECTRUM_HEADER_BYTES);

// Bytes of the channel area of a spectrum of lengthBytes: rounded up to whole channels.
uint64_t dataBytes(uint32_t lengthBytes) { return (uint64_t(lengthBytes) + 3) / 4 * 4; }

// ---------------------------------------------------------------- mappings of this process

// One mapped spectrum file. Slots with refs 0 are free. Guarded by mapLock.
struct SpectrumMapping {
  dev_t device;
  ino_t inode;
  uint8_t* base;         // start of the mapping (the header)
  size_t mapBytes;
  uint32_t lengthBytes;  // as checked when mapped; never re-read from the shared header
  int32_t refs;          // sasGetSpecMem calls not yet released
  uint64_t serial;       // order of the last hand-out, for sasGetSpecLen by name
  char name[SPECTRUM_NAME_MAX + 1];
};

constexpr int32_t MAPPINGS_MAX = 1024;
SpectrumMapping mappings[MAPPINGS_MAX];
uint64_t mappingSerial = 0;
std::mutex mapLock;
char folderPath[4096];  // last folder resolved by spectraFolder (under mapLock, or tools)

// The calling thread's last successful sasGetSpecMem, so that the sasGetSpecLen
// that follows it answers for exactly that mapping.
thread_local uint32_t lastGotLength = 0;
thread_local char lastGotName[SPECTRUM_NAME_MAX + 1];

// Checks that path is a real folder of ours that nobody else can write, making
// it with mode 0700 when it does not exist. Prints why not and returns false.
bool ensurePrivateFolder(const char* path) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "spectrum library: cannot create folder %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    fprintf(stderr, "spectrum library: cannot examine folder %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    fprintf(stderr,
            "spectrum library: %s is not a private folder of this user (a symbolic link, "
            "another owner, or writable by others)\n",
            path);
    return false;
  }
  return true;
}

// The spectra folder <runtime>/spectra, made on first use. nullptr after a message.
const char* spectraFolder() {
  const char* runtime = runtimeDir();
  if (runtime == nullptr) return nullptr;
  int n = snprintf(folderPath, sizeof folderPath, "%s/spectra", runtime);
  if (n < 0 || size_t(n) >= sizeof folderPath) {
    fprintf(stderr, "spectrum library: runtime folder path too long\n");
    return nullptr;
  }
  return ensurePrivateFolder(folderPath) ? folderPath : nullptr;
}

// Forms the file path of a valid name into path. False after a message.
bool spectrumPath(const char* name, char* path, size_t size) {
  if (!sasValidName(name)) {
    fprintf(stderr, "spectrum library: invalid spectrum name \"%.40s\"\n", name ? name : "");
    return false;
  }
  const char* folder = spectraFolder();
  if (folder == nullptr) return false;
  int n = snprintf(path, size, "%s/%s", folder, name);
  return n >= 0 && size_t(n) < size;
}

// Opens the spectrum file of name and checks its header against its size.
// Returns the descriptor with *header filled, or -1: silently when the file
// does not exist (quiet), otherwise after a message.
int openChecked(const char* name, int flags, SpectrumFileHeader* header, struct stat* st,
                bool quiet) {
  char path[4200];
  if (!spectrumPath(name, path, sizeof path)) return -1;
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (!(quiet && errno == ENOENT))
      fprintf(stderr, "spectrum library: cannot open spectrum %s: %s\n", name, strerror(errno));
    return -1;
  }
  const char* fault = nullptr;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    fault = "not a regular file";
  } else if (st->st_uid != geteuid()) {
    fault = "owned by another user";
  } else if ((st->st_mode & 077) != 0) {
    fault = "readable or writable by others";
  } else if (uint64_t(st->st_size) < sizeof *header ||
             pread(fd, header, sizeof *header, 0) != ssize_t(sizeof *header)) {
    fault = "truncated header";
  } else if (header->magic != SPECTRUM_MAGIC) {
    fault = "bad magic number";
  } else if (header->version != SPECTRUM_VERSION) {
    fault = "unknown version";
  } else if (header->headerBytes != sizeof *header) {
    fault = "bad header size";
  } else if (header->lengthBytes > SPECTRUM_CHANNELS_MAX * 4) {
    fault = "length above the limit";
  } else if (uint64_t(st->st_size) != sizeof *header + dataBytes(header->lengthBytes)) {
    fault = "file size does not match the length in its header";
  }
  if (fault != nullptr) {
    fprintf(stderr, "spectrum library: spectrum file %s refused: %s\n", path, fault);
    close(fd);
    return -1;
  }
  return fd;
}

SpectrumMapping* findMapping(const uint32_t* channels) {
  for (auto& m : mappings)
    if (m.refs > 0 && reinterpret_cast<const uint32_t*>(m.base + SPECTRUM_HEADER_BYTES) == channels)
      return &m;
  return nullptr;
}

}  // namespace

bool sasValidName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t n = 0;
  for (; name[n] != '\0'; n++) {
    unsigned char c = static_cast<unsigned char>(name[n]);
    if (n >= size_t(SPECTRUM_NAME_MAX) || c <= ' ' || c >= 0x7F || c == '/') return false;
  }
  return true;
}

const char* sasSpectraDir() {
  std::lock_guard<std::mutex> hold(mapLock);
  return spectraFolder();
}

uint32_t* sasGetSpecMem(const char* name) {
  std::lock_guard<std::mutex> hold(mapLock);
  SpectrumFileHeader header;
  struct stat st;
  int fd = openChecked(name, O_RDWR, &header, &st, true);
  if (fd < 0) return nullptr;

  SpectrumMapping* slot = nullptr;
  for (auto& m : mappings) {
    if (m.refs > 0 && m.device == st.st_dev && m.inode == st.st_ino) {
      slot = &m;
      break;
    }
  }
  if (slot == nullptr) {
    for (auto& m : mappings) {
      if (m.refs == 0) {
        slot = &m;
        break;
      }
    }
    if (slot == nullptr) {
      fprintf(stderr, "spectrum library: too many spectra mapped (%d), %s refused\n",
              MAPPINGS_MAX, name);
      close(fd);
      return nullptr;
    }
    size_t bytes = size_t(st.st_size);
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      fprintf(stderr, "spectrum library: cannot map spectrum %s: %s\n", name, strerror(errno));
      close(fd);
      return nullptr;
    }
    *slot = SpectrumMapping{st.st_dev, st.st_ino, static_cast<uint8_t*>(base), bytes,
                            header.lengthBytes, 0, 0, {}};
    snprintf(slot->name, sizeof slot->name, "%s", name);
  }
  close(fd);  // the mapping keeps the file
  slot->refs++;
  slot->serial = ++mappingSerial;
  lastGotLength = slot->lengthBytes;
  snprintf(lastGotName, sizeof lastGotName, "%s", name);
  return reinterpret_cast<uint32_t*>(slot->base + SPECTRUM_HEADER_BYTES);
}

uint32_t sasGetSpecLen(const char* name) {
  if (name == nullptr) return 0;
  if (strcmp(name, lastGotName) == 0) return lastGotLength;
  std::lock_guard<std::mutex> hold(mapLock);
  // Held by this process: the length of the mapping handed out last.
  const SpectrumMapping* best = nullptr;
  for (const auto& m : mappings)
    if (m.refs > 0 && strcmp(m.name, name) == 0 && (best == nullptr || m.serial > best->serial))
      best = &m;
  if (best != nullptr) return best->lengthBytes;
  SpectrumFileHeader header;
  struct stat st;
  int fd = openChecked(name, O_RDONLY, &header, &st, true);
  if (fd < 0) return 0;
  close(fd);
  return header.lengthBytes;
}

int32_t sasReleaseSpecMem(const char* name, uint32_t* channels) {
  std::lock_guard<std::mutex> hold(mapLock);
  SpectrumMapping* m = findMapping(channels);
  if (m == nullptr) {
    fprintf(stderr, "spectrum library: release of %s at %p, which is not mapped\n",
            name ? name : "(no name)", static_cast<void*>(channels));
    return -1;
  }
  if (--m->refs == 0) {
    munmap(m->base, m->mapBytes);
    m->base = nullptr;
    if (strcmp(lastGotName, m->name) == 0) lastGotName[0] = '\0';
  }
  return 0;
}

int32_t sasCreateSpectrum(const char* name, uint32_t channels) {
  if (channels > SPECTRUM_CHANNELS_MAX) {
    fprintf(stderr, "spectrum library: %u channels is above the limit of %u\n", channels,
            SPECTRUM_CHANNELS_MAX);
    return -1;
  }
  std::lock_guard<std::mutex> hold(mapLock);
  char path[4200], temp[4300];
  if (!spectrumPath(name, path, sizeof path)) return -1;
  // Built under a hidden temporary name and linked into place whole, so that
  // nobody ever sees a half-written header.
  static uint32_t tempCounter = 0;
  snprintf(temp, sizeof temp, "%s/.new-%d-%u", folderPath, int(getpid()), ++tempCounter);
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "spectrum library: cannot create %s: %s\n", temp, strerror(errno));
    return -1;
  }
  SpectrumFileHeader header{SPECTRUM_MAGIC, SPECTRUM_VERSION, SPECTRUM_HEADER_BYTES, channels * 4};
  int32_t result = 0;
  if (ftruncate(fd, off_t(sizeof header + dataBytes(header.lengthBytes))) != 0 ||
      pwrite(fd, &header, sizeof header, 0) != ssize_t(sizeof header)) {
    fprintf(stderr, "spectrum library: cannot write %s: %s\n", temp, strerror(errno));
    result = -1;
  }
  close(fd);
  if (result == 0 && link(temp, path) != 0) {
    if (errno == EEXIST)
      fprintf(stderr, "spectrum library: spectrum %s already exists\n", name);
    else
      fprintf(stderr, "spectrum library: cannot create spectrum %s: %s\n", name, strerror(errno));
    result = -1;
  }
  unlink(temp);
  return result;
}

int32_t sasDeleteSpectrum(const char* name) {
  std::lock_guard<std::mutex> hold(mapLock);
  char path[4200];
  if (!spectrumPath(name, path, sizeof path)) return -1;
  if (unlink(path) != 0) {
    if (errno == ENOENT)
      fprintf(stderr, "spectrum library: no spectrum named %s\n", name);
    else
      fprintf(stderr, "spectrum library: cannot delete spectrum %s: %s\n", name, strerror(errno));
    return -1;
  }
  return 0;
}
