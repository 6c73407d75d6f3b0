// The HDF5 files of a run (layouts in docs/runs.md): spectra.h5, one dataset
// per spectrum, and events.h5, the events export. Files are created with
// H5F_ACC_EXCL, so an existing file is never replaced; a file that fails half
// way is removed again, so no half-written file is left looking whole.
#include <hdf5.h>
#include <unistd.h>

#include <cstddef>

#include "tools/dacq-run/run.h"

namespace {

// Closes an HDF5 identifier with its own close call when it goes out of scope.
struct H5Id {
  // An HDF5 identifier is negative when the call that made it failed, so the result of a create
  // call can be wrapped here unchecked and tested afterwards with ok().
  hid_t id = H5I_INVALID_HID;
  herr_t (*closer)(hid_t) = nullptr;
  H5Id(hid_t i, herr_t (*c)(hid_t)) : id(i), closer(c) {}
  ~H5Id() {
    if (id >= 0 && closer) closer(id);
  }
  // A copy would close the same identifier a second time, so the type cannot be copied.
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  bool ok() const { return id >= 0; }
};

// Attaches a scalar attribute. It is stored as 64-bit little-endian whatever the host is, since
// the library converts from the native type on writing. A failed H5Screate needs no test of its
// own: its negative identifier makes H5Acreate2 fail, and ok() reports that.
bool attrInt(hid_t on, const char* name, int64_t value) {
  H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
  H5Id a(H5Acreate2(on, name, H5T_STD_I64LE, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return a.ok() && H5Awrite(a.id, H5T_NATIVE_INT64, &value) >= 0;
}

bool attrText(hid_t on, const char* name, const std::string& value) {
  H5Id type(H5Tcopy(H5T_C_S1), H5Tclose);
  // The copied C string type is one byte long, so it must be sized to the text and its closing
  // NUL: "abc" takes 4 bytes. The extra byte also keeps an empty title valid, as HDF5 refuses a
  // type of size 0.
  H5Tset_size(type.id, value.size() + 1);
  H5Tset_strpad(type.id, H5T_STR_NULLTERM);
  H5Tset_cset(type.id, H5T_CSET_UTF8);
  H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
  H5Id a(H5Acreate2(on, name, type.id, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return a.ok() && H5Awrite(a.id, type.id, value.c_str()) >= 0;
}

// A one-dimensional dataset of n elements of fileType written from data
// (memType), chunked and compressed when it is large. Returns the dataset.
hid_t writeArray(hid_t in, const char* name, hid_t fileType, hid_t memType, const void* data, hsize_t n) {
  // With nullptr as the maximum size the dataset is fixed at n elements and cannot be extended
  // later.
  H5Id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
  H5Id props(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  // The limit equals the chunk size because a chunk may not be larger than a dataset of fixed
  // size. 65535 elements are stored contiguously and uncompressed; 65536 make exactly one chunk.
  // The filters below need the chunked layout.
  if (n >= 65536) {
    hsize_t chunk = 65536;
    H5Pset_chunk(props.id, 1, &chunk);
    // Filters run in the order they are set. Shuffle puts bytes of equal significance side by
    // side, which gives deflate longer runs to compress, so it has to come first.
    H5Pset_shuffle(props.id);
    H5Pset_deflate(props.id, 1);
  }
  hid_t d = H5Dcreate2(in, name, fileType, space.id, H5P_DEFAULT, props.id, H5P_DEFAULT);
  if (d < 0) return d;
  // Nothing is written for n = 0, where data may be null; the empty dataset still exists for
  // readers.
  if (n > 0 && H5Dwrite(d, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
    H5Dclose(d);
    return H5I_INVALID_HID;
  }
  return d;
}

// Creates the file and returns its identifier, which the caller must close, or a negative value
// with the reason in why.
hid_t createNew(const std::string& path, std::string* why) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors are told here, not dumped by the library
  hid_t f = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  // The access call only picks the message. H5F_ACC_EXCL has already refused the existing file
  // within the create itself, so no gap opens between a check and the creation.
  if (f < 0) {
    *why = access(path.c_str(), F_OK) == 0 ? path + " exists already; it is left as it is"
                                          : path + " cannot be created";
  }
  return f;
}

// Call this only with a file that createNew has just made, because it deletes path. The callers'
// group and dataset identifiers may still be open here; HDF5 holds the file until they close as
// the caller returns, and unlinking an open file works on POSIX.
int32_t failed(hid_t file, const std::string& path, const std::string& what, std::string* why) {
  H5Fclose(file);
  unlink(path.c_str());
  *why = "writing " + path + " failed at " + what;
  return -1;
}

}  // namespace

// channels needs at least as many entries as defs. Spectrum names must differ, since a second
// dataset of the same name fails to be created and the whole file is then removed.
int32_t h5WriteSpectra(const std::string& path, int64_t run, const std::string& title,
                       const std::vector<SpectrumDef>& defs,
                       const std::vector<std::vector<uint32_t>>& channels, std::string* why) {
  hid_t f = createNew(path, why);
  if (f < 0) return -1;
  if (!attrInt(f, "run", run) || !attrText(f, "title", title)) return failed(f, path, "the file's attributes", why);
  {
    // The group and datasets live in this inner block so that they are closed before H5Fclose
    // below.
    H5Id group(H5Gcreate2(f, "spectra", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.ok()) return failed(f, path, "/spectra", why);
    for (size_t i = 0; i < defs.size(); i++) {
      const SpectrumDef& d = defs[i];
      H5Id ds(writeArray(group.id, d.name.c_str(), H5T_STD_U32LE, H5T_NATIVE_UINT32, channels[i].data(),
                         channels[i].size()),
              H5Dclose);
      if (!ds.ok() || !attrInt(ds.id, "run", run) || !attrInt(ds.id, "group", d.group) ||
          !attrInt(ds.id, "item", d.item) || !attrInt(ds.id, "offset", d.offset) ||
          !attrInt(ds.id, "shift", d.shift))
        return failed(f, path, "/spectra/" + d.name, why);
    }
  }
  // No other identifier is open in the file by now, so this call does the real closing and its
  // result covers the last data flushed to disk.
  if (H5Fclose(f) < 0) {
    unlink(path.c_str());
    *why = "closing " + path + " failed";
    return -1;
  }
  return 0;
}

int32_t h5WriteEvents(const std::string& path, int64_t run, const ExportData& data, std::string* why) {
  hid_t f = createNew(path, why);
  if (f < 0) return -1;
  if (!attrInt(f, "run", run) || !attrInt(f, "format", data.format) || !attrInt(f, "trace_cells", data.traceCells) ||
      !attrInt(f, "boards", data.boards))
    return failed(f, path, "the file's attributes", why);
  {
    // The events table: little-endian fields in the file, the struct's layout in memory.
    H5Id fileType(H5Tcreate(H5T_COMPOUND, 1 + 1 + 8 + 2 + 2 + 8 + 4 + 8 + 4), H5Tclose);
    // The memory type spans the whole struct with its padding, while the file type packs its
    // fields into 38 bytes. HDF5 matches the members by name and converts each record.
    H5Id memType(H5Tcreate(H5T_COMPOUND, sizeof(ExportEvent)), H5Tclose);
    struct Field {
      const char* name;
      size_t memOffset;
      hid_t file, mem;
      size_t bytes;
    } fields[] = {
        {"board", offsetof(ExportEvent, board), H5T_STD_U8LE, H5T_NATIVE_UINT8, 1},
        {"kind", offsetof(ExportEvent, kind), H5T_STD_U8LE, H5T_NATIVE_UINT8, 1},
        {"timestamp", offsetof(ExportEvent, timestamp), H5T_STD_U64LE, H5T_NATIVE_UINT64, 8},
        {"v1", offsetof(ExportEvent, v1), H5T_STD_U16LE, H5T_NATIVE_UINT16, 2},
        {"v2", offsetof(ExportEvent, v2), H5T_STD_U16LE, H5T_NATIVE_UINT16, 2},
        {"trace_offset", offsetof(ExportEvent, traceOffset), H5T_STD_U64LE, H5T_NATIVE_UINT64, 8},
        {"trace_length", offsetof(ExportEvent, traceLength), H5T_STD_U32LE, H5T_NATIVE_UINT32, 4},
        {"words_offset", offsetof(ExportEvent, wordsOffset), H5T_STD_U64LE, H5T_NATIVE_UINT64, 8},
        {"words_length", offsetof(ExportEvent, wordsLength), H5T_STD_U32LE, H5T_NATIVE_UINT32, 4},
    };
    // Running offset in the packed file record: board at 0, kind at 1, timestamp at 2, v1 at 10,
    // and so on up to 38. A new field has to be added to the size sum of fileType as well as to
    // the table.
    size_t at = 0;
    for (const Field& x : fields) {
      H5Tinsert(fileType.id, x.name, at, x.file);
      H5Tinsert(memType.id, x.name, x.memOffset, x.mem);
      at += x.bytes;
    }
    H5Id events(writeArray(f, "events", fileType.id, memType.id, data.events.data(), data.events.size()), H5Dclose);
    if (!events.ok()) return failed(f, path, "/events", why);
    H5Id traces(writeArray(f, "traces", H5T_STD_U16LE, H5T_NATIVE_UINT16, data.traces.data(), data.traces.size()),
                H5Dclose);
    if (!traces.ok()) return failed(f, path, "/traces", why);
    H5Id words(writeArray(f, "words", H5T_STD_U32LE, H5T_NATIVE_UINT32, data.words.data(), data.words.size()),
               H5Dclose);
    if (!words.ok()) return failed(f, path, "/words", why);
  }
  if (H5Fclose(f) < 0) {
    unlink(path.c_str());
    *why = "closing " + path + " failed";
    return -1;
  }
  return 0;
}
