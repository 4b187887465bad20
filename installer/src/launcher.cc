#include "launcher.h"

namespace tavro {

Status writeLauncher(Env& env, const std::string& install_dir,
                     const std::string& windowless_interpreter,
                     std::string* launcher_path) {
  *launcher_path = env.JoinPath({install_dir, kLauncherFileName});
  const std::string entry_script = env.JoinPath({install_dir, "main.py"});
  // Paths go in as they are: Windows file names cannot hold a double quote,
  // the one character that would end a VBScript string. Window style 0 hides
  // the interpreter; False lets the script end without waiting.
  std::string text = "Set sh = CreateObject(\"WScript.Shell\")\r\n";
  text += "sh.CurrentDirectory = \"" + install_dir + "\"\r\n";
  // In a VBScript string "" stands for one quote, so this runs
  // "<pythonw>" "<main.py>".
  text += "sh.Run \"\"\"" + windowless_interpreter + "\"\" \"\"" +
          entry_script + "\"\"\", 0, False\r\n";
  return WriteStringToFile(env, *launcher_path, text, 0644);
}

}  // namespace tavro
