// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tavro::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = std::filesystem::temp_directory_path() / "tavro-test-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::filesystem::filesystem_error("mkdtemp", {});
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavro::testing
