#include "requirements.h"

#include "hidden_command.h"
#include "platform/system_proxy.h"

namespace tavro {

Status installRequirements(Env& env, const std::string& interpreter,
                           const std::string& install_dir) {
  const std::string requirement_list =
      env.JoinPath({install_dir, "requirements.txt"});

  // An interpreter without ensurepip may still have pip; only pip's outcome
  // decides.
  (void)runHidden(env, interpreter, {"-m", "ensurepip", "--upgrade"});

  HiddenCommand pip;
  pip.program = interpreter;
  pip.args = {"-m",
              "pip",
              "install",
              "--disable-pip-version-check",
              "--no-warn-script-location",
              "-r",
              requirement_list};
  pip.working_dir = install_dir;
  // pip reads only proxy variables and no configuration script; without
  // any variable set it goes out the way the system settings say for the
  // package index, as the download did.
  const std::string proxy = SystemProxyFor(env, kPackageIndexUrl);
  if (!proxy.empty()) {
    const std::string address = "http://" + proxy;
    pip.env = {{"HTTPS_PROXY", address}, {"HTTP_PROXY", address}};
  }
  return runCommand(env, pip);
}

}  // namespace tavro
