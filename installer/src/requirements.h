// Installing the Monitor's requirements with pip.
#pragma once

#include <string>

#include "platform/env.h"
#include "status.h"

namespace tavro {

// ensurepip (outcome ignored), then pip install -r requirements.txt from the
// install folder, with the install folder as pip's working folder.
Status installRequirements(Env& env, const std::string& interpreter,
                           const std::string& install_dir);

}  // namespace tavro
