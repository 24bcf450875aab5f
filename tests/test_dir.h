// A scratch directory for one test, under the build tree (never the host's
// /tmp), removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TestDir {
 public:
  // prefix names the directory, for a reader of a failed run's leftovers.
  explicit TestDir(const char* prefix = "t") {
    auto base = std::filesystem::current_path() / "test-scratch";
    std::filesystem::create_directories(base);
    std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp " << templ;
    path_ = templ;
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return std::filesystem::path(path_) / name;
  }

 private:
  std::string path_;
};
