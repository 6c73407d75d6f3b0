// Read-only views of the runtime folder for dacq-web: the NetVar store, the
// spectrum files and the message log, by the layouts of docs/.
//
// Invariants: nothing here writes to a shared file or maps one writable;
// every offset taken from a file is checked against what is mapped before it
// is used; a spectrum name reaches the file system only after sasValidName
// and only relative to the spectra folder, without following links. Every
// procedure may be called from any of the server's threads: the one NetVar
// mapping is published once through an atomic pointer, the log index is
// guarded by a mutex, and spectrum files are mapped per request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "tools/web/web.h"

namespace {

// ---------------------------------------------------------------- NetVar store

constexpr uint32_t STORE_HEADER_BYTES = 64, STORE_ENTRY_BYTES = 48;

// Keeps capacity and dataBytes as they were checked against the file size at open; later bounds
// tests use these copies, not the header cells another process can still change.
struct StoreMap {
  const uint8_t* base;
  uint64_t bytes;
  uint32_t capacity, dataBytes;
};
std::atomic<const StoreMap*> storeMap{nullptr};  // set once, never freed
// Held only while opening, so one thread maps the file; readers go through storeMap and take no
// lock.
std::mutex storeOpenLock;

// Copies through memcpy because p is a plain byte pointer with no promise of alignment.
uint32_t u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The entry named name whose fields are sound, or nullptr.
const uint8_t* findEntry(const StoreMap* m, const char* name, int32_t* kind, uint32_t* elements) {
  size_t nameLength = strlen(name);
  if (nameLength == 0 || nameLength > 31) return nullptr;
  // Both cells can change while the file is mapped, so each lookup loads them again and tests them
  // against the fixed limits. The acquire order keeps the entry reads below from moving ahead of
  // these loads.
  auto countCell = reinterpret_cast<const std::atomic<uint32_t>*>(m->base + 28);
  auto usedCell = reinterpret_cast<const std::atomic<uint32_t>*>(m->base + 32);
  uint32_t count = countCell->load(std::memory_order_acquire);
  uint32_t used = usedCell->load(std::memory_order_acquire);
  if (count > m->capacity || used > m->dataBytes) return nullptr;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* e = m->base + STORE_HEADER_BYTES + uint64_t(i) * STORE_ENTRY_BYTES;
    // The length limit of 31 keeps e[nameLength] in front of the kind field at byte 32. Requiring
    // a zero there stops "AB" from matching an entry named "ABC".
    if (memcmp(e, name, nameLength) != 0 || e[nameLength] != 0) continue;
    int32_t k = int32_t(u32(e + 32));
    uint32_t n = u32(e + 36), offset = u32(e + 40);
    // Kinds 1 and 2 hold 4-byte elements, the others single bytes. An array of 10 at offset 16
    // needs 40 bytes, so used must be at least 56; the 64-bit sum cannot wrap.
    uint64_t bytes = (k == 1 || k == 2) ? uint64_t(n) * 4 : n;
    if (k < 1 || k > 4 || n == 0 || offset % 8 != 0 || uint64_t(offset) + bytes > used) return nullptr;
    if (k == 1 && n != 1) return nullptr;
    *kind = k;
    *elements = n;
    // The data area follows room for capacity entries, not just the count in use: with a capacity
    // of 100 it starts at 64 + 4800 = 4864. That start and the offset are multiples of 8, which
    // keeps the atomic cells aligned.
    return m->base + STORE_HEADER_BYTES + uint64_t(m->capacity) * STORE_ENTRY_BYTES + offset;
  }
  return nullptr;
}

// Opens the store on first use and returns nullptr for any kind but 1 and 2. *elements may already
// be set by then, so callers must test the pointer first. The pointer stays valid because the
// mapping is never removed.
const std::atomic<int32_t>* intCells(const char* name, uint32_t* elements) {
  const StoreMap* m = storeMap.load(std::memory_order_acquire);
  if (!m) {
    std::string why;
    if (webNetVarsOpen(&why) != 0) return nullptr;
    m = storeMap.load(std::memory_order_acquire);
  }
  int32_t kind = 0;
  const uint8_t* data = findEntry(m, name, &kind, elements);
  if (!data || (kind != 1 && kind != 2)) return nullptr;
  return reinterpret_cast<const std::atomic<int32_t>*>(data);
}

// ---------------------------------------------------------------- spectrum files

