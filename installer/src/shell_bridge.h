// What the installer does through Windows PowerShell: message boxes and shell
// shortcuts. Values sit in single-quoted PowerShell strings.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"
#include "status.h"

namespace tavro {

// Doubles every character that ends a single-quoted PowerShell string: the
// apostrophe and the typographic single quotes U+2018..U+201B.
std::string QuoteDouble(std::string_view value);

// The PowerShell scripts, exactly as handed to "-Command".
std::string MessageBoxScript(std::string_view title, std::string_view text);
// With `arguments` empty the script sets no arguments at all.
std::string ShortcutScript(std::string_view shortcut_path,
                           std::string_view target_path,
                           std::string_view working_dir,
                           std::string_view description,
                           std::string_view arguments = {});

// Shows a message box and returns when the user has closed it. Every failure
// is swallowed: there is nowhere left to report it.
void msg(Env& env, const std::string& title, const std::string& text);

// Creates or updates the shell shortcut at `shortcut_path`; `arguments`, when
// not empty, is the command-line text after the target.
Status createShortcut(Env& env, const std::string& shortcut_path,
                      const std::string& target_path,
                      const std::string& working_dir,
                      const std::string& description,
                      const std::string& arguments = "");

}  // namespace tavro
