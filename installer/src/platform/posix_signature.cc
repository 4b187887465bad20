// PLACEHOLDER owned by the Python-provisioning work (branch installer-python).
// Until the signature check exists, no downloaded installer is trusted.
#include "platform/posix_env.h"

namespace tavro {

Status PosixEnv::VerifyInstallerSignature(const std::string&) {
  return Status::Error("verificação de assinatura não disponível");
}

}  // namespace tavro
