// Everything the installer asks of the operating system goes through Env, so
// the same installer logic runs on Windows (Win32Env) and, in tests, on Linux
// (PosixEnv). Texts are UTF-8 everywhere; only the Win32 implementation speaks
// UTF-16, at the system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/path.h"
#include "status.h"

namespace tavro {

// A file open for writing. Closing twice is harmless; the destructor closes
// a file that was not closed and ignores the outcome.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view data) = 0;
  virtual Status Close() = 0;
};

enum class PathKind { kMissing, kFile, kDirectory };

// One child program, always started with a hidden window.
struct HiddenCommand {
  // A bare name ("where.exe") is looked up on PATH/PATHEXT and never taken
  // from the current folder; anything holding a separator is used as a path.
  std::string program{};
  // Each element reaches the child as exactly one argument.
  std::vector<std::string> args{};
  // Empty: the child inherits the installer's current folder.
  std::string working_dir{};
  // false: started and left running; exit status is not reported.
  bool wait = true;
  // true: the child's standard output is collected; otherwise it goes to the
  // null device, as do standard input and standard error.
  bool capture_output = false;
  // Variables set (or replaced) in the child's environment, on top of the
  // installer's own.
  std::vector<std::pair<std::string, std::string>> env{};
};

// The user's folders that Windows may have moved (OneDrive backup, a
// localised or redirected profile).
enum class KnownFolder { kDesktop, kStartup };

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide environment of the host (Win32Env on Windows, PosixEnv
  // elsewhere). Never deleted.
  static Env* Default();

  // Path rules of the host: separators, roots, joining.
  virtual PathStyle path_style() const = 0;

  // The value of an environment variable; empty when unset (an empty value
  // and an unset variable mean the same to the installer).
  virtual std::string GetEnv(const std::string& name) = 0;

  // The user's temporary folder as the system reports it, without a trailing
  // separator.
  virtual Status GetTempDir(std::string* dir) = 0;

  // What, if anything, is at `path`. Links are followed; on Windows a reparse
  // point that cannot be followed (a dangling link, an app execution alias)
  // counts as missing.
  virtual PathKind Stat(const std::string& path) = 0;

  // Creates `dir` and every missing parent with permission bits `mode`
  // (octal, e.g. 0755); a folder that exists already is fine.
  virtual Status CreateDirs(const std::string& dir, int mode) = 0;

  // Opens `path` for writing: created when missing (permission bits `mode`,
  // e.g. 0666), truncated to zero length when present.
  virtual Status NewWritableFile(const std::string& path, int mode,
                                 std::unique_ptr<WritableFile>* file) = 0;

  // Removes the file at `path`, which must not be open. A file that is not
  // there is fine.
  virtual Status RemoveFile(const std::string& path) = 0;

  // Finds a bare program name on PATH (each folder: the name itself, then the
  // name with each PATHEXT extension). Fails when nothing is found, and when
  // the current folder holds a program of that name other than the very file
  // the search path yields.
  virtual Status FindProgram(const std::string& name, std::string* path) = 0;

  // Starts `cmd` hidden. A failure to find or start the program is an error.
  // When cmd.wait, waits and stores the exit status in *exit_status (Windows
  // exit codes are unsigned 32-bit values); when
  // cmd.capture_output, stores the raw bytes of standard output in *output.
  // A non-zero exit status is NOT an error at this level.
  virtual Status StartHidden(const HiddenCommand& cmd, uint32_t* exit_status,
                             std::string* output) = 0;

  // The application package embedded in the executable ("payload.zip").
  // The bytes stay valid for the life of the Env.
  virtual Status ReadPayload(std::string_view* bytes) = 0;

  // One HTTP(S) GET of `url`; redirects followed, proxy from the environment
  // variables or, when none is set, from the system settings (Windows), server
  // certificate and host verified against the system's
  // roots; `time_limit` covers the whole exchange (connection, redirects,
  // body). A transport failure is an error. Otherwise the final HTTP status
  // goes to *http_status, and only for a status in 200..299 is `dest` opened
  // (created/truncated with permission bits `mode`) and the body streamed
  // into it as it arrives; for any other status nothing is written.
  virtual Status HttpGetToFile(const std::string& url, const std::string& dest,
                               int mode, std::chrono::seconds time_limit,
                               int* http_status) = 0;

  // Checks that the downloaded Python installer at `path` carries a valid
  // signature of its publisher (Authenticode on Windows). An error means the
  // file must not be run; its text says why.
  virtual Status VerifyInstallerSignature(const std::string& path) = 0;

  // Pauses the calling thread; tests substitute their own clock.
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;

  // Where the user's known folder is as the system reports it. An error when
  // the host has no such notion or the lookup fails; callers then fall back
  // to the environment-variable paths.
  virtual Status GetKnownFolder(KnownFolder folder, std::string* path) = 0;

  // The system folder (System32 on Windows), where the system's own DLLs
  // live. An error when the host has none.
  virtual Status GetSystemDir(std::string* dir) = 0;

  // The proxy that the system's own settings give for `url` ("host:port"),
  // or empty for a direct connection: automatic detection and configuration
  // script first, then the user's configured proxy. Hosts without such
  // settings answer empty. Environment variables are not consulted here.
  virtual Status GetSystemProxy(const std::string& url, std::string* proxy) = 0;

  // Text that a console program wrote in the OEM code page, as UTF-8.
  virtual Status DecodeOemText(std::string_view bytes, std::string* utf8) = 0;

  // Joins with this host's separator and cleans the result; empty components
  // add nothing (so an empty environment variable gives a relative path).
  std::string JoinPath(std::initializer_list<std::string_view> parts) const {
    return tavro::JoinPath(path_style(), parts);
  }
};

