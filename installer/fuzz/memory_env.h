// An Env whose file system lives in memory and compares names as Windows
// does (ASCII letters in either case are one name), for running the
// extraction many thousand times a second. It keeps only what the checks of
// the fuzz target need: each file's size, whether it is open, how often it
// was opened. It refuses what Windows refuses: a file inside a missing
// folder, a folder where a file is, removing a file that is still open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/env.h"

namespace tavro::fuzzing {

class MemoryEnv : public EnvWrapper {
 public:
  struct File {
    uint64_t size = 0;
    bool open = false;
    int times_opened = 0;
  };

  MemoryEnv();

  // The `n`th write operation from now (an Append or a Close, counted from
  // 1) fails as a full disk would; 0 fails none.
  void FailWriteOperation(uint64_t n) { fail_at_ = n; }
  bool failure_injected() const { return failed_; }

  // By key: the cleaned path with ASCII letters in lower case.
  const std::map<std::string, File>& files() const { return files_; }
  const std::set<std::string>& folders() const { return folders_; }
  uint64_t bytes_held() const { return bytes_held_; }
  static std::string Key(const std::string& path);

  PathStyle path_style() const override { return PathStyle::kWindows; }
  PathKind Stat(const std::string& path) override;
  Status CreateDirs(const std::string& dir, int mode) override;
  Status NewWritableFile(const std::string& path, int mode,
                         std::unique_ptr<WritableFile>* file) override;
  Status RemoveFile(const std::string& path) override;

 private:
  class MemoryFile;
  // Counts one write operation; true when it is the one to fail.
  bool NextOperationFails();

  std::map<std::string, File> files_;
  std::set<std::string> folders_;
  uint64_t bytes_held_ = 0;
  uint64_t operations_ = 0;
  uint64_t fail_at_ = 0;
  bool failed_ = false;
};

}  // namespace tavro::fuzzing
