// `nimbrel classes`, run as a user runs it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "tests/framework/ExpectedClassMap.h"

namespace {

// A status of -1 means the program was not started or did not end by a normal exit, which no real
// exit code can be mistaken for.
struct ProgramRun {
  std::string output;
  int status = -1;
};

ProgramRun RunProgram(const std::string& arguments, const std::string& environment = "") {
  // The environment text is a shell assignment before the command, so it holds for that one run
  // only. Standard error joins the output, so tests can look for error messages in it.
  std::string command = environment + " '" + std::string(NIMBREL_PROGRAM_PATH) + "' " + arguments + " 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  // pclose gives a wait status and not the exit code: on Linux an exit with 2 arrives as 0x0200,
  // and WEXITSTATUS takes the 2 out.
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string GuidText(const GUID& g) {
  // The text has 32 digits, 4 dashes and 2 braces, 38 characters, so 40 leaves room for the
  // closing zero.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

TEST(NimbrelClasses, ListsEveryClassWithItsResults) {
  for (const char* arguments : {"classes", ""}) {  // classes is the default command
    SCOPED_TRACE(arguments);
    ProgramRun run = RunProgram(arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const auto& record : expected::kClassMap) {
      std::string name = record.name;
      // Pads the name to the width of the program's first column; a name over 20 characters would
      // be cut here.
      name.resize(20, ' ');
      std::string line = name + " " + GuidText(record.clsid) + " 0x00000000   0x00000000\n";
      EXPECT_NE(run.output.find(line), std::string::npos) << "missing: " << line << run.output;
    }
    EXPECT_NE(run.output.find("DllCanUnloadNow 0x00000000\n"), std::string::npos) << run.output;
  }
}

TEST(NimbrelClasses, FailsWithoutTheLibrary) {
  std::filesystem::path empty = std::filesystem::temp_directory_path() / "nimbrel-no-install";
  std::filesystem::create_directories(empty);
  ProgramRun run = RunProgram("classes", "NIMBREL_INSTALL_DIR='" + empty.string() + "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("cannot load"), std::string::npos) << run.output;
  std::filesystem::remove_all(empty);
}

TEST(NimbrelClasses, InstallFolderFromTheEnvironment) {
  // Two levels up from the program: /x/bin/nimbrel gives /x, and the library is then expected at
  // /x/lib/libskyvane.so.
  std::filesystem::path install = std::filesystem::path(NIMBREL_PROGRAM_PATH).parent_path().parent_path();
  ProgramRun run = RunProgram("classes", "NIMBREL_INSTALL_DIR='" + install.string() + "'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("loaded " + (install / "lib" / "libskyvane.so").string()), std::string::npos)
      << run.output;
}

TEST(NimbrelClasses, UnknownCommandShowsUsage) {
  ProgramRun run = RunProgram("frobnicate");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("usage: nimbrel"), std::string::npos);
}

}  // namespace
