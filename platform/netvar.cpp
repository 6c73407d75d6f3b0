// The NetVar store: named integer, integer-array, string and block variables
// in one memory-mapped file, <runtime>/netvars, shared by every process of the
// runtime folder. docs/netvar-store.md gives the byte layout.
//
// Invariants:
//   - the file has a fixed size and is mapped once per process, so an address
//     handed out stays valid for the life of the process;
//   - entries 0..count-1 never change once count covers them: a creator writes
//     the entry and its zeroed data first and publishes it by raising count
//     (release order), so readers need no lock;
//   - creating an entry takes the process's creation mutex and an exclusive
//     flock on the file; reading and writing values never locks;
//   - the file is checked (owner, mode, magic, version, sizes, every entry)
//     before it is used, and every entry is checked again when it is looked up,
//     so a file that another program damaged is refused or ignored, never
//     followed out of bounds.
// When the store cannot give a NetVar (a name of 32 or more characters, a full
// store, a kind that does not match, an unusable file) the reason goes to
// standard error and the NetVar lives in this process only, so no caller ever
// gets a null address.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

// ---------------------------------------------------------------- layout

constexpr char STORE_MAGIC[8] = {'V', 'V', 'N', 'E', 'T', 'V', 'A', 'R'};
constexpr uint32_t STORE_VERSION = 1;
constexpr uint32_t STORE_CAPACITY = 1024;            // entries of a new store
constexpr uint32_t STORE_DATA_BYTES = 2u << 20;      // data area of a new store
constexpr uint32_t STORE_CAPACITY_MAX = 65536;       // largest entry table accepted
constexpr uint32_t STORE_DATA_MAX = 256u << 20;      // largest data area accepted
constexpr uint32_t ARRAY_ELEMENTS_MAX = 65536;       // largest array accepted
constexpr uint32_t BLOCK_BYTES_MAX = 16u << 20;      // largest block accepted
constexpr uint32_t DATA_ALIGN = 8;

struct StoreHeader {
  char magic[8];         // "VVNETVAR"
  uint32_t version;      // STORE_VERSION
  uint32_t headerBytes;  // sizeof(StoreHeader)
  uint32_t entryBytes;   // sizeof(StoreEntry)
  uint32_t capacity;     // entries in the table
  uint32_t dataBytes;    // bytes of the data area
  uint32_t count;        // entries in use; raised with release order after the entry is written
  uint32_t dataUsed;     // bytes of the data area handed out, a multiple of DATA_ALIGN
  uint32_t reserved[7];  // 0
};
static_assert(sizeof(StoreHeader) == 64);

struct StoreEntry {
  char name[32];      // NUL-terminated, 1..31 characters, NUL-padded
  int32_t kind;       // NetVarKind
  uint32_t elements;  // integer: 1; array: elements; string, block: bytes
  uint32_t offset;    // from the start of the data area, a multiple of DATA_ALIGN
  uint32_t reserved;  // 0
};
static_assert(sizeof(StoreEntry) == 48);

// One mapped store: the runtime folder's file, a file being checked, or the
// process-local store (fd -1) that takes what the file cannot.
struct StoreView {
  int fd = -1;
  uint8_t* base = nullptr;
  size_t size = 0;
  StoreHeader* header = nullptr;
  StoreEntry* entries = nullptr;
  uint8_t* data = nullptr;
  uint32_t capacity = 0;   // as checked at open
  uint32_t dataBytes = 0;  // as checked at open
};

static uint64_t storeFileSize(uint32_t capacity, uint32_t dataBytes) {
  return sizeof(StoreHeader) + uint64_t(capacity) * sizeof(StoreEntry) + dataBytes;
}

static uint64_t entryDataBytes(int32_t kind, uint32_t elements) {
  return (kind == NETVAR_INT || kind == NETVAR_INT_ARRAY) ? uint64_t(elements) * 4 : elements;
}

static const char* kindName(int32_t kind) {
  switch (kind) {
    case NETVAR_INT: return "integer";
    case NETVAR_INT_ARRAY: return "integer array";
    case NETVAR_STRING: return "string";
    case NETVAR_BLOCK: return "block";
    default: return "unknown";
  }
}

