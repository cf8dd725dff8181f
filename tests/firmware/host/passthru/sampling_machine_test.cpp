// The management processor's sampling command (OVK_INIT) on the booted machine: the snapshot is
// decoded by the test's own decoder and held against the drive models, the configuration the
// test installed and the controller's other reports; a host buffer shorter than the snapshot
// gets its first bytes and the truncation flag, and nothing past the buffer is written.
#include <cstring>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"
#include "hw/i2c_addresses.h"
#include "passthru_machine.h"
#include "sampling_decoder.h"

namespace {

using pt::answer;
using pt::decode_sample;
using pt::sample;

constexpr u8 OVK_INIT = 0x1A;
constexpr u8 ID_CTLR = 0x11;
constexpr u32 CONTROLLER = 0x10000, VOLUMES = 0x20000, INTERNAL_DRIVES = 0x100000,
              EXTERNAL_DRIVES = 0x200000;
constexpr u32 REPLY_MAX = 12500;
constexpr u64 DRIVE_SECTORS = 2097152;  // size=1G
constexpr u64 VOLUME_BLOCKS = 1u << 20;
constexpr u16 F_PRESENT = 0x0001, F_CONFIGURED = 0x0004, F_ABSENT = 0x0100;

class sampling_machine : public pt::passthru_machine {
 protected:
  answer sample_with(u32 mask, u16 buffer_bytes, u8 fill = 0xEE) {
    return bmic(OVK_INIT, mask, buffer_bytes, CISS_XFER_READ, std::vector<u8>(buffer_bytes, fill));
  }
  u32 mask_handed_on() {
    mrv_guard lock;
    return ps.periodic_sampling_control;
  }
  // A volume over the drives given (their device indexes), as the configuration holds it.
  void install_volume(std::vector<u8> members) {
    fixture_.volume(0, VOLUME_BLOCKS, static_cast<u32>(members.size()));
    for (size_t m = 0; m < members.size(); ++m) fixture_.ld(0)[LD_DRIVE_MAP + m] = members[m];
    mrv_guard lock;
    fixture_.install();
    update_unit_to_array();
  }
  tgt::fixture_ris fixture_;
};

TEST_F(sampling_machine, the_snapshot_holds_the_controller_the_volume_and_every_drive) {
  start();
  if (HasFatalFailure()) return;
  install_volume({0, 1});
  const u32 period = 5;
  const u32 mask = CONTROLLER | VOLUMES | INTERNAL_DRIVES | EXTERNAL_DRIVES | period;
  answer a = sample_with(mask, 4096);
  ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(a.guard_intact);
  const sample s = decode_sample(a.data);
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(mask_handed_on(), mask) << "the sections and the period go to the sampling channel";

  // Header: version 9, the mask, every byte accounted for, no flags.
  EXPECT_EQ(s.version, 9);
  EXPECT_EQ(s.mask, mask);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.reserved, 0u);
  const u32 expected_used = 16 + 64 + (8 + 40) + 4 + (8 + 4 * 112);
  EXPECT_EQ(s.bytes_used, expected_used);
  EXPECT_EQ(s.black_box_at, expected_used) << "no black-box section was asked for";

