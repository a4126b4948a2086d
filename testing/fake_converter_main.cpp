// A stand-in for a media converter (ffmpeg, afconvert). It appends its
// arguments as one JSON array line to "{itself}.calls", then acts as
// "{itself}.behaviour" says, one "key=value" per line:
//   sleep=SECONDS  wait before anything else is done
//   write=BYTES    write that many bytes to the last argument (the output file)
//   exit=CODE      exit with this status (default 0)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    calls << nlohmann::json(args).dump() << '\n';
  }
  long sleep_seconds = 0, write_bytes = -1;
  int exit_code = 0;
  std::ifstream behaviour(self + ".behaviour");
  for (std::string line; std::getline(behaviour, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const long value = std::stol(line.substr(equals + 1));
    if (key == "sleep") sleep_seconds = value;
    if (key == "write") write_bytes = value;
    if (key == "exit") exit_code = static_cast<int>(value);
  }
  std::this_thread::sleep_for(std::chrono::seconds(sleep_seconds));
  if (write_bytes >= 0 && !args.empty()) {
    std::ofstream output(args.back(), std::ios::binary | std::ios::trunc);
    output << std::string(static_cast<std::size_t>(write_bytes), '\0');
  }
  std::cerr << "fake converter done\n";
  return exit_code;
}
