// vellbrook.exe: asks a mapping server to map a port of this computer.
#include <windows.h>

#include "app/shell.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  vellbrook::Application application;
  return application.Run(instance);
}
