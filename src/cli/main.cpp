// velmar: copies, checks, converts and looks inside PC floppy-disk images.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "cli/driver.h"
#include "disk/drive_bay.h"

namespace {

// A standard descriptor that was closed is held by /dev/null opened for
// reading only: no file the run opens can take its number (and receive
// the listing), and every write of standard output fails, as it should.
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_descriptors();
  static char output_buffer[1 << 16];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  const std::vector<std::string> arguments(argv, argv + argc);
  velmar::Console console(stdout, stderr);
  velmar::DriveBay disk = velmar::host_drive_bay();
  // The run has flushed and judged standard output on either path.
  return velmar::run_velmar(arguments, console, disk);
}
