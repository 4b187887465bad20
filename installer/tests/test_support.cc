#include "test_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace tavro::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "installer-test-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Folders made read-only by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                    ignored);
  }
  fs::remove_all(path_, ignored);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void WriteFileOrDie(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path);
}

ScopedEnvVar::ScopedEnvVar(const std::string& name,
                           const std::optional<std::string>& value)
    : name_(name) {
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCurrentDir::ScopedCurrentDir(const std::string& dir)
    : old_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  fs::current_path(old_, ignored);
}

FakePrograms::FakePrograms(std::vector<std::string> names)
    : bin_(root_.Join("bin")), records_(root_.Join("records")) {
  fs::create_directories(bin_);
  fs::create_directories(records_);
  for (const std::string& name : names) Add(name);
  path_.emplace("PATH", bin_);
  pathext_.emplace("PATHEXT", std::nullopt);
  record_dir_.emplace("FAKE_RECORD_DIR", records_);
}

FakePrograms::~FakePrograms() = default;

void FakePrograms::Add(const std::string& name, const std::string& dir) {
  // A copy, not a link: two installed fakes must be two different files.
  const fs::path target = fs::path(dir.empty() ? bin_ : dir) / name;
  fs::copy_file(FAKE_PROGRAM_PATH, target,
                fs::copy_options::overwrite_existing);
}

void FakePrograms::Remove(const std::string& name) {
  fs::remove(fs::path(bin_) / name);
}

void FakePrograms::SetExitStatus(const std::string& name, int status) {
  WriteFileOrDie(records_ + "/" + name + ".exit", std::to_string(status));
}

void FakePrograms::SetStdout(const std::string& name,
                             const std::string& bytes) {
  WriteFileOrDie(records_ + "/" + name + ".stdout", bytes);
}

std::vector<Call> FakePrograms::Calls() const {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(records_)) {
    const std::string name = entry.path().filename();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".call") == 0) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Call> calls;
  for (const std::string& file : files) {
    const std::string record = ReadFileOrDie(file);
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = record.find('\0', start)) != std::string::npos;
         start = end + 1) {
      fields.push_back(record.substr(start, end - start));
    }
    if (fields.size() < 2) throw std::runtime_error("bad record " + file);
    calls.push_back(Call{fields[0], fields[1],
                         std::vector<std::string>(fields.begin() + 2,
                                                  fields.end())});
  }
  return calls;
}

std::vector<Call> FakePrograms::WaitForCalls(size_t count) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<Call> calls = Calls();
  while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    calls = Calls();
  }
  return calls;
}

std::string TestEnv::GetEnv(const std::string& name) {
  if (std::find(passthrough.begin(), passthrough.end(), name) !=
      passthrough.end()) {
    return PosixEnv::GetEnv(name);
  }
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

}  // namespace tavro::testing
