// Starting child programs hidden and turning their outcome into a Status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "status.h"

namespace tavro {

// Runs `cmd` (which should have wait set) and fails with "exit status N" when
// the child ends with a non-zero status N; a child that cannot be found or
// started fails with the platform's text. With cmd.capture_output the raw
// standard output goes to *output (may be null otherwise).
Status runCommand(Env& env, const HiddenCommand& cmd,
                  std::string* output = nullptr);

// Runs `program` with `args` hidden, waits, inherits the current folder.
Status runHidden(Env& env, const std::string& program,
                 const std::vector<std::string>& args);

// As runHidden, capturing standard output: *output receives it with white
// space trimmed at both ends, also when the result is an error.
Status outputHidden(Env& env, const std::string& program,
                    const std::vector<std::string>& args, std::string* output);

// The error text for a child that ended with a non-zero status.
std::string ExitStatusText(uint32_t exit_status);

}  // namespace tavro
