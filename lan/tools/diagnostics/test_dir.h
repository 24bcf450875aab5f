// A scratch directory under the test's working directory (the build tree),
// never under the machine's /tmp; removed with its content at the end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace sitediag {

class TestDir {
 public:
  explicit TestDir(const char* name)
      : path_(std::filesystem::current_path() / (std::string(name) + "." + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestDir() { std::filesystem::remove_all(path_); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace sitediag
