// The installer's whole run, from the install folder to the final message.
#pragma once

#include <string>

#include "platform/env.h"

namespace tavro {

inline constexpr char kProductTitle[] = "TAVRO CONSULTA NF E";
inline constexpr char kShortcutFileName[] = "TAVRO CONSULTA NF E.lnk";

// Runs every step in order; the first failing step ends the run with one
// message box. Never throws; the caller exits with status 0 afterwards.
void runInstaller(Env& env);

// The steps after the launcher exists: both shortcuts (results ignored), the
// start of the launcher through wscript.exe (not waited for, failure ignored)
// and the completion message.
void finishInstall(Env& env, const std::string& install_dir,
                   const std::string& launcher_path);

}  // namespace tavro
