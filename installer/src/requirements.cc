// PLACEHOLDER owned by the Python-provisioning work (branch installer-python).
#include "requirements.h"

namespace tavro {

Status installRequirements(Env&, const std::string&, const std::string&) {
  return Status::Error("instalação dos requisitos ainda não implementada");
}

}  // namespace tavro
