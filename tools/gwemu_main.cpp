// velmar-gwemu: an emulated Greaseweazle on a pseudo-terminal, serving an
// image or a flux capture as the disk in its first drive.
//
//   velmar-gwemu [-f DIGIT] [--noise NS] [--weak C.H.S]... [--protected]
//                [--no-disk] [--unplug-at N] [--count FILE] IMAGE|CAPTURE
//
// It prints the port's path on its first line (use it as
// VELMAR_DRIVE_A=gw:PATH) and answers until SIGINT or SIGTERM; --count
// writes the revolutions streamed into FILE after every flux read, and at
// the end.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "flux/capture_formats.h"
#include "gwemu/gwemu.h"

namespace {

std::atomic<bool> stop_asked{false};
extern "C" void on_signal(int /*number*/) { stop_asked.store(true); }

int usage() {
  std::fputs(
      "usage: velmar-gwemu [-f DIGIT] [--noise NS] [--weak C.H.S]... [--protected] [--no-disk]\n"
      "                    [--unplug-at N] [--count FILE] IMAGE|CAPTURE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velmar::gwemu::DiskOptions options;
  std::string source;
  std::string count_file;
  int digit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (argument == "-f") {
      digit = std::atoi(value().c_str());
    } else if (argument == "--noise") {
      options.noise_ns = std::atof(value().c_str());
    } else if (argument == "--weak") {
      velmar::fluxenc::SectorAt at{};
      if (std::sscanf(value().c_str(), "%d.%d.%d", &at.cylinder, &at.head, &at.sector) != 3) return usage();
      options.weak_sectors.push_back(at);
    } else if (argument == "--protected") {
      options.write_protected = true;
    } else if (argument == "--no-disk") {
      options.no_disk = true;
    } else if (argument == "--unplug-at") {
      options.unplug_at_read = std::atoi(value().c_str());
    } else if (argument == "--count") {
      count_file = value();
    } else if (!argument.empty() && argument[0] != '-' && source.empty()) {
      source = argument;
    } else {
      return usage();
    }
  }
  if (source.empty()) return usage();
  if (const velmar::CaptureFormat* capture = velmar::capture_format_of(source)) {
    options.capture = velmar::read_capture(*capture, source);
    if (!options.capture) {
      std::fprintf(stderr, "velmar-gwemu: %s is no valid capture\n", source.c_str());
      return 1;
    }
  } else {
    std::ifstream file(source, std::ios::binary);
    options.image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    options.format =
        digit != 0 ? velmar::format_of_digit(digit) : velmar::gwemu::format_of_image_length(options.image.size());
    if (!file || options.format == nullptr) {
      std::fprintf(stderr, "velmar-gwemu: %s is no IBM image of a known format (give -f)\n", source.c_str());
      return 1;
    }
  }
  velmar::gwemu::Emulator emulator(std::move(options));
  const std::string port = emulator.open_port();
  if (port.empty()) {
    std::fputs("velmar-gwemu: no pseudo-terminal\n", stderr);
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("%s\n", port.c_str());
  std::fflush(stdout);
  std::thread counter([&] {
    int last = -1;
    while (!stop_asked.load()) {
      if (!count_file.empty() && emulator.flux_reads() != last) {
        last = emulator.flux_reads();
        std::ofstream(count_file) << emulator.revolutions() << "\n";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  emulator.serve(stop_asked);
  stop_asked.store(true);
  counter.join();
  if (!count_file.empty()) std::ofstream(count_file) << emulator.revolutions() << "\n";
  return 0;
}
