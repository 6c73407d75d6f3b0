// Shared set-up of the histogramming tests: a fresh runtime folder per test,
// the live cells the histogramming reads, spectra made and defined in one
// step, events written into a board's event buffer, and an independent look
// at a spectrum file's bytes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "histogram/histogram.h"
#include "monitor/monitor.h"
#include "platform/platform.h"

// The cells that DACQ_Trace and DACQ_HistEnable are bound to in the tests.
inline NetInt testTrace{0};
inline NetInt testHistEnable{1};

// The runtime folder of the test process (the runtime folder is fixed at its
// first use), removed when the process ends.
class RuntimeFolder : public ::testing::Environment {
 public:
  static std::string& root() {
    static std::string path = [] {
      char pattern[] = "/tmp/dacq-hist-XXXXXX";
      std::string made = mkdtemp(pattern) ? pattern : "";
      setenv("VUVIVI_RUNTIME_DIR", (made + "/rt").c_str(), 1);
      return made;
    }();
    return path;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root().empty()) std::filesystem::remove_all(root(), ignored);
  }
};
inline ::testing::Environment* const runtimeFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

// Each test: an empty runtime folder, an empty spectra table, tracing off and
// histogramming on.
class HistogramTest : public ::testing::Test {
 protected:
  std::string root, runtime;

  void SetUp() override {
    root = RuntimeFolder::root();
    ASSERT_FALSE(root.empty());
    runtime = root + "/rt";
    clearFolders();
    ASSERT_NE(runtimeDir(), nullptr);
    ASSERT_EQ(std::string(runtimeDir()), runtime);
    traceVar = &testTrace;
    histEnableVar = &testHistEnable;
    testTrace = 0;
    testHistEnable = 1;
    spectraInit();
  }
  void TearDown() override {
    spectraReleaseAll();
    spectraInit();
    clearFolders();
  }
  // Everything under the test root except the runtime folder itself.
  void clearFolders() const {
    std::error_code ignored;
    mkdir(runtime.c_str(), 0700);
    for (auto& e : std::filesystem::directory_iterator(root, ignored))
      if (e.path() != runtime) std::filesystem::remove_all(e.path(), ignored);
    for (auto& e : std::filesystem::directory_iterator(runtime, ignored))
      std::filesystem::remove_all(e.path(), ignored);
  }

  std::string spectrumFile(const std::string& name) const { return runtime + "/spectra/" + name; }

  // Makes the spectrum file and defines it with "name group item offset shift".
  void defineNew(const std::string& name, uint32_t channels, int group, int item, int offset = 0,
                 int shift = 0) {
    ASSERT_EQ(sasCreateSpectrum(name.c_str(), channels), 0) << name;
    std::string text = name + " " + std::to_string(group) + " " + std::to_string(item) + " " +
                       std::to_string(offset) + " " + std::to_string(shift);
    spectrumDefine(text.c_str());
    ASSERT_NE(entry(group, item).channels.load(), nullptr) << text;
  }

  static SpectrumEntry& entry(int group, int item) { return spectraTable[group * SPECTRA_ITEMS + item]; }

  // The channels of the spectrum at (group, item) as the table sees them.
  static std::vector<uint32_t> channelsAt(int group, int item) {
    SpectrumEntry& e = entry(group, item);
    uint32_t* c = e.channels.load();
    return c ? std::vector<uint32_t>(c, c + e.length) : std::vector<uint32_t>{};
  }

  // The bytes of a spectrum file, read with plain file reads.
  std::vector<uint8_t> fileBytes(const std::string& name) const {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(spectrumFile(name).c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
  }

  void writeFile(const std::string& path, const void* data, size_t size) const {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(data, 1, size, f), size);
    fclose(f);
    chmod(path.c_str(), 0600);
  }
};

// Sets board b's event to these format-3 items (low half of each word first),
// padded to whole words with padding.
inline void setItems(int32_t b, const std::vector<uint16_t>& items, uint16_t padding = 0) {
  std::vector<uint16_t> all = items;
  if (all.size() % 2) all.push_back(padding);
  for (size_t w = 0; w < all.size() / 2; w++)
    eventBuffer[b][w] = uint32_t(all[2 * w]) | uint32_t(all[2 * w + 1]) << 16;
  eventLength[b] = int32_t(all.size() / 2);
}

inline void setWords(int32_t b, const std::vector<uint32_t>& words) {
  for (size_t w = 0; w < words.size(); w++) eventBuffer[b][w] = words[w];
  eventLength[b] = int32_t(words.size());
}

// Text printed on standard output while f runs.
template <typename F>
std::string stdoutOf(F f) {
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}
template <typename F>
std::string stderrOf(F f) {
  fflush(stderr);
  ::testing::internal::CaptureStderr();
  f();
  fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}
