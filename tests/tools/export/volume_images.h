// Drive images that hold a configuration record with the volumes asked for, as the controller
// stores it (written with the test tree's own model of the record), so that a server started on
// them serves those volumes. Header-only; needs zlib.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ris_decoder.h"

namespace volume_images {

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

struct volume {
  uint32_t unit;
  int level;  // 0 striped, 1 mirrored pairs
  std::vector<uint8_t> members;
  uint64_t blocks;  // 512-byte blocks
};

// Writes DIR/dN.img (sparse, drive_blocks large) for every member drive; "" or what is wrong.
inline std::string write(const std::string& dir, uint64_t drive_blocks,
                         const std::vector<volume>& volumes) {
  std::vector<uint8_t> mem = ris_model::empty_record();
  std::set<uint8_t> drives;
  for (const volume& u : volumes) {
    if (u.unit >= 64 || u.members.empty() || (u.level != 0 && u.level != 1) ||
        (u.level == 1 && u.members.size() % 2 != 0))
      return "unit " + std::to_string(u.unit) + ": bad level or members";
    ris_model::unit_spec s;
    s.ft = u.level == 0 ? FT_STRIPED : FT_MIRRORED;
    s.members = u.members;
    s.strip = STRIP_BLOCKS;
    s.blocks = u.blocks;
    if (u.level == 1) s.ddm = DDM_MIRROR, s.primary = static_cast<uint8_t>(u.members.size() / 2);
    const uint64_t data_drives = u.level == 0 ? u.members.size() : u.members.size() / 2;
    if (u.blocks % (STRIP_BLOCKS * data_drives) != 0 ||
        u.blocks / data_drives > drive_blocks - ris_model::RESERVED_BLOCKS)
      return "unit " + std::to_string(u.unit) + " does not fit its drives in whole rows";
    ris_model::add_unit(mem, u.unit, s);
    uint8_t* c = mem.data() + ris_model::cfg_at(u.unit);
    // A mirror's drives each hold the primary's share (the model's helper divides by all).
    ris_model::put_le64(c + ris_model::ld::BLOCKS_PER_DRIVE, u.blocks / data_drives);
    c[PAGE_83] = static_cast<uint8_t>(0x60 + u.unit);
    ris_model::put_le32(c + BLOCKS_PER_ROW, static_cast<uint32_t>(STRIP_BLOCKS * data_drives));
    for (uint8_t d : u.members) drives.insert(d);
  }
  for (uint32_t d = 0; d < 256; ++d)
    mem[GLOBAL_STATE + d] = drives.count(static_cast<uint8_t>(d)) ? 0 : 1;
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
    f.seekp(static_cast<std::streamoff>(ris_model::image_offset(drive_blocks)));
    f.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    if (!f) return "cannot write " + path;
  }
  return "";
}

}  // namespace volume_images
