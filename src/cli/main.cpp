// velmar: copies, checks, converts and looks inside PC floppy-disk images.
#include <cstdio>
#include <string>
#include <vector>

#include "disk/drive_bay.h"
#include "base/console.h"
#include "cli/driver.h"

int main(int argc, char** argv) {
  static char output_buffer[1 << 16];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  const std::vector<std::string> arguments(argv, argv + argc);
  velmar::Console console(stdout, stderr);
  velmar::DriveBay disk = velmar::host_drive_bay();
  const int status = velmar::run_velmar(arguments, console, disk);
  console.flush();
  return status;
}
