// Installing the Monitor's requirements with pip.
#pragma once

#include <string>

#include "platform/env.h"
#include "status.h"

namespace tavro {

// The index pip installs from; the system proxy is resolved for it.
inline constexpr char kPackageIndexUrl[] = "https://pypi.org/simple/";

// ensurepip (outcome ignored), then pip install -r requirements.txt from the
// install folder, with the install folder as pip's working folder. When no
// proxy variable is set and the system settings give a proxy for the package
// index, pip gets it as HTTPS_PROXY and HTTP_PROXY.
Status installRequirements(Env& env, const std::string& interpreter,
                           const std::string& install_dir);

}  // namespace tavro
