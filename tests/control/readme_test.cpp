// The README's worked session, taken from the README itself and run as
// written (on ports of its own, with the programs of this build): every
// command must succeed and the receiver must have got the events.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/dacq_process.h"

namespace {

// The commands ("$ " lines) of the block after the worked-session marker.
std::string sessionCommands(const std::string& readme) {
  size_t marker = readme.find("<!-- worked-session");
  if (marker == std::string::npos) return "";
  size_t open = readme.find("```\n", marker);
  size_t close = readme.find("\n```", open + 4);
  if (open == std::string::npos || close == std::string::npos) return "";
  std::istringstream block(readme.substr(open + 4, close - open - 4));
  std::string line, commands;
  while (std::getline(block, line))
    if (line.rfind("$ ", 0) == 0) commands += line.substr(2) + "\n";
  return commands;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(Readme, TheWorkedSessionRunsAsWritten) {
  std::string commands = sessionCommands(dacqtest::readFile(std::string(DACQ_SOURCE_DIR) + "/README.md"));
  ASSERT_NE(commands.find("dacq-exec go"), std::string::npos) << commands;
  const int32_t port = dacqtest::freePortBase(2);
  ASSERT_GT(port, 0);
  replaceAll(commands, "build/bin/", std::string(DACQ_BIN_DIR) + "/");
  replaceAll(commands, "10305", std::to_string(port));
  dacqtest::TempRuntime work;
  ASSERT_EQ(mkdir(work.dir.c_str(), 0700), 0);
  // Every command must succeed; the folder the session works in is its own.
  ASSERT_TRUE(dacqtest::writeFile(work.dir + "/session.sh", "set -e\ncd " + work.dir + "\n" + commands));
  dacqtest::RunResult r = dacqtest::runProgram({"/bin/bash", work.dir + "/session.sh"}, work.dir + "/unused", {}, 120);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("VUVIVI state now Reset\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ts-receiver summary"), std::string::npos) << r.out;
  for (const char* stream : {"stream 1 ", "stream 2 "}) {
    size_t at = r.out.find(stream);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("sequence gaps 0, malformed 0"), std::string::npos) << line;
    EXPECT_EQ(line.find(" events 0,"), std::string::npos) << line;
  }
  EXPECT_EQ(dacqtest::readFile(work.dir + "/v1.svg").rfind("<svg", 0), 0u);
}

}  // namespace
