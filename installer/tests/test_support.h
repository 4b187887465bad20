// Shared pieces of the installer tests: temporary folders, the fake outside
// programs and what they recorded, and an Env with chosen variables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/posix_env.h"

namespace tavro::testing {

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& contents);

// Sets an environment variable for the scope; restores the old value after.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the current folder for the scope.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::string old_;
};

// One recorded run of a fake program.
struct Call {
  std::string program;
  std::string cwd;
  std::vector<std::string> args;
};

// A folder of fake programs (bin/) set as the whole PATH, and the folder
// (records/) they record into, for the scope.
class FakePrograms {
 public:
  explicit FakePrograms(std::vector<std::string> names = {
                            "where.exe", "powershell.exe", "wscript.exe"});
  ~FakePrograms();

  const std::string& bin_dir() const { return bin_; }
  // Installs one more fake program, in bin/ or in `dir`.
  void Add(const std::string& name, const std::string& dir = "");
  void Remove(const std::string& name);
  void SetExitStatus(const std::string& name, int status);
  void SetStdout(const std::string& name, const std::string& bytes);

  // Every recorded call so far, in the order they happened.
  std::vector<Call> Calls() const;
  // Waits (up to a few seconds) until `count` calls are recorded, for
  // programs started without waiting.
  std::vector<Call> WaitForCalls(size_t count) const;

 private:
  TempDir root_;
  std::string bin_;
  std::string records_;
  std::optional<ScopedEnvVar> path_;
  std::optional<ScopedEnvVar> pathext_;
  std::optional<ScopedEnvVar> record_dir_;
};

// A PosixEnv whose environment variables come from a map (absent names read
// as unset) and whose payload is chosen by the test.
class TestEnv : public PosixEnv {
 public:
  std::map<std::string, std::string> vars;
  // Variables read from the real environment (PATH, FAKE_RECORD_DIR, ...).
  std::vector<std::string> passthrough = {"PATH", "PATHEXT", "TMPDIR"};

  std::string GetEnv(const std::string& name) override;
};

}  // namespace tavro::testing
