// PLACEHOLDER owned by the Python-provisioning work (branch installer-python).
// The HTTP(S) download is not written yet; it fails with a clear text.
#include "platform/win32_env.h"

namespace tavro {

Status Win32Env::HttpGetToFile(const std::string&, const std::string&, int,
                              std::chrono::seconds, int*) {
  return Status::Error("download não disponível");
}

}  // namespace tavro
