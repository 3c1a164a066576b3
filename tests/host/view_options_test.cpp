// The options render, select and locate share (the viewer's size and the
// camera's place) are refused alike by each command: exit status 2, a
// message naming the option and the command's usage, before any library work.
#include <gtest/gtest.h>

#include <string>

#include "RunCommand.h"

namespace {

// The required arguments are valid, so a refusal can only come from the shared option under test
// and not from a missing --out, --rect or --at.
struct Command {
  const char* name;
  const char* required;  // the command's own required arguments, valid
};

// In the first test the message is only the part after "nimbrel <command>: ", while the second
// test's messages carry that prefix themselves.
struct BadOption {
  const char* arguments;
  const char* message;
};

TEST(ViewOptions, EachCommandRefusesBadSharedOptionsAlike) {
  const Command commands[] = {
      {"render", "--out /nonexistent/x.png"},
      {"select", "--rect 0,0,4,4"},
      {"locate", "--at 1,1"},
  };
  // The values sit just past a limit (16385, 181, -90.5) or are of a kind a plain range check can
  // miss. A nan compares false with everything, so a test for "below -90 or above 90" would let it
  // through. The last two rows give the camera's place only in part.
  const BadOption cases[] = {
      {"--width 0", "--width must be 1 to 16384"},
      {"--height 16385", "--height must be 1 to 16384"},
      {"--width 2.5", "--width must be 1 to 16384"},
      {"--width 1e300", "--width must be 1 to 16384"},
      {"--height", "--height must be 1 to 16384"},
      {"--width wide", "--width must be 1 to 16384"},
      {"--lon 181", "--lon must be -180 to 180"},
      {"--lat nan", "--lat must be -90 to 90"},
      {"--lat -90.5", "--lat must be -90 to 90"},
      {"--alt 0", "--alt must be above 0"},
      {"--alt inf", "--alt must be above 0"},
      {"--lon 10 --lat 20", "--lon, --lat and --alt go together"},
      {"--alt 100", "--lon, --lat and --alt go together"},
  };
  for (const Command& command : commands) {
    for (const BadOption& c : cases) {
      // A valid size comes first and the bad option last. So "--width 0" must be refused although
      // "--width 8" was already given, and the bare "--height" ends the line with no value after
      // it.
      const std::string arguments = std::string(command.name) + " --width 8 --height 8 " + command.required + " " +
                                    c.arguments;
      // Starting at -1 keeps a status that was never filled in from passing for the expected 2.
      int status = -1;
      const std::string output = RunCommand(std::string("'") + NIMBREL_PROGRAM_PATH + "' " + arguments, &status);
      EXPECT_EQ(status, 2) << arguments << "\n" << output;
      EXPECT_NE(output.find(std::string("nimbrel ") + command.name + ": " + c.message), std::string::npos)
          << arguments << "\n" << output;
      EXPECT_NE(output.find(std::string("usage: nimbrel ") + command.name), std::string::npos) << arguments;
    }
  }
}

// Pixel coordinates are whole numbers within 32 bits, checked before they are
// converted: a huge one is refused, not wrapped or cast.
TEST(ViewOptions, PixelArgumentsAreWholeNumbersWithin32Bits) {
  // 4294967297 is 2^32 + 1 and would wrap to 1, a valid column of the 8 pixel window, so a cast
  // before the check would go unnoticed. In the last row 8,1 is well formed, but columns run from
  // 0 to 7, so it gets the window message instead of the syntax message.
  const BadOption cases[] = {
      {"select --width 8 --height 8 --rect 0,0,1e300,4", "nimbrel select: --rect takes X0,Y0,X1,Y1"},
      {"select --width 8 --height 8 --rect 0,0,4", "nimbrel select: --rect takes X0,Y0,X1,Y1"},
      {"select --width 8 --height 8 --rect 0,0,4,4,4", "nimbrel select: --rect takes X0,Y0,X1,Y1"},
      {"select --width 8 --height 8 --rect 0,0,4.5,4", "nimbrel select: --rect takes X0,Y0,X1,Y1"},
      {"locate --width 8 --height 8 --at 1e300,1", "nimbrel locate: --at takes two whole pixel numbers"},
      {"locate --width 8 --height 8 --at -inf,1", "nimbrel locate: --at takes two whole pixel numbers"},
      {"locate --width 8 --height 8 --at 1,", "nimbrel locate: --at takes two whole pixel numbers"},
      {"locate --width 8 --height 8 --at 4294967297,1", "nimbrel locate: --at takes two whole pixel numbers"},
      {"locate --width 8 --height 8 --at 8,1", "nimbrel locate: pixel 8,1 lies outside the 8 x 8 window"},
  };
  for (const BadOption& c : cases) {
    int status = -1;
    const std::string output = RunCommand(std::string("'") + NIMBREL_PROGRAM_PATH + "' " + c.arguments, &status);
    EXPECT_EQ(status, 2) << c.arguments << "\n" << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments << "\n" << output;
  }
}

}  // namespace
