#include "launcher.h"

#include "text_encoding.h"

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
  // Windows Script Host reads a file without a byte-order mark in the ANSI
  // code page, which would garble every letter outside ASCII in the paths
  // (a user folder "C:\Users\João"); with the UTF-16LE mark it reads
  // Unicode.
  return WriteStringToFile(env, *launcher_path, Utf16LeWithBom(text), 0644);
}

}  // namespace tavro
