// Writes drive images that hold volumes, for the shell tests and the benchmark.
//
// usage: volume_fixture DIR DRIVE_SIZE_MIB UNIT:LEVEL:MEMBERS:VOLUME_MIB ...
//   LEVEL 0 (striped) or 1 (mirrored pairs); MEMBERS a comma list of drive numbers. Every drive
//   named gets DIR/dN.img (sparse, DRIVE_SIZE_MIB large).
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "volume_images.h"

namespace {

bool parse_unit(const std::string& s, volume_images::volume* u) {
  std::stringstream in(s);
  std::string unit, level, members, mib;
  if (!std::getline(in, unit, ':') || !std::getline(in, level, ':') || !std::getline(in, members, ':') ||
      !std::getline(in, mib))
    return false;
  try {
    u->unit = static_cast<uint32_t>(std::stoul(unit));
    u->level = std::stoi(level);
    std::stringstream m(members);
    for (std::string d; std::getline(m, d, ',');) u->members.push_back(static_cast<uint8_t>(std::stoul(d)));
    u->blocks = std::stoull(mib) * 2048;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: volume_fixture DIR DRIVE_SIZE_MIB UNIT:LEVEL:MEMBERS:VOLUME_MIB ...\n");
    return 2;
  }
  std::vector<volume_images::volume> volumes;
  for (int i = 3; i < argc; ++i) {
    volume_images::volume u;
    if (!parse_unit(argv[i], &u)) {
      std::fprintf(stderr, "volume_fixture: bad unit %s\n", argv[i]);
      return 2;
    }
    volumes.push_back(u);
  }
  const std::string err = volume_images::write(argv[1], std::stoull(argv[2]) * 2048, volumes);
  if (!err.empty()) {
    std::fprintf(stderr, "volume_fixture: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