// Checks one entry as copied out of the table. limit: the data bytes it may reach.
static bool entryValid(const StoreEntry& e, uint64_t limit) {
  if (memchr(e.name, 0, sizeof e.name) == nullptr || e.name[0] == 0) return false;
  switch (e.kind) {
    case NETVAR_INT: if (e.elements != 1) return false; break;
    case NETVAR_INT_ARRAY: if (e.elements < 1 || e.elements > ARRAY_ELEMENTS_MAX) return false; break;
    case NETVAR_STRING: if (e.elements < 1 || e.elements > ARRAY_ELEMENTS_MAX) return false; break;
    case NETVAR_BLOCK: if (e.elements < 1 || e.elements > BLOCK_BYTES_MAX) return false; break;
    default: return false;
  }
  if (e.offset % DATA_ALIGN) return false;
  return uint64_t(e.offset) + entryDataBytes(e.kind, e.elements) <= limit;
}

static uint32_t loadCount(const StoreView& v) {
  uint32_t n = std::atomic_ref<uint32_t>(v.header->count).load(std::memory_order_acquire);
  return std::min(n, v.capacity);
}

// Finds name; copies its entry into *out. Entries that fail their check are skipped.
static bool storeFind(const StoreView& v, const char* name, StoreEntry* out) {
  uint32_t n = loadCount(v);
  for (uint32_t i = 0; i < n; i++) {
    StoreEntry e;
    memcpy(&e, &v.entries[i], sizeof e);
    if (strncmp(e.name, name, sizeof e.name) == 0 && entryValid(e, v.dataBytes)) {
      *out = e;
      return true;
    }
  }
  return false;
}

enum CreateResult { CREATE_OK, CREATE_FULL, CREATE_FAILED };

// Creates name with the kind and size, or finds it when another process has
// just made it. Requires: the caller holds the view's creation mutex.
static CreateResult storeCreate(StoreView& v, const char* name, int32_t kind, uint32_t elements,
                                StoreEntry* out) {
  if (v.fd >= 0 && flock(v.fd, LOCK_EX) != 0) return CREATE_FAILED;
  CreateResult r = CREATE_FULL;
  if (storeFind(v, name, out)) {
    r = CREATE_OK;
  } else {
    uint32_t count = std::atomic_ref<uint32_t>(v.header->count).load(std::memory_order_relaxed);
    uint64_t used = (uint64_t(v.header->dataUsed) + DATA_ALIGN - 1) / DATA_ALIGN * DATA_ALIGN;
    uint64_t bytes = entryDataBytes(kind, elements);
    if (count < v.capacity && used + bytes <= v.dataBytes) {
      StoreEntry e{};
      strncpy(e.name, name, sizeof e.name - 1);
      e.kind = kind;
      e.elements = elements;
      e.offset = uint32_t(used);
      memset(v.data + used, 0, bytes);
      memcpy(&v.entries[count], &e, sizeof e);
      v.header->dataUsed = uint32_t((used + bytes + DATA_ALIGN - 1) / DATA_ALIGN * DATA_ALIGN);
      std::atomic_ref<uint32_t>(v.header->count).store(count + 1, std::memory_order_release);
      *out = e;
      r = CREATE_OK;
    }
  }
  if (v.fd >= 0) flock(v.fd, LOCK_UN);
  return r;
}

static void storeClose(StoreView& v) {
  if (v.base) munmap(v.base, v.size);
  if (v.fd >= 0) close(v.fd);
  v = StoreView{};
}

static void setWhy(char* why, size_t size, const char* text) {
  if (why && size) snprintf(why, size, "%s", text);
}

// Checks the open file fd and maps it. Requires: fd is locked by the caller.
// Returns 0, or -1 with the reason in why and nothing mapped.
static int32_t storeMap(int fd, StoreView& v, char* why, size_t whySize) {
  struct stat st;
  if (fstat(fd, &st) != 0) return setWhy(why, whySize, strerror(errno)), -1;
  if (!S_ISREG(st.st_mode)) return setWhy(why, whySize, "not a regular file"), -1;
  if (st.st_uid != geteuid()) return setWhy(why, whySize, "it belongs to another user"), -1;
  if (st.st_mode & 077) return setWhy(why, whySize, "it is not owner-only (mode 0600)"), -1;
  StoreHeader h;
  if (st.st_size < (off_t)sizeof h || pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h)
    return setWhy(why, whySize, "too short for a store header"), -1;
  if (memcmp(h.magic, STORE_MAGIC, sizeof h.magic) != 0)
    return setWhy(why, whySize, "not a NetVar store (wrong magic)"), -1;
  if (h.version != STORE_VERSION) return setWhy(why, whySize, "unknown store version"), -1;
  if (h.headerBytes != sizeof(StoreHeader) || h.entryBytes != sizeof(StoreEntry) ||
      h.capacity < 1 || h.capacity > STORE_CAPACITY_MAX || h.dataBytes > STORE_DATA_MAX ||
      h.dataBytes % DATA_ALIGN)
    return setWhy(why, whySize, "header sizes out of range"), -1;
  if (uint64_t(st.st_size) != storeFileSize(h.capacity, h.dataBytes))
    return setWhy(why, whySize, "file size does not match its header (truncated or damaged)"), -1;
  if (h.count > h.capacity || h.dataUsed > h.dataBytes)
    return setWhy(why, whySize, "entry count or data use out of range"), -1;
  void* p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return setWhy(why, whySize, strerror(errno)), -1;
  v.fd = fd;
  v.base = static_cast<uint8_t*>(p);
  v.size = size_t(st.st_size);
  v.header = reinterpret_cast<StoreHeader*>(v.base);
  v.entries = reinterpret_cast<StoreEntry*>(v.base + sizeof(StoreHeader));
  v.data = v.base + sizeof(StoreHeader) + size_t(h.capacity) * sizeof(StoreEntry);
  v.capacity = h.capacity;
  v.dataBytes = h.dataBytes;
  for (uint32_t i = 0; i < h.count; i++) {
    StoreEntry e;
    memcpy(&e, &v.entries[i], sizeof e);
    if (!entryValid(e, h.dataUsed)) {
      munmap(v.base, v.size);
      v = StoreView{};
      return setWhy(why, whySize, "an entry is damaged"), -1;
    }
  }
  return 0;
}

