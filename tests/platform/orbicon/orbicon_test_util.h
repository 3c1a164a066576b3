/*
 * The constructor creates a randomly named directory under the system's temporary path and the
 * destructor deletes it, so declare it before objects that keep files open there.
 */
#pragma once
// A temporary folder per test, removed with its content afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/windows/Utf.h"

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("orbicon_test_" + std::to_string(rd()) + std::to_string(rd()));
    // An existing directory of that name is no error here; only the two random numbers keep
    // folders apart.
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // With an error code, a failed removal leaves files behind instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Utf8() const { return path_.string(); }
  std::u16string Utf16() const { return nimbrel::win::Utf8ToUtf16(path_.string()); }
  std::filesystem::path Path() const { return path_; }

 private:
  std::filesystem::path path_;
};