// Forwards every call to another Env; tests derive from it and override the
// few calls they want to observe or fake.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  PathStyle path_style() const override { return target_->path_style(); }
  std::string GetEnv(const std::string& name) override {
    return target_->GetEnv(name);
  }
  Status GetTempDir(std::string* dir) override {
    return target_->GetTempDir(dir);
  }
  PathKind Stat(const std::string& path) override {
    return target_->Stat(path);
  }
  Status CreateDirs(const std::string& dir, int mode) override {
    return target_->CreateDirs(dir, mode);
  }
  Status NewWritableFile(const std::string& path, int mode,
                         std::unique_ptr<WritableFile>* file) override {
    return target_->NewWritableFile(path, mode, file);
  }
  Status RemoveFile(const std::string& path) override {
    return target_->RemoveFile(path);
  }
  Status FindProgram(const std::string& name, std::string* path) override {
    return target_->FindProgram(name, path);
  }
  Status StartHidden(const HiddenCommand& cmd, uint32_t* exit_status,
                     std::string* output) override {
    return target_->StartHidden(cmd, exit_status, output);
  }
  Status ReadPayload(std::string_view* bytes) override {
    return target_->ReadPayload(bytes);
  }
  Status HttpGetToFile(const std::string& url, const std::string& dest,
                       int mode, std::chrono::seconds time_limit,
                       int* http_status) override {
    return target_->HttpGetToFile(url, dest, mode, time_limit, http_status);
  }
  Status VerifyInstallerSignature(const std::string& path) override {
    return target_->VerifyInstallerSignature(path);
  }
  void SleepFor(std::chrono::milliseconds duration) override {
    target_->SleepFor(duration);
  }
  Status GetKnownFolder(KnownFolder folder, std::string* path) override {
    return target_->GetKnownFolder(folder, path);
  }
  Status GetSystemDir(std::string* dir) override {
    return target_->GetSystemDir(dir);
  }
  Status GetSystemProxy(const std::string& url, std::string* proxy) override {
    return target_->GetSystemProxy(url, proxy);
  }
  Status DecodeOemText(std::string_view bytes, std::string* utf8) override {
    return target_->DecodeOemText(bytes, utf8);
  }

 private:
  Env* target_;
};

// Writes `data` whole to `path` (created/truncated with `mode`). A failure to
// close after a good write is reported too.
Status WriteStringToFile(Env& env, const std::string& path,
                         std::string_view data, int mode);

}  // namespace tavro
