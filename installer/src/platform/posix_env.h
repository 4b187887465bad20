// The Env of POSIX hosts, on which the installer logic runs in tests.
#pragma once

#include <string>

#include "platform/env.h"

namespace tavro {

class PosixEnv : public Env {
 public:
  PosixEnv() = default;

  // The bytes ReadPayload hands out; by default none (ReadPayload fails).
  void SetPayload(std::string bytes);

  PathStyle path_style() const override { return PathStyle::kPosix; }
  std::string GetEnv(const std::string& name) override;
  Status GetTempDir(std::string* dir) override;
  PathKind Stat(const std::string& path) override;
  Status CreateDirs(const std::string& dir, int mode) override;
  Status NewWritableFile(const std::string& path, int mode,
                         std::unique_ptr<WritableFile>* file) override;
  Status RemoveFile(const std::string& path) override;
  Status FindProgram(const std::string& name, std::string* path) override;
  Status StartHidden(const HiddenCommand& cmd, uint32_t* exit_status,
                     std::string* output) override;
  Status ReadPayload(std::string_view* bytes) override;
  // posix_download.cc
  Status HttpGetToFile(const std::string& url, const std::string& dest,
                       int mode, std::chrono::seconds time_limit,
                       int* http_status) override;
  // posix_signature.cc
  Status VerifyInstallerSignature(const std::string& path) override;
  void SleepFor(std::chrono::milliseconds duration) override;
  // No known folders, no system folder and no system proxy here: the
  // installer falls back to the environment, assumes the scripting host is
  // present and goes direct.
  Status GetKnownFolder(KnownFolder folder, std::string* path) override;
  Status GetSystemDir(std::string* dir) override;
  Status GetSystemProxy(const std::string& url, std::string* proxy) override;
  // Code page 850, the OEM code page of Portuguese Windows (iconv).
  Status DecodeOemText(std::string_view bytes, std::string* utf8) override;

 private:
  bool has_payload_ = false;
  std::string payload_;
};

}  // namespace tavro
