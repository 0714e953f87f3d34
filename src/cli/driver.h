// The command driver: the banner, the options, the operand checks and the
// dispatch to exactly one command.
#pragma once

#include <span>
#include <string>

#include "base/console.h"
#include "disk/disk_service.h"

namespace velmar {

// Runs one command for the arguments (the program name first) and gives
// the exit status: 0 after a completed command, 1 after a fatal error,
// which has then been printed with the usage text.
int run_velmar(std::span<const std::string> arguments, Console& console, DiskService& disk);

}  // namespace velmar