struct SpectrumFile {
  const uint8_t* base = nullptr;
  size_t bytes = 0;
  uint32_t channels = 0;
  // Unmaps on every way out of the caller; base stays null until a mapping succeeds. Pass the
  // struct by pointer, since a copy would unmap the same range twice.
  ~SpectrumFile() {
    if (base) munmap(const_cast<uint8_t*>(base), bytes);
  }
  const std::atomic<uint32_t>* cells() const {
    return reinterpret_cast<const std::atomic<uint32_t>*>(base + SPECTRUM_HEADER_BYTES);
  }
};

// Opens and maps spectrum name of the spectra folder read-only after the
// checks of the spectrum library. Returns 0; 1 when there is no such file;
// -1 with the reason in *why when it is refused.
int32_t mapSpectrum(const char* name, SpectrumFile* f, std::string* why) {
  const char* dir = sasSpectraDir();
  if (!dir) {
    *why = "the spectra folder cannot be used";
    return -1;
  }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) {
    *why = std::string("cannot open the spectra folder: ") + strerror(errno);
    return -1;
  }
  // Resolving the name against dfd ties it to the folder just opened. O_NONBLOCK keeps the open
  // from waiting on a FIFO, which the regular-file test below then refuses.
  int fd = openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Saved at once because close may overwrite errno.
  int openError = errno;
  close(dfd);
  if (fd < 0) {
    if (openError == ENOENT) return 1;
    *why = std::string("cannot open spectrum ") + name + ": " + strerror(openError);
    return -1;
  }
  struct stat st;
  uint32_t header[4] = {};
  const char* refused = nullptr;
  // The tests look at the open descriptor, not the path, so a file renamed into place meanwhile
  // cannot be mapped on the strength of another's checks. The first failing test gives the reason.
  if (fstat(fd, &st) != 0) {
    refused = "cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    refused = "is not a regular file";
  } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    refused = "belongs to another user or is open to others";
  } else if (st.st_size < off_t(SPECTRUM_HEADER_BYTES) ||
             pread(fd, header, sizeof header, 0) != ssize_t(sizeof header)) {
    refused = "is shorter than its header";
  } else if (header[0] != SPECTRUM_MAGIC || header[1] != SPECTRUM_VERSION ||
             header[2] != SPECTRUM_HEADER_BYTES) {
    refused = "is not a spectrum file of this version";
  } else if (header[3] > 4ull * SPECTRUM_CHANNELS_MAX ||
             uint64_t(st.st_size) != SPECTRUM_HEADER_BYTES + (uint64_t(header[3]) + 3) / 4 * 4) {
    refused = "has a size that does not match its length";
  }
  if (refused) {
    close(fd);
    *why = std::string("spectrum file ") + name + " " + refused;
    return -1;
  }
  // The mapping outlives the descriptor, and MAP_SHARED lets counts written later by another
  // process show through it.
  void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    *why = std::string("cannot map spectrum ") + name + ": " + strerror(errno);
    return -1;
  }
  f->base = static_cast<const uint8_t*>(p);
  f->bytes = size_t(st.st_size);
  // The length in bytes is rounded up to whole 4-byte cells: 10 bytes give 3 channels, and the
  // size test above has required 12 bytes after the header.
  f->channels = (header[3] + 3) / 4;
  return 0;
}

// ---------------------------------------------------------------- message log

// Line starts of the message log as far as it has been read; guarded by logLock.
struct LogIndex {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t scanned = 0;           // bytes examined
  std::vector<uint64_t> starts;   // offset of every complete line
  uint64_t partialStart = 0;      // start of the line not yet ended
};
LogIndex logIndex;
std::mutex logLock;

}  // namespace

// ---------------------------------------------------------------- NetVar view

