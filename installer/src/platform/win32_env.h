// The Env of Windows, the installer's real host.
#pragma once

#include <string>

#include "platform/env.h"

namespace tavro {

class Win32Env : public Env {
 public:
  PathStyle path_style() const override { return PathStyle::kWindows; }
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
  // win32_download.cc
  Status HttpGetToFile(const std::string& url, const std::string& dest,
                       int mode, std::chrono::seconds time_limit,
                       int* http_status) override;
  // win32_signature.cc
  Status VerifyInstallerSignature(const std::string& path) override;
  void SleepFor(std::chrono::milliseconds duration) override;
  // SHGetKnownFolderPath
  Status GetKnownFolder(KnownFolder folder, std::string* path) override;
  Status GetSystemDir(std::string* dir) override;
  // win32_proxy.cc
  Status GetSystemProxy(const std::string& url, std::string* proxy) override;
  // MultiByteToWideChar with the OEM code page (GetOEMCP)
  Status DecodeOemText(std::string_view bytes, std::string* utf8) override;
};

}  // namespace tavro
