// PLACEHOLDER owned by the Python-provisioning work (branch installer-python).
#include "launcher.h"

namespace tavro {

Status writeLauncher(Env& env, const std::string& install_dir,
                     const std::string&, std::string* launcher_path) {
  *launcher_path = env.JoinPath({install_dir, kLauncherFileName});
  return Status::Error("criação do iniciador ainda não implementada");
}

}  // namespace tavro