// Opens path as a store, creating and laying out a new one when the file is
// missing or empty. Returns 0, or -1 with the reason in why.
static int32_t storeOpenFile(const char* path, StoreView& v, char* why, size_t whySize) {
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return setWhy(why, whySize, strerror(errno)), -1;
  if (flock(fd, LOCK_EX) != 0) {
    setWhy(why, whySize, strerror(errno));
    close(fd);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == geteuid()) {
    StoreHeader h{};
    memcpy(h.magic, STORE_MAGIC, sizeof h.magic);
    h.version = STORE_VERSION;
    h.headerBytes = sizeof(StoreHeader);
    h.entryBytes = sizeof(StoreEntry);
    h.capacity = STORE_CAPACITY;
    h.dataBytes = STORE_DATA_BYTES;
    if (ftruncate(fd, off_t(storeFileSize(STORE_CAPACITY, STORE_DATA_BYTES))) != 0 ||
        pwrite(fd, &h, sizeof h, 0) != (ssize_t)sizeof h) {
      setWhy(why, whySize, strerror(errno));
      close(fd);
      return -1;
    }
  }
  int32_t r = storeMap(fd, v, why, whySize);
  flock(fd, LOCK_UN);
  if (r != 0) close(fd);
  return r;
}

// ---------------------------------------------------------------- the process's stores

static std::mutex storeLock;       // creation in either store
static std::once_flag storeOnce;   // opening the file, once per process
static StoreView sharedStore;      // the runtime folder's store; base null when refused

// The process-local store: what the file cannot take lives here.
constexpr uint32_t LOCAL_CAPACITY = 256;
constexpr uint32_t LOCAL_DATA_BYTES = 256u << 10;
alignas(64) static uint8_t localArea[sizeof(StoreHeader) + LOCAL_CAPACITY * sizeof(StoreEntry) +
                                     LOCAL_DATA_BYTES];
static StoreView localStore;

// Last resort when the local store is full too, and for names that no store can
// hold: one scratch area that such NetVars share.
alignas(64) static uint8_t scratchArea[1u << 16];

static void openStores() {
  localStore.base = localArea;
  localStore.size = sizeof localArea;
  localStore.header = reinterpret_cast<StoreHeader*>(localArea);
  localStore.entries = reinterpret_cast<StoreEntry*>(localArea + sizeof(StoreHeader));
  localStore.data = localArea + sizeof(StoreHeader) + LOCAL_CAPACITY * sizeof(StoreEntry);
  localStore.capacity = LOCAL_CAPACITY;
  localStore.dataBytes = LOCAL_DATA_BYTES;
  localStore.header->capacity = LOCAL_CAPACITY;
  localStore.header->dataBytes = LOCAL_DATA_BYTES;

  const char* dir = runtimeDir();
  if (!dir) {
    fprintf(stderr, "NetVar store unusable: no runtime folder; NetVars are kept in this process only\n");
    return;
  }
  std::string path = std::string(dir) + "/netvars";
  char why[160];
  if (storeOpenFile(path.c_str(), sharedStore, why, sizeof why) != 0) {
    fprintf(stderr, "NetVar store %s refused: %s\n", path.c_str(), why);
    fprintf(stderr, "NetVars are kept in this process only\n");
  }
}

