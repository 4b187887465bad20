// The Windows entry point: a GUI-subsystem program with no window of its own
// that runs the installation and always ends with exit status 0.
#include <windows.h>

#include "install_sequence.h"
#include "platform/env.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before any DLL beyond Windows' known ones is loaded (those are
  // delay-loaded): from now on DLLs come from System32 only, never from the
  // folder the installer was started from.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  tavro::runInstaller(*tavro::Env::Default());
  return 0;
}
