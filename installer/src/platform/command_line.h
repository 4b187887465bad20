// The standard Windows convention for writing an argument vector as one
// command line, as the Microsoft C runtime and CommandLineToArgvW read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// One argument: unchanged when it needs nothing; in double quotes when it
// holds a space or a tab; a double quote gets a backslash, and backslashes
// standing before a double quote (or before the closing quote) are doubled;
// an empty argument is "".
std::string QuoteArgument(std::string_view arg);

// The program followed by the arguments, each quoted, separated by spaces.
std::string BuildCommandLine(std::string_view program,
                             const std::vector<std::string>& args);

}  // namespace tavro
