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

// True unless the system folder lacks VBScript's engine (vbscript.dll), which
// Windows is phasing out as an optional feature. A host without a system
// folder counts as having it.
bool HasVBScript(Env& env);

// The steps after the launcher exists: the Desktop shortcut and the first
// start go through the launcher (without VBScript, straight to the windowless
// interpreter with main.py); the Startup shortcut always starts the windowless
// interpreter with main.py and "--background", so that after a logon the
// Monitor monitors from the notification area. Shortcut results and the
// start's failure are ignored; then the completion message, followed by
// `notice` (what the extraction left out, or empty).
void finishInstall(Env& env, const std::string& install_dir,
                   const std::string& launcher_path,
                   const std::string& windowless_interpreter,
                   const std::string& notice = "");

}  // namespace tavro
