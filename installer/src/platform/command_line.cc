#include "platform/command_line.h"

namespace tavro {

std::string QuoteArgument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool has_space = arg.find_first_of(" \t") != std::string_view::npos;
  const bool has_special = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!has_space && !has_special) return std::string(arg);

  std::string out;
  if (has_space) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (has_space) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string BuildCommandLine(std::string_view program,
                             const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

}  // namespace tavro
