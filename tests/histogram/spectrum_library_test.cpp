// The spectrum library: spectrum files, their checks, names, and the shared,
// reference-counted mappings.
#include "tests/histogram/helpers.h"

namespace {

using SpectrumLibrary = HistogramTest;

// Reads a 32-bit word in the machine's own byte order; memcpy makes any offset allowed, aligned or
// not. There is no range check: the caller must make sure that offset + 4 lies within bytes.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t w;
  memcpy(&w, bytes.data() + offset, 4);
  return w;
}

TEST_F(SpectrumLibrary, CreatedFileIsPrivateAndMappedShared) {
  ASSERT_EQ(sasCreateSpectrum("alpha", 4096), 0);
  struct stat folder, file;
  ASSERT_EQ(stat((runtime + "/spectra").c_str(), &folder), 0);
  ASSERT_EQ(stat(spectrumFile("alpha").c_str(), &file), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may enter the
  // folder or open the file.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  std::vector<uint8_t> bytes = fileBytes("alpha");
  // The file is a header of 16 bytes and then 4 bytes for each channel: 16400 bytes here.
  ASSERT_EQ(bytes.size(), 16u + 4096 * 4);
  // The header is four words: the magic characters, the layout's number 1, the header's own size
  // and the length of the channels in bytes, 4096 * 4 = 16384.
  EXPECT_EQ(memcmp(bytes.data(), "VSPC", 4), 0);
  EXPECT_EQ(wordAt(bytes, 4), 1u);
  EXPECT_EQ(wordAt(bytes, 8), 16u);
  EXPECT_EQ(wordAt(bytes, 12), 16384u);

  uint32_t* c = sasGetSpecMem("alpha");
  ASSERT_NE(c, nullptr);
  // The length is in bytes, not channels: a caller must divide by 4 before using it as a channel
  // limit.
  EXPECT_EQ(sasGetSpecLen("alpha"), 16384u);
  // One channel near the start and the very last one, whose word begins at 16 + 4095 * 4 = 16396
  // and ends the file. The pointer therefore addresses the channels, past the header.
  c[5] = 77;
  c[4095] = 9;
  bytes = fileBytes("alpha");  // seen through the file, as another process would
  EXPECT_EQ(wordAt(bytes, 16 + 5 * 4), 77u);
  EXPECT_EQ(wordAt(bytes, 16 + 4095 * 4), 9u);
}

TEST_F(SpectrumLibrary, SameFileSharesOneMappingUntilLastRelease) {
  ASSERT_EQ(sasCreateSpectrum("beta", 8), 0);
  uint32_t* first = sasGetSpecMem("beta");
  uint32_t* second = sasGetSpecMem("beta");
  ASSERT_NE(first, nullptr);
  // Asking twice gives the same address and adds a hold, so each successful get needs its own
  // release.
  EXPECT_EQ(first, second);
  EXPECT_EQ(sasReleaseSpecMem("beta", first), 0);
  first[1] = 3;  // still held once: must stay mapped
  EXPECT_EQ(sasReleaseSpecMem("beta", second), 0);
  // The third release has no hold left to give back and must be refused with a message. The
  // pointer is only compared here, as its memory is gone.
  std::string err = stderrOf([&] { EXPECT_EQ(sasReleaseSpecMem("beta", second), -1); });
  EXPECT_NE(err.find("not mapped"), std::string::npos) << err;
  // Channel 1 is the second word after the header. Its 3 was written between the two releases and
  // has to outlive the mapping.
  EXPECT_EQ(wordAt(fileBytes("beta"), 16 + 4), 3u);
}

TEST_F(SpectrumLibrary, UnknownSpectrumIsQuietlyUnavailable) {
  // A name without a file is an ordinary answer, null and 0, with nothing printed. Files that
  // exist but are damaged do print a reason, as a later test shows.
  std::string err = stderrOf([] {
    EXPECT_EQ(sasGetSpecMem("nothing"), nullptr);
    EXPECT_EQ(sasGetSpecLen("nothing"), 0u);
  });
  EXPECT_EQ(err, "");
}

TEST_F(SpectrumLibrary, CreateDeleteAndRecreate) {
  ASSERT_EQ(sasCreateSpectrum("gamma", 4), 0);
  std::string err = stderrOf([] { EXPECT_EQ(sasCreateSpectrum("gamma", 4), -1); });
  EXPECT_NE(err.find("already exists"), std::string::npos) << err;

  // Held across the deletion on purpose: removing a file's name does not take away memory that is
  // still mapped from it.
  uint32_t* old = sasGetSpecMem("gamma");
  ASSERT_NE(old, nullptr);
  old[0] = 5;
  EXPECT_EQ(sasDeleteSpectrum("gamma"), 0);
  err = stderrOf([] { EXPECT_EQ(sasDeleteSpectrum("gamma"), -1); });
  EXPECT_NE(err.find("no spectrum named gamma"), std::string::npos) << err;
  // The old mapping is still held at this point, yet the name must no longer lead to it. A lookup
  // by name alone among the mappings would wrongly return old.
  EXPECT_EQ(sasGetSpecMem("gamma"), nullptr);

  // A new file under the old name is a new spectrum; the old mapping lives on.
  ASSERT_EQ(sasCreateSpectrum("gamma", 10), 0);
  uint32_t* fresh = sasGetSpecMem("gamma");
  ASSERT_NE(fresh, nullptr);
  // Two mappings now go by the name gamma. They must be kept apart by file, or the 4-channel
  // memory would be handed out as one of 10 channels.
  EXPECT_NE(fresh, old);
  EXPECT_EQ(sasGetSpecLen("gamma"), 40u);
  EXPECT_EQ(fresh[0], 0u);
  EXPECT_EQ(old[0], 5u);
  // The name is the same for both calls, so the pointer decides which of the two mappings gives up
  // its hold.
  EXPECT_EQ(sasReleaseSpecMem("gamma", old), 0);
  EXPECT_EQ(sasReleaseSpecMem("gamma", fresh), 0);

  // The limit itself is still allowed; one channel more is refused.
  EXPECT_EQ(sasCreateSpectrum("huge", SPECTRUM_CHANNELS_MAX + 1), -1);
  EXPECT_EQ(sasCreateSpectrum("largest", SPECTRUM_CHANNELS_MAX), 0);
}

TEST_F(SpectrumLibrary, NamesNeverLeaveTheSpectraFolder) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Accepted are 1 to 31 characters, here letters, digits, dot, dash and underscore, with no dot
  // in front. That rules out the two folder names . and .., while a slash, a blank, a control
  // character or a byte beyond ASCII is refused anywhere in a name.
  const Case cases[] = {
      {"a", true},
      {"Stat", true},
      {"sp-1_x.y", true},
      {"abcdefghijklmnopqrstuvwxyz01234", true},  // 31 characters
      {"abcdefghijklmnopqrstuvwxyz012345", false},  // 32
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"../escape", false},
      {"/etc", false},
      {"with blank", false},
      {"tab\there", false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sasValidName(c.name), c.valid);
    // Creation must agree with sasValidName for each name, so the check is shown to be used and
    // not merely offered.
    std::string err = stderrOf([&] { EXPECT_EQ(sasCreateSpectrum(c.name, 2), c.valid ? 0 : -1); });
    if (!c.valid) {
      EXPECT_NE(err.find("invalid spectrum name"), std::string::npos) << err;
      // Getting and deleting must refuse the name as well, since either would otherwise build a
      // path from it.
      EXPECT_EQ(sasGetSpecMem(c.name), nullptr);
      EXPECT_EQ(sasDeleteSpectrum(c.name), -1);
    }
  }
  // Nothing was made outside the spectra folder, and inside it only the valid names.
  std::vector<std::string> inRoot, inSpectra;
  // Had ../escape been used as a path from the spectra folder, it would appear beside spectra in
  // the runtime folder; a file one level higher would show next to rt.
  for (auto& e : std::filesystem::directory_iterator(root)) inRoot.push_back(e.path().filename());
  for (auto& e : std::filesystem::directory_iterator(runtime)) inSpectra.push_back(e.path().filename());
  EXPECT_EQ(inRoot, std::vector<std::string>{"rt"});
  EXPECT_EQ(inSpectra, std::vector<std::string>{"spectra"});
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(runtime + "/spectra")) {
    files++;
    EXPECT_TRUE(sasValidName(e.path().filename().c_str())) << e.path();
  }
  // One file for each case marked true above; a further valid name in the table needs this number
  // raised.
  EXPECT_EQ(files, 4u);
}