// The shared store, or nullptr when the file was refused. Opens it on first use.
static StoreView* openShared() {
  std::call_once(storeOnce, openStores);
  return sharedStore.base ? &sharedStore : nullptr;
}

static StoreView* openLocal() {
  std::call_once(storeOnce, openStores);
  return &localStore;
}

int32_t netVarOpenStore() { return openShared() ? 0 : -1; }

// A NetVar's storage as the caller wants it: kind and, for arrays, strings and
// blocks, the size it must have at least.
struct Want {
  int32_t kind;
  uint32_t elements;
};

// Whether an existing entry can serve the request. An integer serves element 0
// of an array request and an array serves an integer request (its element 0).
static bool kindServes(const StoreEntry& e, Want w) {
  bool ints = (e.kind == NETVAR_INT || e.kind == NETVAR_INT_ARRAY) &&
              (w.kind == NETVAR_INT || w.kind == NETVAR_INT_ARRAY);
  if (ints) return e.elements >= w.elements;
  return e.kind == w.kind && e.elements >= w.elements;
}

static uint8_t* scratch(const char* name, const char* why) {
  fprintf(stderr, "NetVar %.48s: %s; it is kept in a scratch cell of this process\n", name, why);
  return scratchArea;
}

// Finds or creates the NetVar and returns the address of its data. create:
// false for an existing NetVar only (nullptr when there is none). Never returns
// nullptr when create is true. Looking up an existing NetVar takes no lock.
static uint8_t* netVarFind(const char* name, Want w, bool create, StoreEntry* found);

static uint8_t* netVarData(const char* name, Want w, bool create, StoreEntry* found = nullptr) {
  if (!name || !name[0]) return create ? scratch("(no name)", "a NetVar needs a name") : nullptr;
  size_t len = strnlen(name, NETVAR_NAME_MAX + 1);
  if (len > (size_t)NETVAR_NAME_MAX) {
    return create ? scratch(name, "name of 32 or more characters (at most 31)") : nullptr;
  }
  StoreView* shared = openShared();
  StoreEntry e;
  if (shared && storeFind(*shared, name, &e) && kindServes(e, w)) {
    if (found) *found = e;
    return shared->data + e.offset;
  }
  std::lock_guard<std::mutex> g(storeLock);
  return netVarFind(name, w, create, found);
}

// Requires: storeLock is held.
static uint8_t* netVarFind(const char* name, Want w, bool create, StoreEntry* found) {
  StoreView* views[2] = {openShared(), openLocal()};
  StoreEntry e;
  for (StoreView* v : views) {
    if (v && storeFind(*v, name, &e)) {
      if (found) *found = e;
      if (kindServes(e, w) || !create) return v->data + e.offset;
      if (v == views[0]) {
        fprintf(stderr, "NetVar %s exists as %s of %u, not as %s of %u; kept in this process only\n",
                name, kindName(e.kind), e.elements, kindName(w.kind), w.elements);
        continue;  // the local store may already serve it
      }
      return scratch(name, "exists in this process with another kind or size");
    }
  }
  if (!create) return nullptr;
  StoreView* shared = views[0];
  bool sharedConflict = shared && storeFind(*shared, name, &e);
  if (shared && !sharedConflict) {
    CreateResult r = storeCreate(*shared, name, w.kind, w.elements, &e);
    if (r == CREATE_OK && kindServes(e, w)) {
      if (found) *found = e;
      return shared->data + e.offset;
    }
    if (r == CREATE_FULL) fprintf(stderr, "NetVar %s: the store is full; kept in this process only\n", name);
    if (r == CREATE_FAILED) fprintf(stderr, "NetVar %s: cannot lock the store: %s\n", name, strerror(errno));
  }
  if (storeCreate(*views[1], name, w.kind, w.elements, &e) == CREATE_OK && kindServes(e, w)) {
    if (found) *found = e;
    return views[1]->data + e.offset;
  }
  return scratch(name, "no room in this process either");
}

// ---------------------------------------------------------------- the library's operations

int32_t readNetInt(const char* name, int32_t, int32_t, int32_t* value) {
  NetInt* cell = reinterpret_cast<NetInt*>(netVarData(name, {NETVAR_INT, 1}, true));
  if (!value) return -1;
  *value = cell->load(std::memory_order_relaxed);
  return 0;
}

int32_t assignNetInt(const char* name, int32_t, int32_t, int32_t value) {
  NetInt* cell = reinterpret_cast<NetInt*>(netVarData(name, {NETVAR_INT, 1}, true));
  cell->store(value, std::memory_order_relaxed);
  return 0;
}

NetInt* getNetIntMem(const char* name) {
  return reinterpret_cast<NetInt*>(netVarData(name, {NETVAR_INT, 1}, true));
}

