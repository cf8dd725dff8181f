// Writes drive images that hold volumes, for the shell tests and the benchmark, and reads back
// how often the controller saved its record on one.
//
// usage: volume_fixture DIR DRIVE_SIZE_MIB UNIT:LEVEL:MEMBERS:VOLUME_MIB ...
//   LEVEL 0 (striped) or 1 (mirrored pairs); MEMBERS a comma list of drive numbers. Every drive
//   named gets DIR/dN.img (sparse, DRIVE_SIZE_MIB large).
// usage: volume_fixture --save-counter IMAGE DRIVE_SIZE_MIB
//   Prints the save counter of the record on the image (decoded by the test tree's model of the
//   record); exit 1 when the image holds no intact record.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "volume_images.h"

namespace {

bool parse_unit(const std::string& s, volume_images::volume* u) {
  std::stringstream in(s);
  std::string unit, level, members, mib;
  if (!std::getline(in, unit, ':') || !std::getline(in, level, ':') ||
      !std::getline(in, members, ':') || !std::getline(in, mib))
    return false;
  try {
    u->unit = static_cast<uint32_t>(std::stoul(unit));
    u->level = std::stoi(level);
    std::stringstream m(members);
    for (std::string d; std::getline(m, d, ',');)
      u->members.push_back(static_cast<uint8_t>(std::stoul(d)));
    u->blocks = std::stoull(mib) * 2048;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

int save_counter(const std::string& image, uint64_t drive_blocks) {
  std::vector<uint8_t> disk(ris_model::RECORD_BYTES);
  std::ifstream f(image, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(ris_model::image_offset(drive_blocks)));
  f.read(reinterpret_cast<char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  if (!f) {
    std::fprintf(stderr, "volume_fixture: cannot read the record of %s\n", image.c_str());
    return 1;
  }
  const ris_model::decoded d = ris_model::decode(disk.data());
  if (d.signature != ris_model::SIGNATURE_TEXT || !d.crc_ok()) {
    std::fprintf(stderr, "volume_fixture: %s holds no intact record\n", image.c_str());
    return 1;
  }
  std::printf("%u\n", d.save_counter);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--save-counter") {
    try {
      return save_counter(argv[2], std::stoull(argv[3]) * 2048);
    } catch (const std::exception&) {
      std::fprintf(stderr, "volume_fixture: bad drive size %s\n", argv[3]);
      return 2;
    }
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: volume_fixture DIR DRIVE_SIZE_MIB UNIT:LEVEL:MEMBERS:VOLUME_MIB ...\n");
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
