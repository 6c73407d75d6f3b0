// The read-only views of dacq-web against files a hostile or broken peer could
// leave in the runtime folder: spectrum files that must be refused, a NetVar
// entry that points outside the data, and a message log that grows, ends in
// half a line, or is replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "tests/support/dacq_process.h"
#include "tools/web/web.h"

namespace {

std::string spectraPath(const std::string& name) { return std::string(sasSpectraDir()) + "/" + name; }

// A spectrum file written by hand: header fields and channels as given.
void writeSpectrum(const std::string& name, uint32_t magic, uint32_t lengthBytes, const std::vector<uint32_t>& cells,
                   mode_t mode = 0600) {
  std::string bytes(16 + cells.size() * 4, '\0');
  uint32_t header[4] = {magic, SPECTRUM_VERSION, SPECTRUM_HEADER_BYTES, lengthBytes};
  memcpy(bytes.data(), header, 16);
  memcpy(bytes.data() + 16, cells.data(), cells.size() * 4);
  unlink(spectraPath(name).c_str());
  ASSERT_TRUE(dacqtest::writeFile(spectraPath(name), bytes, mode));
}

TEST(WebView, SpectrumFilesAreCheckedBeforeTheyAreRead) {
  ASSERT_EQ(sasCreateSpectrum("good", 8), 0);
  uint32_t* cells = sasGetSpecMem("good");
  ASSERT_NE(cells, nullptr);
  for (uint32_t i = 0; i < 8; i++) cells[i] = i + 1;  // 36 in all

  writeSpectrum("magic", 0x12345678, 16, {1, 2, 3, 4});
  writeSpectrum("short", SPECTRUM_MAGIC, 64, {1, 2, 3, 4});
  writeSpectrum("open", SPECTRUM_MAGIC, 16, {1, 2, 3, 4}, 0644);
  unlink(spectraPath("link").c_str());
  ASSERT_EQ(symlink(spectraPath("good").c_str(), spectraPath("link").c_str()), 0);

  struct Case {
    const char* name;
    int32_t result;
    const char* why;
  } cases[] = {
      {"magic", -1, "not a spectrum file"},
      {"short", -1, "size that does not match"},
      {"open", -1, "open to others"},
      {"link", -1, "cannot open spectrum link"},
      {"absent", 1, ""},
  };
  for (const Case& c : cases) {
    SpectrumWindow w;
    std::string why;
    EXPECT_EQ(webReadSpectrum(c.name, 0, 0, 1, &w, &why), c.result) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }

  // The good one reads whole, windowed and rebinned; the listing skips the others.
  SpectrumWindow w;
  std::string why;
  ASSERT_EQ(webReadSpectrum("good", 1, 7, 4, &w, &why), 0) << why;
  EXPECT_EQ(w.total, 36u);
  EXPECT_EQ(w.bins, (std::vector<uint64_t>{2 + 3 + 4 + 5, 6 + 7}));
  EXPECT_EQ(webReadSpectrum("good", 0, 9, 1, &w, &why), 2);
  EXPECT_EQ(webReadSpectrum("good", 5, 5, 1, &w, &why), 2);
  std::vector<SpectrumSummary> list;
  ASSERT_EQ(webListSpectra(&list, &why), 1) << why;
  EXPECT_EQ(list[0].name, "good");
  EXPECT_EQ(list[0].channels, 8u);
  EXPECT_EQ(list[0].total, 36u);
  sasReleaseSpecMem("good", cells);
}

TEST(WebView, ANetVarEntryPointingOutsideTheDataIsNotRead) {
  ASSERT_EQ(netVarOpenStore(), 0);
  assignNetInt("WebViewProbe", 0, 1, 1234);
  int32_t elements = 0;
  ASSERT_EQ(webNetVarFind("WebViewProbe", &elements), NETVAR_INT);
  EXPECT_EQ(webNetInt("WebViewProbe"), 1234);
  EXPECT_EQ(webNetInt("WebViewProbe", 1), 0) << "an integer has one element";

  // Move the entry's offset past the data in use, as a broken writer could.
  std::string path = std::string(runtimeDir()) + "/netvars";
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t count = 0;
  ASSERT_EQ(pread(fd, &count, 4, 28), 4);
  int32_t entry = -1;
  for (uint32_t i = 0; i < count && entry < 0; i++) {
    char name[32] = {};
    ASSERT_EQ(pread(fd, name, 32, 64 + off_t(i) * 48), 32);
    if (strcmp(name, "WebViewProbe") == 0) entry = int32_t(i);
  }
  ASSERT_GE(entry, 0);
  uint32_t offset = 0, far = 0x7ffffff8;
  ASSERT_EQ(pread(fd, &offset, 4, 64 + off_t(entry) * 48 + 40), 4);
  ASSERT_EQ(pwrite(fd, &far, 4, 64 + off_t(entry) * 48 + 40), 4);
  EXPECT_EQ(webNetVarFind("WebViewProbe", &elements), 0);
  EXPECT_EQ(webNetInt("WebViewProbe"), 0);
  ASSERT_EQ(pwrite(fd, &offset, 4, 64 + off_t(entry) * 48 + 40), 4);  // put it back for the others
  close(fd);
  EXPECT_EQ(webNetInt("WebViewProbe"), 1234);
}

TEST(WebView, TheLogIsReadByLineNumberAsItGrowsAndWhenReplaced) {
  std::string path = std::string(runtimeDir()) + "/messages.log";
  auto read = [&](int64_t after, int32_t limit, int64_t* first, int64_t* last) {
    std::vector<std::string> lines;
    std::string why;
    EXPECT_GE(webReadLog(after, limit, &lines, first, last, &why), 0) << why;
    return lines;
  };
  int64_t first = 0, last = 0;
  unlink(path.c_str());
  EXPECT_TRUE(read(-1, 10, &first, &last).empty()) << "no log yet: no lines";
  ASSERT_TRUE(dacqtest::writeFile(path, "one\ntwo\nthree\nhalf"));
  EXPECT_EQ(read(0, 10, &first, &last), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 3) << "a line not yet ended is not a line";
  EXPECT_EQ(read(-1, 2, &first, &last), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(first, 2);
  EXPECT_TRUE(read(3, 10, &first, &last).empty());

  // It grows: the half line ends and more follow.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, " done\nfive\n", 11), 11);
  close(fd);
  EXPECT_EQ(read(3, 10, &first, &last), (std::vector<std::string>{"half done", "five"}));
  EXPECT_EQ(first, 4);
  EXPECT_EQ(last, 5);

  // A new file under the same name, longer than the old one, is counted afresh.
  std::string fresh = path + ".new";
  std::string longer = "a line of the new file that is longer than the whole old file";
  ASSERT_TRUE(dacqtest::writeFile(fresh, "alpha\n" + longer + "\n"));
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  EXPECT_EQ(read(0, 10, &first, &last), (std::vector<std::string>{"alpha", longer}));
  EXPECT_EQ(last, 2);
}

}  // namespace
