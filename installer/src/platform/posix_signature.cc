// POSIX hosts have no Authenticode. This build exists to test the installer
// logic, so it trusts no downloaded installer; tests that need the check to
// pass say so through an EnvWrapper.
#include "platform/posix_env.h"

namespace tavro {

Status PosixEnv::VerifyInstallerSignature(const std::string&) {
  return Status::Error(
      "a assinatura do instalador do Python não pode ser verificada neste "
      "sistema");
}

}  // namespace tavro
