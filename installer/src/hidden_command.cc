#include "hidden_command.h"

namespace tavro {

std::string ExitStatusText(uint32_t exit_status) {
  return "exit status " + std::to_string(exit_status);
}

Status runCommand(Env& env, const HiddenCommand& cmd, std::string* output) {
  uint32_t exit_status = 0;
  Status s = env.StartHidden(cmd, &exit_status, output);
  if (!s.ok()) return s;
  if (cmd.wait && exit_status != 0) {
    return Status::Error(ExitStatusText(exit_status));
  }
  return Status::OK();
}

Status runHidden(Env& env, const std::string& program,
                 const std::vector<std::string>& args) {
  HiddenCommand cmd;
  cmd.program = program;
  cmd.args = args;
  return runCommand(env, cmd);
}

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

Status outputHidden(Env& env, const std::string& program,
                    const std::vector<std::string>& args, std::string* output) {
  HiddenCommand cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.capture_output = true;
  std::string raw;
  Status s = runCommand(env, cmd, &raw);
  size_t begin = 0, end = raw.size();
  while (begin < end && IsSpace(raw[begin])) ++begin;
  while (end > begin && IsSpace(raw[end - 1])) --end;
  *output = raw.substr(begin, end - begin);
  return s;
}

}  // namespace tavro
