// CSMI_PASS_THRU, PAL_PASS_THRU and I2C_NVRAM_PASSTHRU on the booted machine: the phys and the
// SATA signatures are held against the AHCI model's ports, the NVRAM windows against the I2C
// model's own store; every host length and index is tried at its limit and one past it, and no
// byte past the host's buffer is ever written.
#include <cstring>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/ahci/ahci_controller.h"
#include "emu/ahci/ahci_hba.h"
#include "emu/i2c/i2c.h"
#include "hw/ahci_regs.h"
#include "hw/i2c_addresses.h"
#include "kernel/procfs.h"
#include "passthru_machine.h"

namespace {

using pt::answer;

constexpr u8 CSMI_PASS_THRU = 0x68;
constexpr u8 PAL_PASS_THRU = 0x6B;
constexpr u8 I2C_NVRAM_PASSTHRU = 0x46;

// CSMI, as its SAS interface lays the buffers out.
constexpr u32 RETURN_CODE = 20;
constexpr u32 GET_PHY_INFO = 20, GET_LINK_ERRORS = 22, GET_SATA_SIGNATURE = 26;
constexpr u32 PHY_INFO_SIZE = 2080, LINK_ERRORS_SIZE = 48, SIGNATURE_SIZE = 52;
constexpr u32 RC_OK = 0, RC_BAD_CODE = 2, RC_NO_PHY = 2002, RC_NO_SATA_DEVICE = 2009;
constexpr unsigned DRIVE_PORTS = 4;  // ports 0-3 hold the machine's drives
constexpr u8 BOARD_PHYS = 10;        // the board's 6-4 phy layout, of which the AHCI has 6 ports

// I2C NVRAM pass-through: the block and the device ids.
constexpr u32 i2c_block(u32 id, bool write, u32 offset) {
  return id << 24 | (write ? 1u << 16 : 0) | (offset & 0xFFFF);
}
constexpr u32 DEV_LOCAL_NVRAM = 0, DEV_BOOTSTRAP_NVRAM = 3;

class passthru : public pt::passthru_machine {
 protected:
  answer csmi(u32 code, u16 length, std::vector<u8> request) {
    request.resize(length, 0);
    return bmic(CSMI_PASS_THRU, code, length, CISS_XFER_BIDIR, std::move(request));
  }
  answer csmi_phy(u32 code, u32 size, u8 phy) {
    std::vector<u8> r(size, 0);
    if (size > 28) r[28] = phy;
    return csmi(code, static_cast<u16>(size), r);
  }
  answer nv_read(u32 id, u32 offset, u16 length, size_t buffer) {
    // Both ways, as the command's row says: bytes the firmware does not send keep the host's.
    return bmic(I2C_NVRAM_PASSTHRU, i2c_block(id, false, offset), length, CISS_XFER_BIDIR,
                std::vector<u8>(buffer, 0xEE));
  }
  answer nv_write(u32 id, u32 offset, const std::vector<u8>& bytes) {
    return bmic(I2C_NVRAM_PASSTHRU, i2c_block(id, true, offset), static_cast<u16>(bytes.size()),
                CISS_XFER_WRITE, bytes);
  }
  std::vector<u8> model_nvram(u8 address) {
    return emu::i2c_device_contents(machine_->adapter()->fabric, 0, address);
  }
  emu::ahci_hba* hba() {
    return emu::ahci_controller_hba(emu::machine_ahci_controller(*machine_, 0));
  }
};

// ---- CSMI ------------------------------------------------------------------------------------

TEST_F(passthru, csmi_phy_info_in_both_numberings_shows_each_port_and_its_drive) {
  start();
  if (HasFatalFailure()) return;
  for (u32 code : {GET_PHY_INFO, 0xCC770014u}) {
    SCOPED_TRACE(code);
    answer a = csmi(code, PHY_INFO_SIZE, {});
    ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_TRUE(a.guard_intact);
    const std::vector<u8>& b = a.data;
    EXPECT_EQ(pt::le32(b, RETURN_CODE), RC_OK);
    ASSERT_EQ(b[28], BOARD_PHYS);
    std::vector<u8> own_address;
    for (unsigned i = 0; i < 32; ++i) {
      SCOPED_TRACE("phy " + std::to_string(i));
      const size_t e = 32 + 64 * i;
      if (i >= BOARD_PHYS) {
        EXPECT_EQ(std::vector<u8>(b.begin() + e, b.begin() + e + 64), std::vector<u8>(64, 0));
        continue;
      }
      EXPECT_EQ(b[e + 0], 0x10) << "end device";
      EXPECT_EQ(b[e + 2], 0x0F) << "every initiator protocol";
      EXPECT_EQ(b[e + 3], 0) << "no target protocol";
      const std::vector<u8> address(b.begin() + e + 12, b.begin() + e + 20);
      if (own_address.empty()) own_address = address;
      EXPECT_EQ(address, own_address) << "one controller address below 24 phys";
      EXPECT_EQ(b[e + 20], i) << "phy identifier";
      EXPECT_EQ(b[e + 28], i) << "port identifier";
      EXPECT_EQ(b[e + 30] >> 4, b[e + 30] & 0xF) << "minimum rate in both nibbles";
      EXPECT_EQ(b[e + 31] >> 4, b[e + 31] & 0xF) << "maximum rate in both nibbles";
      EXPECT_LE(b[e + 30] & 0xF, b[e + 31] & 0xF);
      EXPECT_EQ(b[e + 32], 0) << "phy change count";
      EXPECT_EQ(b[e + 33], 3) << "auto-discover";
      const bool drive = i < DRIVE_PORTS;
      EXPECT_EQ(b[e + 29] >= 8, drive) << "negotiated rate " << int(b[e + 29]);
      EXPECT_EQ(b[e + 36], drive ? 0x10 : 0) << "attached end device";
      EXPECT_EQ(b[e + 38], 0) << "attached initiator protocols";
      EXPECT_EQ(b[e + 39], drive ? 0x05 : 0) << "attached SATA target";
      EXPECT_EQ(b[e + 56], 0) << "attached phy identifier";
    }
    EXPECT_NE(own_address, std::vector<u8>(8, 0)) << "the board's world wide id";
  }
}

TEST_F(passthru, csmi_phy_info_into_a_short_buffer_warns_and_returns_its_first_bytes) {
  start();
  if (HasFatalFailure()) return;
  const answer whole = csmi(GET_PHY_INFO, PHY_INFO_SIZE, {});
  const u64 mark = klog_last_seq();
  answer a = csmi(GET_PHY_INFO, 100, {});
  ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(
      klog_contains(ztest::log_literal(
                        "WARNING: CSMI buffer size requested not as large as expected (2080, 100)"),
                    mark));
  EXPECT_TRUE(a.guard_intact) << "nothing past the host's 100 bytes";
  EXPECT_EQ(a.data, std::vector<u8>(whole.data.begin(), whole.data.begin() + 100));
}

TEST_F(passthru, csmi_sata_signature_is_the_fis_the_drive_posted) {
  start();
  if (HasFatalFailure()) return;
  for (u32 code : {GET_SATA_SIGNATURE, 0xCC770020u}) {
    for (unsigned port = 0; port < DRIVE_PORTS; ++port) {
      SCOPED_TRACE("code " + std::to_string(code) + " port " + std::to_string(port));
      answer a = csmi_phy(code, SIGNATURE_SIZE, static_cast<u8>(port));
      ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
      EXPECT_TRUE(a.guard_intact);
      ASSERT_EQ(pt::le32(a.data, RETURN_CODE), RC_OK);
      EXPECT_EQ(a.data[28], port);
      // The register D2H FIS of a device's reset, built from the signature the model's port
      // holds (PxSIG: count, LBA low, mid, high).
      const u32 sig =
          static_cast<u32>(emu::ahci_hba_read(hba(), hw::ahci_port_base(port) + hw::PORT_SIG, 4));
      ASSERT_EQ(sig, hw::SIG_ATA);
      std::vector<u8> fis(20, 0);
      fis[hw::D2H_TYPE] = hw::FIS_TYPE_REG_D2H;
      fis[hw::D2H_STATUS] = 0x50;  // DRDY | DSC
      fis[hw::D2H_ERROR] = 0x01;   // diagnostics passed
      fis[hw::D2H_COUNT] = static_cast<u8>(sig);
      fis[hw::D2H_LBA0] = static_cast<u8>(sig >> 8);
      fis[hw::D2H_LBA1] = static_cast<u8>(sig >> 16);
      fis[hw::D2H_LBA2] = static_cast<u8>(sig >> 24);
      EXPECT_EQ(std::vector<u8>(a.data.begin() + 32, a.data.end()), fis);
    }
  }
}

// Phy numbers at the edge of the board's phys, unknown codes and short buffers.
TEST_F(passthru, csmi_phy_numbers_codes_and_lengths_at_their_limits) {
  start();
  if (HasFatalFailure()) return;
  const u8 phys = BOARD_PHYS;
  struct edge {
    const char* what;
    u32 code;
    u32 size;
    u8 phy;
    u32 return_code;
  };
  const edge edges[] = {
      {"signature of the last phy, which has no drive", GET_SATA_SIGNATURE, SIGNATURE_SIZE,
       static_cast<u8>(phys - 1), RC_NO_SATA_DEVICE},
      {"signature one phy past the board's", GET_SATA_SIGNATURE, SIGNATURE_SIZE, phys, RC_NO_PHY},
      {"signature of phy 255", GET_SATA_SIGNATURE, SIGNATURE_SIZE, 255, RC_NO_PHY},
      {"link errors of a linked phy", GET_LINK_ERRORS, LINK_ERRORS_SIZE, 0, RC_OK},
      {"link errors of the last phy", GET_LINK_ERRORS, LINK_ERRORS_SIZE, static_cast<u8>(phys - 1),
       RC_OK},
      {"link errors one phy past the board's", GET_LINK_ERRORS, LINK_ERRORS_SIZE, phys, RC_NO_PHY},
      {"code 27 is not a CSMI code", 27, 28, 0, RC_BAD_CODE},
      {"a code of the second numbering that does not exist", 0xCC770021u, 28, 0, RC_BAD_CODE},
  };
  for (const edge& e : edges) {
    SCOPED_TRACE(e.what);
    answer a = csmi_phy(e.code, e.size, e.phy);
    ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS) << "CSMI reports in its return code";
    EXPECT_TRUE(a.guard_intact);
    EXPECT_EQ(pt::le32(a.data, RETURN_CODE), e.return_code);
    if (e.code == GET_LINK_ERRORS && e.return_code == RC_OK) {
      EXPECT_EQ(a.data[28], e.phy) << "the phy the host asked for comes back";
      EXPECT_EQ(std::vector<u8>(a.data.begin() + 32, a.data.end()), std::vector<u8>(16, 0))
          << "no errors counted";
    }
  }
  // A signature request shorter than its structure: the host's 30 bytes, no more.
  answer short_sig = csmi_phy(GET_SATA_SIGNATURE, 30, 0);
  ASSERT_EQ(short_sig.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(short_sig.guard_intact);
  EXPECT_EQ(pt::le32(short_sig.data, RETURN_CODE), RC_OK);
  // SMP, in either numbering, goes to the SCSI mapper, which has no expander to send it to here.
  EXPECT_EQ(csmi(23, 2096, {}).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(csmi(0xCC770017u, 2096, {}).command_status, CISS_CMD_INVALID);
}

// ---- PAL pass-through ---------------------------------------------------------------------------

TEST_F(passthru, pal_pass_through_reaches_only_roots_that_exist) {
  start();
  if (HasFatalFailure()) return;
  // Root 0 is the AHCI adapter: the command is queued to its own device index, which takes no
  // SCSI commands, and completes as a failure without touching the host's buffer.
  answer root0 = bmic(PAL_PASS_THRU, 0, 0, CISS_XFER_BIDIR, std::vector<u8>(64, 0xEE), 0);
  EXPECT_NE(root0.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(root0.guard_intact);
  EXPECT_EQ(root0.data, std::vector<u8>(64, 0xEE));
  // One past the last root, and the highest index, are refused.
  for (u8 root : {u8{1}, u8{2}, u8{255}}) {
    SCOPED_TRACE(int(root));
    answer a = bmic(PAL_PASS_THRU, 0, 0, CISS_XFER_BIDIR, std::vector<u8>(64, 0xEE), root);
    EXPECT_EQ(a.command_status, CISS_CMD_INVALID);
    EXPECT_TRUE(a.guard_intact);
  }
  // The console's requests do not come through the CISS transport: refused.
  const u64 mark = klog_last_seq();
  long written = -1;
  (void)ztest::wait_for(
      [&] { return (written = proc_write("driver/zorva/zorva0", "bmic pal_pass_thru\n")) >= 0; },
      5 * HZ, 50);
  ASSERT_GT(written, 0);
  EXPECT_TRUE(
      klog_wait_for(ztest::log_literal("bmic_pal_pass_thru: only supported with CISS"), 300, mark));
  // The machine still serves commands.
  answer csmi_after = csmi(GET_PHY_INFO, PHY_INFO_SIZE, {});
  EXPECT_EQ(csmi_after.command_status, CISS_CMD_SUCCESS);
}

// ---- I2C NVRAM ---------------------------------------------------------------------------------

TEST_F(passthru, i2c_nvram_reads_and_writes_the_devices_store) {
  start();
  if (HasFatalFailure()) return;
  // Reads: the model's bytes, at the start and at the end of the window.
  const std::vector<u8> local = model_nvram(hw::I2C_ADDR_LOCAL_NVRAM);
  const u32 LOCAL_NVRAM_WINDOW = static_cast<u32>(local.size());
  ASSERT_GE(LOCAL_NVRAM_WINDOW, 4096u);
  for (u32 offset : {0u, 640u, LOCAL_NVRAM_WINDOW - 256}) {
    SCOPED_TRACE(offset);
    answer a = nv_read(DEV_LOCAL_NVRAM, offset, 256, 256);
    ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_TRUE(a.guard_intact);
    EXPECT_EQ(a.data, std::vector<u8>(local.begin() + offset, local.begin() + offset + 256));
  }
  const std::vector<u8> boot = model_nvram(hw::I2C_ADDR_BOOTSTRAP_NVRAM);
  answer b = nv_read(DEV_BOOTSTRAP_NVRAM, 0, 128, 128);
  ASSERT_EQ(b.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(b.data, std::vector<u8>(boot.begin(), boot.begin() + 128));

  // A write lands in the model's store, and nowhere else.
  std::vector<u8> pattern(48);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(0x30 + i * 5);
  const u32 at = LOCAL_NVRAM_WINDOW - 48;
  answer w = nv_write(DEV_LOCAL_NVRAM, at, pattern);
  ASSERT_EQ(w.command_status, CISS_CMD_SUCCESS);
  std::vector<u8> expected = local;
  std::copy(pattern.begin(), pattern.end(), expected.begin() + at);
  EXPECT_EQ(model_nvram(hw::I2C_ADDR_LOCAL_NVRAM), expected);
  answer back = nv_read(DEV_LOCAL_NVRAM, at, 48, 48);
  EXPECT_EQ(back.data, pattern);
}

TEST_F(passthru, i2c_nvram_ids_offsets_and_lengths_at_their_limits) {
  start();
  if (HasFatalFailure()) return;
  const std::vector<u8> before = model_nvram(hw::I2C_ADDR_LOCAL_NVRAM);
  const u32 LOCAL_NVRAM_WINDOW = static_cast<u32>(before.size());  // the part's whole size
  ASSERT_GE(LOCAL_NVRAM_WINDOW, 4096u);
  struct edge {
    const char* what;
    u32 id;
    u32 offset;
    u16 length;
    size_t buffer;
    u16 command_status;
    size_t bytes;  // bytes the host receives
  };
  const edge edges[] = {
      {"the window's last 16 bytes", DEV_LOCAL_NVRAM, LOCAL_NVRAM_WINDOW - 16, 16, 16,
       CISS_CMD_SUCCESS, 16},
      {"one byte past the window", DEV_LOCAL_NVRAM, LOCAL_NVRAM_WINDOW - 15, 16, 16,
       CISS_CMD_INVALID, 0},
      {"16 bytes from 6 before the end", DEV_LOCAL_NVRAM, LOCAL_NVRAM_WINDOW - 6, 16, 16,
       CISS_CMD_INVALID, 0},
      {"the highest offset", DEV_LOCAL_NVRAM, 0xFFFF, 1, 1, CISS_CMD_INVALID, 0},
      {"length 0", DEV_LOCAL_NVRAM, 0, 0, 16, CISS_CMD_INVALID, 0},
      {"a length above the host's buffer is cut to it", DEV_LOCAL_NVRAM, 0, 64, 16,
       CISS_CMD_SUCCESS, 16},
      {"the highest board id", 3, 0, 16, 16, CISS_CMD_SUCCESS, 16},
      {"id 8: no device", 8, 0, 16, 16, CISS_CMD_INVALID, 0},
      {"id 255: no device", 255, 0, 16, 16, CISS_CMD_INVALID, 0},
  };
  for (const edge& e : edges) {
    SCOPED_TRACE(e.what);
    answer a = nv_read(e.id, e.offset, e.length, e.buffer);
    EXPECT_EQ(a.command_status, e.command_status);
    EXPECT_TRUE(a.guard_intact) << "nothing past the host's buffer";
    if (e.id == DEV_LOCAL_NVRAM && e.bytes) {
      EXPECT_EQ(std::vector<u8>(a.data.begin(), a.data.begin() + static_cast<long>(e.bytes)),
                std::vector<u8>(before.begin() + e.offset, before.begin() + e.offset + e.bytes));
    }
    for (size_t i = e.bytes; i < e.buffer; ++i)
      ASSERT_EQ(a.data[i], 0xEE) << "byte " << i << " was not sent";
  }
  // Writes past the window change nothing.
  EXPECT_EQ(
      nv_write(DEV_LOCAL_NVRAM, LOCAL_NVRAM_WINDOW - 15, std::vector<u8>(16, 0x77)).command_status,
      CISS_CMD_INVALID);
  EXPECT_EQ(nv_write(8, 0, std::vector<u8>(16, 0x77)).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(model_nvram(hw::I2C_ADDR_LOCAL_NVRAM), before);

  // Backplane ids: the board has three internal signal groups (ids 4-6) and no external
  // connector. A group whose cage bus holds no backplane NVRAM is tried and moves nothing: the
  // controller says so and answers with sense; id 7 names a group the board does not have:
  // invalid field in the parameter list.
  for (u32 id : {4u, 6u}) {
    SCOPED_TRACE(id);
    const u64 mark = klog_last_seq();
    answer a = nv_write(id, 0, std::vector<u8>(16, 0x77));
    EXPECT_EQ(a.command_status, CISS_CMD_TARGET_STATUS);
    EXPECT_EQ(a.sense_length, 18);
    EXPECT_TRUE(klog_wait_for(
        ztest::log_literal("Unable to write to dev_id " + std::to_string(id)), 300, mark));
  }
  answer missing = nv_write(7, 0, std::vector<u8>(16, 0x77));
  EXPECT_EQ(missing.command_status, CISS_CMD_INVALID);
  EXPECT_EQ(missing.scsi_status, 0x02);
  ASSERT_EQ(missing.sense_length, 18);
  EXPECT_EQ(missing.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(missing.sense[12], 0x26);
  EXPECT_EQ(missing.sense[13], 0x00);
  // A backplane window is bounded by the backplane NVRAM's 128 bytes before the device layer
  // sees it.
  EXPECT_EQ(nv_read(4, 120, 16, 16).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(model_nvram(hw::I2C_ADDR_LOCAL_NVRAM), before);
}

}  // namespace