NetInt* getNetIntArrayMem(const char* name, int32_t element) {
  if (element < 0 || element >= NETVAR_ARRAY_ELEMENTS) {
    char why[64];
    snprintf(why, sizeof why, "element %d outside 0 to %d", element, NETVAR_ARRAY_ELEMENTS - 1);
    return reinterpret_cast<NetInt*>(scratch(name ? name : "(no name)", why));
  }
  // An existing integer serves element 0 only; netVarData checks the size asked.
  uint32_t need = element == 0 ? 1 : NETVAR_ARRAY_ELEMENTS;
  StoreEntry e{};
  uint8_t* data = netVarData(name, {NETVAR_INT_ARRAY, need}, false, &e);
  if (!data || !kindServes(e, {NETVAR_INT_ARRAY, uint32_t(element) + 1}))
    data = netVarData(name, {NETVAR_INT_ARRAY, NETVAR_ARRAY_ELEMENTS}, true);
  return reinterpret_cast<NetInt*>(data) + element;
}

int32_t readNetString(const char* name, int32_t, int32_t, char* dest, size_t destSize) {
  StoreEntry e{};
  e.elements = NETVAR_STRING_BYTES;
  const char* text =
      reinterpret_cast<const char*>(netVarData(name, {NETVAR_STRING, NETVAR_STRING_BYTES}, true, &e));
  if (!dest || destSize == 0) return -1;
  size_t capacity = std::min<size_t>(e.elements ? e.elements : NETVAR_STRING_BYTES, sizeof scratchArea);
  size_t n = strnlen(text, std::min(capacity, destSize - 1));
  memcpy(dest, text, n);
  dest[n] = 0;
  return 0;
}

char* getNetStringMem(const char* name) {
  return reinterpret_cast<char*>(netVarData(name, {NETVAR_STRING, NETVAR_STRING_BYTES}, true));
}

int32_t assignNetString(const char* name, const char* text) {
  char* live = getNetStringMem(name);
  if (!text) text = "";
  size_t n = strnlen(text, NETVAR_STRING_BYTES);
  bool cut = n >= (size_t)NETVAR_STRING_BYTES;
  if (cut) n = NETVAR_STRING_BYTES - 1;
  memcpy(live, text, n);
  live[n] = 0;
  return cut ? -1 : 0;
}

int32_t assignNetBlock(const char* name, int32_t, int32_t size, int32_t) {
  if (size <= 0 || uint32_t(size) > BLOCK_BYTES_MAX) {
    scratch(name ? name : "(no name)", "block size out of range");
    return -1;
  }
  netVarData(name, {NETVAR_BLOCK, uint32_t(size)}, true);
  return 0;
}

void* getNetBlockMem(const char* name) {
  uint8_t* data = netVarData(name, {NETVAR_BLOCK, 1}, false);
  return data ? data : scratch(name ? name : "(no name)", "no such block (assignNetBlock first)");
}

int32_t netVarLookup(const char* name, int32_t* elements) {
  if (!name || strnlen(name, NETVAR_NAME_MAX + 1) > (size_t)NETVAR_NAME_MAX) return 0;
  StoreView* v = openShared();
  StoreEntry e;
  if (!v || !storeFind(*v, name, &e)) return 0;
  if (elements) *elements = int32_t(e.elements);
  return e.kind;
}

// ---------------------------------------------------------------- checking a file

int32_t netVarCheckStoreFile(const char* path, char* why, size_t whySize) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return setWhy(why, whySize, strerror(errno)), -1;
  if (flock(fd, LOCK_EX) != 0) {
    setWhy(why, whySize, strerror(errno));
    close(fd);
    return -1;
  }
  StoreView v;
  int32_t r = storeMap(fd, v, why, whySize);
  flock(fd, LOCK_UN);
  if (r != 0) {
    close(fd);
    return -1;
  }
  // Use it as a process would: find every entry, touch its data, create one.
  uint32_t n = loadCount(v);
  for (uint32_t i = 0; i < n; i++) {
    StoreEntry e, f;
    memcpy(&e, &v.entries[i], sizeof e);
    if (storeFind(v, e.name, &f)) {
      uint8_t* d = v.data + f.offset;
      uint64_t bytes = entryDataBytes(f.kind, f.elements);
      volatile uint8_t sink = d[0];
      sink = d[bytes - 1];
      (void)sink;
    }
  }
  StoreEntry made;
  storeCreate(v, "NetVarStoreCheck", NETVAR_INT_ARRAY, NETVAR_ARRAY_ELEMENTS, &made);
  storeClose(v);
  return 0;
}
