#pragma once
// A throw-away installation folder for the helper link's tests: unique per
// process and test, NIMBREL_INSTALL_DIR points at it while the fixture
// lives, and it is removed afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cooker/HelperProcessLink.h"

class HelperInstall {
 public:
  // `blank` puts a blank into the folder's path.
  explicit HelperInstall(bool blank = false) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = std::filesystem::temp_directory_path() /
            ("nimbrel-helper-" + std::to_string(::getpid()) + "-" + name + (blank ? " with blanks" : ""));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    const char* old = std::getenv("NIMBREL_INSTALL_DIR");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("NIMBREL_INSTALL_DIR", root_.c_str(), 1);
  }
  ~HelperInstall() {
    if (hadOld_) {
      ::setenv("NIMBREL_INSTALL_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("NIMBREL_INSTALL_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path executable() const { return root_ / "bin" / "Kilnhouse"; }

  // bin/Kilnhouse as a Python script: `body` runs after a prelude that gives
  // say(bytes) (one write), line() (one line of input, b"" at its end),
  // answer() (what one read of the input gives) and mode (the argument, or "").
  void Script(const std::string& body) const {
    const std::string path = executable().string();
    const std::string temp = path + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary);
      out << "#!/usr/bin/python3\n"
             "import os, sys, time\n"
             "mode = sys.argv[1] if len(sys.argv) > 1 else ''\n"
             "def say(b):\n"
             "    os.write(1, b)\n"
             "def line():\n"
             "    got = b''\n"
             "    while not got.endswith(b'\\n'):\n"
             "        c = os.read(0, 1)\n"
             "        if not c: break\n"
             "        got += c\n"
             "    return got\n"
             "def answer():\n"
             "    return os.read(0, 1024)\n"
          << body;
    }
    ::chmod(temp.c_str(), 0755);
    std::filesystem::rename(temp, path);
  }

 private:
  std::filesystem::path root_;
  std::string old_;
  bool hadOld_ = false;
};

// Ends the link's child whatever a test left (a failed assertion must not
// leave a child running).
struct LinkGuard {
  HelperProcessLink* link;
  ~LinkGuard() { HelperProcessLink::Close(link); }
};
