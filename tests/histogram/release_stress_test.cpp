// Defining, replacing, releasing and clearing spectra in a loop while four
// boards' threads histogram without pause: no crash, and no spectrum that has
// left the table is ever written again (its file stays exactly as it was when
// it left). Under TSan this also shows the hand-over free of races.
#include <map>
#include <thread>

#include "tests/histogram/helpers.h"

namespace {

using ReleaseStress = HistogramTest;

// Addresses the events of every board reach; entry 0 is the pattern spectrum.
struct Address {
  int group, item;
  uint32_t channels;
};
const Address addresses[] = {{0, 0, 2048}, {20, 0, 64}, {20, 2, 64}, {276, 0, 64}, {4, 0, 64}, {260, 0, 64}};

void fillEvent(int32_t b) {
  if (b <= 2) {  // format 3: parameter, group of three, a trace of four samples
    setItems(b, {0x0014, uint16_t(b), 0x4314, 1, 2, 3, 0x8004, 0x0114, 9, 8, 7, 6});
  } else {  // format 4: time stamp, an ADC value, a sample header with four samples
    setWords(b, {0x81700001, 0x00000002, 0xC0230005, 0, 0x40230004, 0, 0x00010002, 0x00030004});
  }
}

TEST_F(ReleaseStress, StorageThatLeftTheTableIsNeverWrittenAgain) {
  groupBase = 1;
  greatWordOrder = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> walks{0};
  std::vector<std::thread> boards;
  for (int32_t b = 1; b <= 4; b++) {
    fillEvent(b);
    boards.emplace_back([b, &stop, &walks] {
      statsRow = b;
      while (!stop.load(std::memory_order_relaxed)) {
        if (b <= 2)
          histogramFormat3(b);
        else
          histogramFormat4(b);
        walks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::map<int, std::string> holder;             // address index -> name mapped there
  std::map<std::string, std::vector<uint8_t>> left;  // name -> file when it left the table
  int made = 0;
  auto fresh = [&](int a) {
    std::string name = "n" + std::to_string(made++);
    EXPECT_EQ(sasCreateSpectrum(name.c_str(), addresses[a].channels), 0);
    return name;
  };
  auto definition = [&](int a, const std::string& name) {
    return name + " " + std::to_string(addresses[a].group) + " " + std::to_string(addresses[a].item);
  };
  // Records that the spectrum at a leaves the table; drop: it was not
  // released, so give back the hold that the table had.
  auto leaves = [&](int a, uint32_t* dropped) {
    auto it = holder.find(a);
    if (it == holder.end()) return;
    left[it->second] = fileBytes(it->second);
    if (dropped != nullptr) sasReleaseSpecMem(it->second.c_str(), dropped);
    holder.erase(it);
  };
  auto channelsOf = [](int a) { return entry(addresses[a].group, addresses[a].item).channels.load(); };
  const int count = int(std::size(addresses));

  std::string defs = root + "/defs.txt";
  for (int i = 0; i < 150; i++) {
    int a = i % count;
    switch (i % 6) {
      case 0:
      case 3: {  // define anew, replacing whatever is there
        uint32_t* old = channelsOf(a);
        std::string name = fresh(a);
        spectrumDefine(definition(a, name).c_str());
        leaves(a, old);
        holder[a] = name;
        break;
      }
      case 1: {  // a definition file for every address
        std::vector<uint32_t*> old;
        std::string text;
        std::vector<std::string> names;
        for (int k = 0; k < count; k++) {
          old.push_back(channelsOf(k));
          names.push_back(fresh(k));
          text += definition(k, names[k]) + "\n";
        }
        writeFile(defs, text.data(), text.size());
        spectraReadFile(defs.c_str());
        for (int k = 0; k < count; k++) {
          leaves(k, old[k]);
          holder[k] = names[k];
        }
        break;
      }
      case 2:  // release one by name
        if (holder.count(a)) {
          std::string name = holder[a];
          spectrumRelease(name.c_str());
          leaves(a, nullptr);
        }
        break;
      case 4: {  // a spectrum that cannot be had empties the address
        uint32_t* old = channelsOf(a);
        spectrumDefine(definition(a, "absent").c_str());
        leaves(a, old);
        break;
      }
      case 5:
        if (i % 12 == 5) {
          spectraReleaseAll();
          for (int k = 0; k < count; k++) leaves(k, nullptr);
        } else {
          std::vector<uint32_t*> old;
          for (int k = 0; k < count; k++) old.push_back(channelsOf(k));
          spectraInit();
          for (int k = 0; k < count; k++) leaves(k, old[k]);
        }
        break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  stop = true;
  for (auto& t : boards) t.join();

  EXPECT_GT(walks.load(), 1000u);
  uint64_t counted = 0;
  for (const auto& [name, bytes] : left) {
    EXPECT_EQ(fileBytes(name), bytes) << name << " changed after it left the table";
    for (size_t n = 16; n + 4 <= bytes.size(); n += 4) {
      uint32_t v;
      memcpy(&v, &bytes[n], 4);
      counted += v;
    }
  }
  EXPECT_GT(left.size(), 100u);
  EXPECT_GT(counted, 0u) << "the boards never counted into the spectra";
}

// A walk that is running when a spectrum leaves the table may still hold its
// old pointer: each operation that takes a spectrum away must wait for it.
// The walk of board 5 is held "running" by hand, so the wait shows.
TEST_F(ReleaseStress, OperationsWaitForTheRunningWalk) {
  struct Case {
    const char* what;
    void (*operation)();
    bool released;  // storage given back to the library afterwards
  };
  const Case cases[] = {
      {"release by name", [] { spectrumRelease("held"); }, true},
      {"release all", [] { spectraReleaseAll(); }, true},
      {"definition at the same address", [] { spectrumDefine("other 20 0"); }, false},
      {"definition of a spectrum that cannot be had", [] { spectrumDefine("absent 20 0"); }, false},
      {"clearing the table", [] { spectraInit(); }, false},
  };
  ASSERT_EQ(sasCreateSpectrum("held", 16), 0);
  ASSERT_EQ(sasCreateSpectrum("other", 16), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spectraReleaseAll();
    spectraInit();
    spectrumDefine("held 20 0");
    uint32_t* storage = entry(20, 0).channels.load();
    ASSERT_NE(storage, nullptr);
    uint32_t* extra = sasGetSpecMem("held");  // keeps the storage mapped for the check below

    walkSequence[5].value.fetch_add(1);  // board 5 is inside a walk
    std::atomic<bool> done{false};
    std::thread main([&] {
      c.operation();
      done = true;
    });
    // The operation takes the old pointer out of the table first, then waits
    // for the walk; the 50 ms after it give an operation that does not wait
    // the time to return.
    for (int k = 0; k < 1000 && entry(20, 0).channels.load() == storage; k++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(entry(20, 0).channels.load(), storage) << "old pointer still in the table";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "returned while a walk could still write";
    walkSequence[5].value.fetch_add(1);  // the walk ends
    main.join();
    EXPECT_TRUE(done.load());

    // Released exactly when the operation releases: our extra hold is then the last.
    EXPECT_EQ(sasReleaseSpecMem("held", extra), 0);
    std::string err = stderrOf([&] { sasReleaseSpecMem("held", storage); });
    EXPECT_EQ(err.empty(), !c.released) << err;
  }
}

}  // namespace