TEST_F(SpectrumLibrary, DamagedFilesAreRefusedBeforeMapping) {
  ASSERT_EQ(sasCreateSpectrum("probe", 1), 0);  // makes the folder
  struct Case {
    const char* what;
    uint32_t magic, version, headerBytes, lengthBytes;
    // Chosen apart from lengthBytes, so that a header can promise more or less than the file
    // holds.
    size_t fileBytes;  // total size written
    const char* reason;
  };
  // The characters VSPC read as one little-endian word: 0x56 is V and comes first in the file.
  const uint32_t M = 0x43505356;
  // Each row is wrong in one respect, so the reason printed shows which check caught it. A length
  // of 16 needs a file of 32 bytes, so 24 and 36 are both refused. 0xFFFFFFFC + 16 would be 12 in
  // 32 bits, which is why the length has to be held against the limit before any size is worked
  // out from it.
  const Case cases[] = {
      {"bad magic", 0x12345678, 1, 16, 16, 32, "bad magic number"},
      {"version 2", M, 2, 16, 16, 32, "unknown version"},
      {"header size 32", M, 1, 32, 16, 48, "bad header size"},
      {"channels cut short", M, 1, 16, 16, 24, "file size does not match"},
      {"longer than its header says", M, 1, 16, 16, 36, "file size does not match"},
      {"length above the limit", M, 1, 16, 0x4000004, 16, "length above the limit"},
      {"length wraps the size", M, 1, 16, 0xFFFFFFFC, 16, "length above the limit"},
      {"header cut short", M, 1, 16, 16, 8, "truncated header"},
      {"empty file", M, 1, 16, 16, 0, "truncated header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has room for at least the 16 header bytes, so the copy below stays inside it even for files
    // of 0 or 8 bytes. Only the first fileBytes of it are written.
    std::vector<uint8_t> bytes(std::max<size_t>(c.fileBytes, 16), 0);
    uint32_t header[4] = {c.magic, c.version, c.headerBytes, c.lengthBytes};
    memcpy(bytes.data(), header, 16);
    writeFile(spectrumFile("bad"), bytes.data(), c.fileBytes);
    std::string err = stderrOf([] {
      EXPECT_EQ(sasGetSpecMem("bad"), nullptr);
      EXPECT_EQ(sasGetSpecLen("bad"), 0u);
    });
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
  // A size that is not a whole number of channels is kept as it is.
  std::vector<uint8_t> odd(16 + 4100, 0);
  uint32_t header[4] = {M, 1, 16, 4097};
  memcpy(odd.data(), header, 16);
  writeFile(spectrumFile("odd"), odd.data(), odd.size());
  EXPECT_NE(sasGetSpecMem("odd"), nullptr);
  EXPECT_EQ(sasGetSpecLen("odd"), 4097u);

  // Links and other kinds of file are not followed.
  ASSERT_EQ(symlink(spectrumFile("probe").c_str(), spectrumFile("link").c_str()), 0);
  ASSERT_EQ(mkdir(spectrumFile("folder").c_str(), 0700), 0);
  for (const char* name : {"link", "folder"}) {
    std::string err = stderrOf([&] { EXPECT_EQ(sasGetSpecMem(name), nullptr); });
    EXPECT_NE(err, "") << name;
  }
}

TEST_F(SpectrumLibrary, SpectraFolderMustBePrivate) {
  ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0700), 0);
  // The target is a private folder of mode 0700, so here too the link alone must cause the
  // refusal.
  ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (runtime + "/spectra").c_str()), 0);
  std::string err = stderrOf([] { EXPECT_EQ(sasCreateSpectrum("x", 1), -1); });
  EXPECT_NE(err.find("not a private folder"), std::string::npos) << err;
  ASSERT_EQ(unlink((runtime + "/spectra").c_str()), 0);
  ASSERT_EQ(mkdir((runtime + "/spectra").c_str(), 0770), 0);
  // The mode given to mkdir is cut down by the process's umask, which may take away the group's
  // write bit; chmod sets it regardless.
  ASSERT_EQ(chmod((runtime + "/spectra").c_str(), 0770), 0);  // writable by the group
  err = stderrOf([] { EXPECT_EQ(sasCreateSpectrum("x", 1), -1); });
  EXPECT_NE(err.find("not a private folder"), std::string::npos) << err;
  // The refusal has to come before anything is created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(root + "/elsewhere"));
}

}  // namespace
