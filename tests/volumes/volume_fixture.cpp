// Writes drive images that hold a configuration record with the volumes asked for, as the
// controller stores it (the test tree's own model of the record), so that a server started on
// them serves those volumes.
//
// usage: volume_fixture DIR DRIVE_SIZE_MIB UNIT:LEVEL:MEMBERS:VOLUME_MIB ...
//   LEVEL 0 (striped) or 1 (mirrored pairs); MEMBERS a comma list of drive numbers. Every drive
//   named gets DIR/dN.img (sparse, DRIVE_SIZE_MIB large).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ris_decoder.h"

namespace {

// Fields of the record the loader checks that the model's helper leaves unset.
constexpr uint32_t GLOBAL_STATE = 24624;  // one byte per drive, 0 = configured
constexpr uint32_t PAGE_83 = 588;         // in a unit configuration: the volume's identifier
constexpr uint32_t BLOCKS_PER_ROW = 488;  // in a unit configuration
constexpr uint32_t SIGNATURE_VALUE = 0x5A5A4C42;
constexpr uint16_t STRIP_BLOCKS = 128;
// Fault-tolerance codes of the record.
constexpr uint8_t FT_STRIPED = 0;
constexpr uint8_t FT_MIRRORED = 2;
constexpr uint8_t DDM_MIRROR = 1;

struct unit_arg {
  uint32_t unit;
  int level;
  std::vector<uint8_t> members;
  uint64_t blocks;
};

bool parse_unit(const std::string& s, unit_arg* u) {
  std::stringstream in(s);
  std::string unit, level, members, mib;
  if (!std::getline(in, unit, ':') || !std::getline(in, level, ':') || !std::getline(in, members, ':') ||
      !std::getline(in, mib))
    return false;
  u->unit = static_cast<uint32_t>(std::stoul(unit));
  u->level = std::stoi(level);
  std::stringstream m(members);
  for (std::string d; std::getline(m, d, ',');) u->members.push_back(static_cast<uint8_t>(std::stoul(d)));
  u->blocks = std::stoull(mib) * 2048;
  return u->unit < 64 && (u->level == 0 || u->level == 1) && !u->members.empty() &&
         (u->level == 0 || u->members.size() % 2 == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: volume_fixture DIR DRIVE_SIZE_MIB UNIT:LEVEL:MEMBERS:VOLUME_MIB ...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t drive_blocks = std::stoull(argv[2]) * 2048;
  std::vector<uint8_t> mem = ris_model::empty_record();
  std::set<uint8_t> drives;
  for (int i = 3; i < argc; ++i) {
    unit_arg u;
    if (!parse_unit(argv[i], &u)) {
      std::fprintf(stderr, "volume_fixture: bad unit %s\n", argv[i]);
      return 2;
    }
    ris_model::unit_spec s;
    s.ft = u.level == 0 ? FT_STRIPED : FT_MIRRORED;
    s.members = u.members;
    s.strip = STRIP_BLOCKS;
    s.blocks = u.blocks;
    if (u.level == 1) s.ddm = DDM_MIRROR, s.primary = static_cast<uint8_t>(u.members.size() / 2);
    const uint64_t data_drives = u.level == 0 ? u.members.size() : u.members.size() / 2;
    if (u.blocks % (STRIP_BLOCKS * data_drives) != 0 ||
        u.blocks / data_drives > drive_blocks - ris_model::RESERVED_BLOCKS) {
      std::fprintf(stderr, "volume_fixture: unit %u does not fit its drives in whole rows\n", u.unit);
      return 2;
    }
    ris_model::add_unit(mem, u.unit, s);
    uint8_t* c = mem.data() + ris_model::cfg_at(u.unit);
    // With blocks a multiple of the row, the model's per-drive count is right for RAID 0; a
    // mirror's drives each hold the primary's share.
    ris_model::put_le64(c + ris_model::ld::BLOCKS_PER_DRIVE, u.blocks / data_drives);
    c[PAGE_83] = static_cast<uint8_t>(0x60 + u.unit);
    ris_model::put_le32(c + BLOCKS_PER_ROW, static_cast<uint32_t>(STRIP_BLOCKS * data_drives));
    for (uint8_t d : u.members) drives.insert(d);
  }
  for (uint32_t d = 0; d < 256; ++d) mem[GLOBAL_STATE + d] = drives.count(static_cast<uint8_t>(d)) ? 0 : 1;
  ris_model::put_le32(mem.data() + ris_model::CONFIGURATION_SIGNATURE, SIGNATURE_VALUE);
  ris_model::put_le32(mem.data() + ris_model::SAVE_COUNTER, 1);
  mem[ris_model::CONFIGURED_DRIVE_COUNT] = static_cast<uint8_t>(drives.size());
  std::filesystem::create_directories(dir);
  for (uint8_t d : drives) {
    std::vector<uint8_t> m = mem;
    m[ris_model::DRIVE_ID] = d;
    const std::vector<uint8_t> disk = ris_model::encode(std::move(m));
    const std::string path = dir + "/d" + std::to_string(d) + ".img";
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, drive_blocks * 512);
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(ris_model::image_offset(drive_blocks) * 1));
    f.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    if (!f) {
      std::fprintf(stderr, "volume_fixture: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
