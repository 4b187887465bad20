// The Windows entry point: a GUI-subsystem program with no window of its own
// that runs the installation and always ends with exit status 0.
#include <windows.h>

#include "install_sequence.h"
#include "platform/env.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  tavro::runInstaller(*tavro::Env::Default());
  return 0;
}
