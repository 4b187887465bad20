// The VBScript launcher that starts the Monitor hidden.
#pragma once

#include <string>

#include "platform/env.h"
#include "status.h"

namespace tavro {

inline constexpr char kLauncherFileName[] = "iniciar_tavro.vbs";

// Writes install_dir\iniciar_tavro.vbs (three CRLF lines, UTF-16LE with a
// byte-order mark); *launcher_path is set even when the write fails.
Status writeLauncher(Env& env, const std::string& install_dir,
                     const std::string& windowless_interpreter,
                     std::string* launcher_path);

}  // namespace tavro
