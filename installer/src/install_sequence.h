// The installer's whole run, from the install folder to the final message.
#pragma once

#include "platform/env.h"

namespace tavro {

inline constexpr char kProductTitle[] = "TAVRO CONSULTA NF E";
inline constexpr char kShortcutFileName[] = "TAVRO CONSULTA NF E.lnk";

// Runs every step in order; the first failing step ends the run with one
// message box. Never throws; the caller exits with status 0 afterwards.
void runInstaller(Env& env);

}  // namespace tavro