int32_t webNetVarsOpen(std::string* why) {
  if (storeMap.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> hold(storeOpenLock);
  // Checked again under the lock, because another thread may have mapped the store while this one
  // waited; without it a second mapping would replace the first.
  if (storeMap.load(std::memory_order_acquire)) return 0;
  const char* dir = runtimeDir();
  if (!dir) {
    *why = "the runtime folder cannot be used";
    return -1;
  }
  std::string path = std::string(dir) + "/netvars";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = path + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  // One private copy of the header serves both the checks and the values kept in StoreMap, so the
  // two cannot differ.
  uint8_t h[STORE_HEADER_BYTES] = {};
  const char* refused = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = "is not a regular file";
  } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    refused = "belongs to another user or is open to others";
  } else if (st.st_size == 0) {
    refused = "is still empty";
  } else if (pread(fd, h, sizeof h, 0) != ssize_t(sizeof h) || memcmp(h, "VVNETVAR", 8) != 0 ||
             u32(h + 8) != 1 || u32(h + 12) != STORE_HEADER_BYTES || u32(h + 16) != STORE_ENTRY_BYTES) {
    refused = "is not a NetVar store of this version";
  } else if (u32(h + 20) < 1 || u32(h + 20) > 65536 || u32(h + 24) % 8 != 0 || u32(h + 24) > 268435456u ||
             uint64_t(st.st_size) != STORE_HEADER_BYTES + uint64_t(u32(h + 20)) * STORE_ENTRY_BYTES + u32(h + 24)) {
    // A capacity of 100 with 8192 data bytes requires exactly 64 + 4800 + 8192 = 13056 bytes, so
    // offsets checked against these two figures stay inside the mapping.
    refused = "has a size that does not match its header";
  }
  if (refused) {
    close(fd);
    *why = path + " " + refused;
    return -1;
  }
  void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    *why = path + ": " + strerror(errno);
    return -1;
  }
  // The store's size never changes, so the mapping stays valid for the life of the process.
  storeMap.store(new StoreMap{static_cast<const uint8_t*>(p), uint64_t(st.st_size), u32(h + 20), u32(h + 24)},
                 std::memory_order_release);
  return 0;
}

// *elements is written only when an entry is found. The count fits an int32_t because findEntry
// bounds it by the data area, at most 268435456 bytes.
int32_t webNetVarFind(const char* name, int32_t* elements) {
  std::string why;
  if (webNetVarsOpen(&why) != 0) return 0;
  int32_t kind = 0;
  uint32_t n = 0;
  if (!findEntry(storeMap.load(std::memory_order_acquire), name, &kind, &n)) return 0;
  *elements = int32_t(n);
  return kind;
}

int32_t webNetInt(const char* name, int32_t element) {
  uint32_t n = 0;
  const std::atomic<int32_t>* cells = intCells(name, &n);
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (!cells || element < 0 || uint32_t(element) >= n) return 0;
  return cells[element].load(std::memory_order_relaxed);
}

// Looks the entry up once, then loads cell by cell: no single value is torn, but an array being
// updated may give a mix of old and new elements.
void webNetInts(const char* name, int32_t* out, int32_t count) {
  uint32_t n = 0;
  const std::atomic<int32_t>* cells = intCells(name, &n);
  for (int32_t i = 0; i < count; i++)
    out[i] = cells && uint32_t(i) < n ? cells[i].load(std::memory_order_relaxed) : 0;
}

