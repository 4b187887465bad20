#pragma once

#include <string>

#include "platform/env.h"

namespace tavro {

inline constexpr char kInstallFolderName[] = "TAVROConsultaNFE";

// LOCALAPPDATA\TAVROConsultaNFE, or USERPROFILE\AppData\Local\... when
// LOCALAPPDATA is empty. Creates nothing.
std::string installDir(Env& env);

}  // namespace tavro
