// dacq-spectra as a program: its commands on spectra that this process counts
// into at the same time, and its answers to bad arguments.
#include <sys/wait.h>

#include <cmath>

#include <fstream>
#include <sstream>

#include "tests/histogram/helpers.h"

namespace {

// Result of one run. status is the exit code, or -1 when the pipe could not be opened or the shell
// did not exit normally, so a test that expects 0, 1 or 2 fails in either case.
struct ToolRun {
  int status;
  std::string out, err;
};

// Both sides work on the same spectrum files: this process through the library calls, the tool as
// a child process pointed at the same runtime folder. What one side writes to a mapped spectrum,
// the other can read without any further step.
class SpectraTool : public HistogramTest {
 protected:
  // Runs dacq-spectra with args (words separated by blanks, no quoting) in
  // this test's runtime folder, with a time limit.
  ToolRun tool(const std::string& args) const {
    // popen hands back only standard output, so standard error goes through a file, which the
    // shell truncates at each run.
    std::string errFile = root + "/stderr.txt";
    // The cd makes relative names such as out.svg land in root. args reaches the shell as it
    // stands, so a case may put its own quotes around a word with blanks, as the --definition case
    // does. On a hang, timeout ends the tool and exits with 124, which no test expects.
    std::string command = "cd '" + root + "' && VUVIVI_RUNTIME_DIR='" + runtime +
                          "' timeout 20 " DACQ_BIN_DIR "/dacq-spectra " + args + " 2>'" + errFile +
                          "'";
    ToolRun r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return {-1, "", "popen failed"};
    char buf[4096];
    // Reads to the end of the pipe before pclose, so the tool can't block on a full pipe.
    // Appending by length also keeps zero bytes.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int raw = pclose(p);
    // pclose returns a wait status, not an exit code, so it has to be unpacked before it is
    // compared.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Read only after pclose: by then the shell has ended and the error text is complete.
    std::ifstream e(errFile);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    return r;
  }
  // Returns the file's bytes unchanged, for SVG text and PNG data alike. A file that can't be
  // opened gives an empty string, so the searches that follow fail rather than the read itself.
  std::string slurp(const std::string& path) const {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(SpectraTool, CountsAreSeenLiveAndZeroedForEverybody) {
  ASSERT_EQ(tool("create sp 8").status, 0);
  ASSERT_EQ(tool("create other 3").status, 0);
  // Puts spectrum sp at group 20, item 0. The check on the channel pointer makes sure it is mapped
  // here before anything is counted.
  spectrumDefine("sp 20 0");
  ASSERT_NE(entry(20, 0).channels.load(), nullptr);
  // 0x0014 addresses group 20, item 0, and the item after it is the value: one count in channel 2
  // and three in channel 5, 4 in total.
  setItems(1, {0x0014, 2, 0x0014, 5, 0x0014, 5, 0x0014, 5});
  histogramFormat3(1);

  ToolRun list = tool("list");
  EXPECT_EQ(list.status, 0) << list.err;
  std::istringstream lines(list.out);
  std::string header, name;
  // The heading line is taken off first, since its words would end the typed extraction below at
  // once.
  std::getline(lines, header);
  std::vector<std::tuple<std::string, int, int>> rows;
  for (int channels, total; lines >> name >> channels >> total;) rows.emplace_back(name, channels, total);
  // other comes before sp although it was created later, so the list is expected in name order.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, int, int>>{{"other", 3, 0}, {"sp", 8, 4}}));

  ToolRun dump = tool("dump sp");
  EXPECT_EQ(dump.status, 0);
  // Channels without counts are printed too: one line for each of the 8 channels, after the
  // heading.
  EXPECT_EQ(dump.out, "channel,count\n0,0\n1,0\n2,1\n3,0\n4,0\n5,3\n6,0\n7,0\n");

  ToolRun show = tool("show sp");
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("spectrum sp: 8 channels, 4 counts"), std::string::npos) << show.out;
  // The positions of the two lines are kept so that their order can be compared: channel 5 with 3
  // counts must be printed before channel 2 with 1.
  size_t five = show.out.find("channel        5:          3");
  size_t two = show.out.find("channel        2:          1");
  EXPECT_NE(five, std::string::npos) << show.out;
  EXPECT_NE(two, std::string::npos) << show.out;
  EXPECT_LT(five, two) << "highest peak first";

  EXPECT_EQ(tool("zero sp").status, 0);
  EXPECT_EQ(channelsAt(20, 0), std::vector<uint32_t>(8, 0));  // our mapping sees it at once
  EXPECT_NE(tool("show sp").out.find("all channels are 0"), std::string::npos);
  // Buffer 1 still holds the same event, so a second walk must bring back exactly the first dump.
  // Any other numbers would mean that zeroing left counts behind or cut the walk off from the
  // file.
  histogramFormat3(1);  // and counting goes on
  EXPECT_EQ(tool("dump sp").out, "channel,count\n0,0\n1,0\n2,1\n3,0\n4,0\n5,3\n6,0\n7,0\n");

  EXPECT_EQ(tool("delete other").status, 0);
  ToolRun gone = tool("show other");
  // Status 1 stands for a well-formed command that can't be carried out; badly formed ones give 2.
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("no spectrum named other"), std::string::npos) << gone.err;
}

TEST_F(SpectraTool, PeaksPrintsTheFittedPeakInChannelsAndKeV) {
  ASSERT_EQ(tool("create sp 256").status, 0);
  // The peak is written straight into the shared mapping, without an event walk, and the tool
  // reads it from there.
  uint32_t* c = sasGetSpecMem("sp");
  ASSERT_NE(c, nullptr);
  // A Gaussian of 10000 counts at channel 100.5 with sigma 3, on 20 counts a channel.
  for (int n = 0; n < 256; n++) {
    // Channel n covers n to n + 1, so its content is the Gaussian's integral between those edges,
    // not its height at one point. Channel 100 runs from z -1/6 to 1/6, which holds 0.1324 of the
    // area: 1324 counts, and 1344 with the background.
    double z0 = (n - 100.5) / 3, z1 = (n + 1 - 100.5) / 3;
    c[n] = 20 + uint32_t(std::lround(10000 * 0.5 * (std::erf(z1 / std::sqrt(2.0)) - std::erf(z0 / std::sqrt(2.0)))));
  }
  // At 2 keV a channel the centroid 100.5 becomes 201.0 keV. This output is kept in r and examined
  // further down, after the plot checks.
  ToolRun r = tool("peaks sp --calibrate 2");
  ASSERT_EQ(r.status, 0) << r.err;
  // The plot marks and labels it.
  std::string file = root + "/peaks.svg";
  ToolRun plot = tool("plot sp " + file + " --peaks --calibrate 2");
  ASSERT_EQ(plot.status, 0) << plot.err;
  std::string svg = slurp(file);
  EXPECT_NE(svg.find(">201.0 keV<"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">1 peak found<"), std::string::npos);
  EXPECT_NE(svg.find("stroke=\"#d62728\" stroke-width=\"1\" stroke-dasharray"), std::string::npos);
  EXPECT_NE(svg.find(">channel (2 keV each)<"), std::string::npos);
  // The label stands above the peak's highest bar, also when that bar is not
  // the centroid's (here the next channel but one).
  c[102] += 500;
  // Channel 102 held about 1082 counts and now has about 1582, more than the 1344 of channel 100,
  // so the highest bar is no longer under the centroid.
  ASSERT_EQ(tool("plot sp " + file + " --peaks --calibrate 2").status, 0);
  svg = slurp(file);
  // (std::regex recurses per character: too deep for a whole plot.)
  size_t label = svg.find(" keV</text>");
  ASSERT_NE(label, std::string::npos) << svg;
  // The search found the end of the label's text, so this steps back to the opening of its
  // element, where the position is written.
  label = svg.rfind("<text ", label);
  // The pattern is 4 characters long, so the number starts right behind its opening quote, and
  // stod stops at the closing one.
  const double labelY = std::stod(svg.substr(svg.find(" y=\"", label) + 4));
  size_t d = svg.find("<path d=\"");
  ASSERT_NE(d, std::string::npos) << svg;
  // y grows downwards in SVG, so the highest point of the outline is the smallest y; the start
  // value lies far below any plot.
  double top = 1e9;
  // Points are written as x,y, so the number after each comma is a y. The opening of the path
  // element is 9 characters long, and the search from d + 9 therefore finds the quote that closes
  // the path data.
  for (size_t k = svg.find(',', d); k < svg.find('"', d + 9); k = svg.find(',', k + 1))
    top = std::min(top, std::stod(svg.substr(k + 1)));
  EXPECT_LT(labelY, top) << "the label overlaps the peak\n" << svg;
  c[102] -= 500;
  // r still comes from the run before channel 102 was raised, so the fit is judged on the
  // undisturbed Gaussian. With sigma 3 the width at half height is 2.3548 * 3 = 7.06 channels.
  EXPECT_NE(r.out.find("1 peak found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 100.50 +- "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 7.06 +- "), std::string::npos) << "FWHM 2.3548 sigma\n" << r.out;
  EXPECT_NE(r.out.find(" 201.00 +- "), std::string::npos) << "centroid in keV\n" << r.out;
  // A flat spectrum of 20 counts a channel has no peak to fit. That is a valid answer, so the
  // status stays 0.
  for (int n = 0; n < 256; n++) c[n] = 20;
  r = tool("peaks sp");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0 peaks found"), std::string::npos) << r.out;
  // A calibration that is negative or not a number is a bad argument (2), while an unknown
  // spectrum is a failed command (1).
  EXPECT_EQ(tool("peaks sp --calibrate -1").status, 2);
  EXPECT_EQ(tool("peaks sp --calibrate x").status, 2);
  EXPECT_EQ(tool("peaks nosuch").status, 1);
  sasReleaseSpecMem("sp", c);
}

TEST_F(SpectraTool, PlotDrawsCountsToScale) {
  ASSERT_EQ(tool("create sp 8").status, 0);
  uint32_t* c = sasGetSpecMem("sp");
  ASSERT_NE(c, nullptr);
  // The plot area runs from x 80 to 880 and from y 440 (no counts) up to y 40;
  // spectra leave headroom: the top is 1.3 times the highest bar (linear), or
  // the decade above 0.3 decades over it (log). Traces span their samples.
  struct Case {
    const char* what;
    uint32_t counts[8];
    const char* options;
    // Texts that must occur in the SVG. The angle brackets around the words tie a match to a whole
    // text element, not to part of a longer one.
    std::vector<std::string> parts;
  };
  // Linear case: the highest bar is 10, so the axis ends at 13, and 5 counts lie at 440 - 400 * 5
  // / 13 = 286.154. Eight channels share 800 units of width, so channel 2 runs from 280 to 380.
  // The logarithmic values fit log10(1 + counts) on three decades: 9 gives 440 - 400 / 3 =
  // 306.667. Without --range, channels 2 and 5 are the outermost filled ones, and the plot takes
  // one more on each side.
  const Case cases[] = {
      {"linear", {0, 0, 5, 0, 0, 10, 0, 0}, "--range 0:7",
       {"L280,286.154 L380,286.154", "L580,132.308 L680,132.308", ">counts<", ">total 15 counts<"}},
      {"logarithmic", {0, 0, 9, 0, 0, 99, 0, 0}, "--log --range 0:7",
       {"L280,306.667 L380,306.667", "L580,173.333 L680,173.333", ">counts (log scale)<", ">100<"}},
      {"a range of channels", {0, 0, 5, 0, 0, 10, 0, 0}, "--range 2:5",
       {"L80,286.154 L280,286.154", "L680,132.308 L880,132.308", ">2<", ">5<", ">channels 2 to 5 of 8<"}},
      {"the range follows the data", {0, 0, 5, 0, 0, 10, 0, 0}, "",
       {"L213.333,286.154 L346.667,286.154", ">channels 1 to 6 of 8<", ">snapshot 20"}},
      {"a trace: a line over the samples' span, in ADC units", {100, 120, 300, 250, 110, 105, 0, 0}, "--trace",
       {"M146.667,424.615 L280,393.846 L413.333,116.923", ">ADC units<", ">sample<", ">values 100 to 300 ADC units<",
        ">samples 0 to 5 of 8<"}},
      {"the definition, escaped", {1, 0, 0, 0, 0, 0, 0, 0}, "--definition 'sp 1 0 0 <4>'",
       {">definition sp 1 0 0 &lt;4&gt;<"}},
  };
  // The trace's points fit an axis from 90 to 350: sample 1 with value 120 lies at 440 - 400 * 30
  // / 260 = 393.846. Six samples share the width, and each point sits in the middle of its 133.333
  // units, the first at 146.667.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Overwrites all 8 channels, so nothing of the case before is left in the spectrum.
    memcpy(c, k.counts, sizeof k.counts);
    std::string file = root + "/plot.svg";
    ToolRun r = tool(std::string("plot sp ") + file + " " + k.options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = slurp(file);
    // rfind with position 0 can only match at the start, which makes this a test of how the file
    // begins.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    // The closing tag and its line end are 7 characters; finding them last shows that the file was
    // written to its end.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_NE(svg.find(std::string(k.options) == "--trace" ? ">sample<" : ">channel<"), std::string::npos);
    for (const std::string& part : k.parts) EXPECT_NE(svg.find(part), std::string::npos) << part << "\n" << svg;
  }
  // The same plot as a PNG image.
  std::string png = root + "/plot.png";
  ToolRun r = tool("plot sp " + png);
  ASSERT_EQ(r.status, 0) << r.err;
  // The length is given because these are bytes, not text: the fixed 8-byte signature that opens
  // every PNG file.
  EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A path that can't be written is a failure (1); two options that exclude each other are a wrong
  // call (2).
  EXPECT_EQ(tool("plot sp " + root + "/no/such/folder/plot.png").status, 1);
  EXPECT_EQ(tool("plot sp " + png + " --trace --log").status, 2);
  sasReleaseSpecMem("sp", c);
}

TEST_F(SpectraTool, BadArgumentsAndUnknownNames) {
  ASSERT_EQ(tool("create sp 8").status, 0);
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  // Status 2 is for a command that is wrong in itself, 1 for a proper command that fails on the
  // spectra or files it meets. 16777217 is one channel above 2 to the power of 24, and 0:8 is one
  // too far because the 8 channels of sp are numbered 0 to 7.
  const Case cases[] = {
      {"", 2, "no command (try --help)"},
      {"frobnicate", 2, "unknown command"},
      {"list extra", 2, "wrong arguments"},
      {"create x", 2, "wrong arguments"},
      {"create x 0", 2, "CHANNELS must be"},
      {"create x 12abc", 2, "CHANNELS must be"},
      {"create x -3", 2, "CHANNELS must be"},
      {"create x 16777217", 2, "CHANNELS must be"},
      {"create a/b 4", 2, "not a valid spectrum name"},
      {"create .. 4", 2, "not a valid spectrum name"},
      {"create sp 4", 1, "already exists"},
      {"show nope", 1, "no spectrum named nope"},
      {"dump ../sp", 2, "not a valid spectrum name"},
      {"zero nope", 1, "no spectrum named nope"},
      {"delete nope", 1, "no spectrum named nope"},
      {"plot sp", 2, "wrong arguments"},
      {"plot nope out.svg", 1, "no spectrum named nope"},
      {"plot sp out.svg --range 5", 2, "--range wants A:B"},
      {"plot sp out.svg --range 3:2", 2, "--range wants A:B"},
      {"plot sp out.svg --range 0:8", 2, "runs past the last channel 7"},
      {"plot sp out.svg --bogus", 2, "unknown option --bogus"},
      {"plot sp out.svg extra", 2, "unexpected argument extra"},
      {"plot sp /nonexistent/out.svg", 1, "cannot write /nonexistent/out.svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    // The message is looked for on standard error only, so one printed to standard output would
    // not pass.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The refused commands left the spectrum as it was.
  ToolRun list = tool("list");
  EXPECT_NE(list.out.find("sp "), std::string::npos);
  // The refused create commands used the name x. The search covers the whole list, heading
  // included, so a listed name that ends in x would make it fail.
  EXPECT_EQ(list.out.find("x "), std::string::npos);
}

}  // namespace