std::string webNetString(const char* name) {
  std::string why;
  if (webNetVarsOpen(&why) != 0) return "";
  int32_t kind = 0;
  uint32_t capacity = 0;
  const uint8_t* data = findEntry(storeMap.load(std::memory_order_acquire), name, &kind, &capacity);
  if (!data || kind != 3) return "";
  std::string text;
  // Stops one byte short of the capacity, so 32 bytes give at most 31 characters even when no
  // terminator is found.
  for (uint32_t i = 0; i + 1 < capacity; i++) {
    char c = char(reinterpret_cast<const std::atomic<uint8_t>*>(data + i)->load(std::memory_order_relaxed));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// ---------------------------------------------------------------- spectra

int32_t webListSpectra(std::vector<SpectrumSummary>* out, std::string* why) {
  out->clear();
  const char* dir = sasSpectraDir();
  if (!dir) {
    *why = "the spectra folder cannot be used";
    return -1;
  }
  DIR* d = opendir(dir);
  if (!d) {
    *why = std::string("cannot read the spectra folder: ") + strerror(errno);
    return -1;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (sasValidName(e->d_name)) names.push_back(e->d_name);
  closedir(d);
  // readdir promises no order, so sorting keeps the list steady between calls.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    SpectrumFile f;
    std::string ignored;
    // A file that is refused or has vanished since the listing is left out and its reason dropped,
    // so one bad file does not fail the list. Declaring f inside the loop unmaps each file before
    // the next.
    if (mapSpectrum(name.c_str(), &f, &ignored) != 0) continue;
    uint64_t total = 0;
    const std::atomic<uint32_t>* c = f.cells();
    for (uint32_t i = 0; i < f.channels; i++) total += c[i].load(std::memory_order_relaxed);
    out->push_back({name, f.channels, total});
  }
  return int32_t(out->size());
}

int32_t webReadSpectrum(const char* name, uint32_t from, uint32_t to, uint32_t rebin, SpectrumWindow* out,
                        std::string* why) {
  SpectrumFile f;
  int32_t r = mapSpectrum(name, &f, why);
  if (r != 0) return r;
  // Replaced before the range tests, so a spectrum without channels has from >= to and returns 2.
  if (to == 0) to = f.channels;
  if (rebin < 1 || rebin > SPECTRUM_CHANNELS_MAX) {
    *why = "rebin must be 1 to " + std::to_string(SPECTRUM_CHANNELS_MAX);
    return 2;
  }
  if (from >= to || to > f.channels) {
    *why = "the channel window must lie within 0.." + std::to_string(f.channels) + " and not be empty";
    return 2;
  }
  // Rounds up so that a short last bin is kept: channels 10 to 21 at rebin 4 are 11 channels and
  // give 3 bins, the last summing only 3. The limit is tested before any bins are allocated.
  uint64_t bins = (uint64_t(to - from) + rebin - 1) / rebin;
  if (bins > uint64_t(WEB_BINS_MAX)) {
    *why = "the window has " + std::to_string(to - from) + " channels: rebin must be at least " +
           std::to_string((uint64_t(to - from) + WEB_BINS_MAX - 1) / WEB_BINS_MAX) + " for at most " +
           std::to_string(WEB_BINS_MAX) + " bins";
    return 2;
  }
  const std::atomic<uint32_t>* c = f.cells();
  out->channels = f.channels;
  out->from = from;
  out->rebin = rebin;
  out->total = 0;
  out->bins.assign(bins, 0);
  // Walks the whole spectrum because total covers it all. Each cell is loaded once and that value
  // goes to both sums, so bins over the full range add up to total even while counting goes on.
  for (uint32_t i = 0; i < f.channels; i++) {
    uint32_t v = c[i].load(std::memory_order_relaxed);
    out->total += v;
    if (i >= from && i < to) out->bins[(i - from) / rebin] += v;
  }
  return 0;
}

// ---------------------------------------------------------------- message log

int32_t webReadLog(int64_t after, int32_t limit, std::vector<std::string>* lines, int64_t* first,
                   int64_t* last, std::string* why) {
  // Cleared first, so a log that does not exist yet returns 0 with no lines and both numbers 0.
  lines->clear();
  *first = 0;
  *last = 0;
  const char* dir = runtimeDir();
  if (!dir) {
    *why = "the runtime folder cannot be used";
    return -1;
  }
  std::string path = std::string(dir) + "/messages.log";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    *why = path + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = path + " is not a regular file";
    return -1;
  }
  // Held until return, since the line starts are used below as well as extended here; calls
  // therefore read the log one at a time.
  std::lock_guard<std::mutex> hold(logLock);
  LogIndex& x = logIndex;
  if (x.device != st.st_dev || x.inode != st.st_ino || uint64_t(st.st_size) < x.scanned) {
    x = LogIndex{};  // another file, or one cut short: count afresh
    x.device = st.st_dev;
    x.inode = st.st_ino;
  }
  // Index what was added since the last call, in bounded reads.
  char chunk[65536];
  while (x.scanned < uint64_t(st.st_size)) {
    ssize_t n = pread(fd, chunk, sizeof chunk, off_t(x.scanned));
    // On an error or early end of file, scanned stays where it is; the lines indexed so far are
    // served and the next call resumes there.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (chunk[i] != '\n') continue;
      // A line is listed only once its newline is seen. For "ab\ncd\nef", starts becomes 0 and 3,
      // partialStart 6 and scanned 8; "ef" waits, even across calls, for its newline.
      x.starts.push_back(x.partialStart);
      x.partialStart = x.scanned + uint64_t(i) + 1;
    }
    x.scanned += uint64_t(n);
  }
  int64_t count = int64_t(x.starts.size());
  *last = count;
  int64_t begin = after < 0 ? std::max<int64_t>(0, count - limit) : std::min(after, count);
  int64_t end = std::min(count, begin + limit);
  for (int64_t i = begin; i < end; i++) {
    uint64_t start = x.starts[size_t(i)];
    // The last complete line has no next start, so it ends where the unfinished one begins.
    uint64_t stop = i + 1 < count ? x.starts[size_t(i + 1)] : x.partialStart;
    uint64_t length = std::min<uint64_t>(stop - start, 4096);  // a line is shown up to 4 KiB
    std::string line(size_t(length), '\0');
    ssize_t n = pread(fd, line.data(), length, off_t(start));
    // A failed read leaves an empty line in place rather than skipping it, so the lines after it
    // keep their numbers.
    line.resize(n > 0 ? size_t(n) : 0);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines->push_back(std::move(line));
  }
  close(fd);
  *first = end > begin ? begin + 1 : 0;
  return int32_t(lines->size());
}
