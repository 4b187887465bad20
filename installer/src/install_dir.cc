#include "install_dir.h"

namespace tavro {

std::string installDir(Env& env) {
  const std::string local_app_data = env.GetEnv("LOCALAPPDATA");
  if (!local_app_data.empty()) {
    return env.JoinPath({local_app_data, kInstallFolderName});
  }
  return env.JoinPath(
      {env.GetEnv("USERPROFILE"), "AppData", "Local", kInstallFolderName});
}

}  // namespace tavro