  // Controller: the PCI record as the local NVRAM holds it, the identity ID_CTLR reports, no
  // temperature sensor on this board.
  ASSERT_TRUE(s.has_controller);
  const std::vector<u8> nvram =
      emu::i2c_device_contents(machine_->adapter()->fabric, 0, hw::I2C_ADDR_LOCAL_NVRAM);
  ASSERT_GE(nvram.size(), 648u);
  EXPECT_EQ(s.controller.pci, pt::le32(nvram, 644));
  answer id = bmic(ID_CTLR, 0, 341, CISS_XFER_READ, std::vector<u8>(341));
  ASSERT_EQ(id.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(s.controller.subsystem, pt::le32(id.data, 26));
  std::string product = s.controller.product;
  product.resize(std::strlen(product.c_str()));
  EXPECT_FALSE(product.empty());
  EXPECT_EQ(pt::padded(product, 16), pt::text(id.data, 208, 16));
  EXPECT_EQ(s.controller.firmware, pt::text(id.data, 5, 4));
  EXPECT_EQ(s.controller.word48, 32);
  EXPECT_EQ(s.controller.word50, 64);
  EXPECT_EQ(s.controller.last_lockup, id.data[188]);
  EXPECT_EQ(s.controller.temperature, 255);
  EXPECT_EQ(s.controller.caution, 255);
  EXPECT_EQ(s.controller.maximum, 0);
  EXPECT_EQ(s.controller.asic, id.data[40]) << "'A' + the ASIC version, as ID_CTLR reports it";

  // The one volume, as installed.
  ASSERT_EQ(s.volume_entries.size(), 1u);
  const pt::sampled_volume& v = s.volume_entries[0];
  EXPECT_EQ(v.unit, 0);
  EXPECT_EQ(v.flags, 0);
  std::vector<u8> page83(16);
  page83[0] = 0x60;
  for (u8 i = 1; i < 16; ++i) page83[i] = i;
  EXPECT_EQ(v.page_83, page83);
  EXPECT_EQ(v.array, 0);
  EXPECT_EQ(v.fault_tolerance, 3);
  EXPECT_EQ(v.distribution, 2);
  EXPECT_EQ(v.state, 0) << "OK";
  EXPECT_EQ(v.block_size, 512);
  EXPECT_EQ(v.blocks, VOLUME_BLOCKS);

  // Four drives in index order; the members are marked configured and in array 0.
  ASSERT_EQ(s.drive_entries.size(), 4u);
  for (u16 d = 0; d < 4; ++d) {
    SCOPED_TRACE("drive " + std::to_string(d));
    const pt::sampled_drive& e = s.drive_entries[d];
    const emu::sata_drive_config& cfg = emu::sata_drive_get_config(drive(d));
    EXPECT_EQ(e.number, d);
    EXPECT_EQ(e.flags, d < 2 ? F_PRESENT | F_CONFIGURED : F_PRESENT);
    EXPECT_EQ(e.vendor, "ATA     ");
    EXPECT_EQ(e.product, pt::padded(cfg.model, 16));
    EXPECT_EQ(e.serial.substr(0, 20), pt::padded(cfg.serial, 20));
    EXPECT_EQ(e.serial.substr(20), std::string(20, '\0'));
    EXPECT_EQ(e.revision, cfg.firmware.substr(4, 4));
    EXPECT_EQ(e.array, d < 2 ? 0 : 0xFFFF);
    EXPECT_EQ(e.device_type, 1) << "SATA";
    // The temperatures the drive record holds (the monitor fills them in; they are not the
    // snapshot's to read from the drive).
    u8 current = 0, threshold = 0, maximum = 0;
    {
      mrv_guard lock;
      current = drive_params[d].current_temp;
      threshold = drive_params[d].threshold_temp;
      maximum = drive_params[d].max_temp;
    }
    EXPECT_EQ(e.temperature, current);
    EXPECT_EQ(e.threshold, threshold);
    EXPECT_EQ(e.maximum, maximum);
    EXPECT_EQ(e.failure_reason, 0);
    EXPECT_EQ(e.blocks, DRIVE_SECTORS);
    EXPECT_EQ(e.block_size, 512);
    EXPECT_GE(e.link_rate0, 8) << "a linked phy";
    EXPECT_EQ(e.link_rate1, 0) << "a SATA drive has one phy";
  }
}

TEST_F(sampling_machine, a_configured_drive_that_is_missing_is_reported_absent) {
  // Three drives present; the volume names a fourth that is not there.
  start({pt::kMachine[0], pt::kMachine[1], pt::kMachine[2], pt::kMachine[3]});
  if (HasFatalFailure()) return;
  install_volume({0, 3});
  answer a = sample_with(INTERNAL_DRIVES | EXTERNAL_DRIVES, 1024);
  ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
  const sample s = decode_sample(a.data);
  ASSERT_EQ(s.error, "");
  ASSERT_EQ(s.drive_entries.size(), 4u);
  const u16 expected_flags[4] = {F_PRESENT | F_CONFIGURED, F_PRESENT, F_PRESENT,
                                 F_ABSENT | F_CONFIGURED};
  for (u16 d = 0; d < 4; ++d) {
    SCOPED_TRACE("drive " + std::to_string(d));
    EXPECT_EQ(s.drive_entries[d].number, d);
    EXPECT_EQ(s.drive_entries[d].flags, expected_flags[d]);
  }
  EXPECT_EQ(s.drive_entries[3].temperature, 0xFF);
  EXPECT_EQ(s.drive_entries[3].blocks, 0u);
}

// Masks and buffer sizes at the edges: what is used, what the host gets, the truncation flag.
TEST_F(sampling_machine, buffer_sizes_and_empty_sections_at_their_limits) {
  start();
  if (HasFatalFailure()) return;
  const u32 full_mask = CONTROLLER | INTERNAL_DRIVES;
  const u32 full_used = 16 + 64 + 4 + 4 + (8 + 4 * 112);
  struct edge {
    const char* what;
    u32 mask;
    u16 buffer;
    u32 used;
    bool truncated;
  };
  const edge edges[] = {
      {"nothing asked: the header and four empty sections", 0, 256, 32, false},
      {"the volume section without a configuration is empty", VOLUMES, 256, 32, false},
      {"the controller into 64 bytes", CONTROLLER, 64, 92, true},
      {"a buffer of exactly the bytes used", full_mask, static_cast<u16>(full_used), full_used,
       false},
      {"one byte short", full_mask, static_cast<u16>(full_used - 1), full_used, true},
      {"a buffer larger than the largest reply", full_mask, REPLY_MAX + 500, full_used, false},
  };
  for (const edge& e : edges) {
    SCOPED_TRACE(e.what);
    answer a = sample_with(e.mask, e.buffer);
    ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_TRUE(a.guard_intact);
    EXPECT_EQ(mask_handed_on(), e.mask);
    EXPECT_EQ(pt::le16(a.data, 0), 9);
    EXPECT_EQ(pt::le32(a.data, 8), e.used);
    EXPECT_EQ(pt::le16(a.data, 2) & 1, e.truncated ? 1 : 0);
    // What the host gets: the reply up to its buffer or the largest reply, zeros after the bytes
    // used.
    const size_t delivered = std::min<size_t>(e.buffer, REPLY_MAX);
    for (size_t i = e.used; i < delivered; ++i) ASSERT_EQ(a.data[i], 0) << "byte " << i;
    if (!e.truncated) {
      const sample s = decode_sample(a.data);
      EXPECT_EQ(s.error, "");
      EXPECT_EQ(s.black_box_at, e.used);
    }
  }
  // With 64 bytes the host has the header and the start of the controller section.
  answer a = sample_with(CONTROLLER, 64);
  EXPECT_EQ(pt::le32(a.data, 16), 64u) << "the controller section's length";
}

}  // namespace
