// The diagnostic pass-through's device interface over a SAS domain of two chained expanders with
// three bays each: the searches of the device table, and each expander's drive and rate maps,
// held against the domain's phy layout (upstream port 0-3, one phy per bay, the enclosure
// processor's virtual phy, the downstream port of four phys, the rest vacant).
#include <string>
#include <vector>

#include "emu/sas/sas_domain.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "interface/byteorder.h"
#include "interface/ciss_codes.h"
#include "volume_io_fixture.h"

namespace {

constexpr u32 DIAG_BOXES = 2, DIAG_BAYS = 3, DIAG_SEP_NVRAM = 32768;

class sas_device_api : public volume_io {
 protected:
  void SetUp() override {
    volume_io::SetUp();
    emu::register_sas_device_model();
    boot_and_load({"device = sas boxes=" + std::to_string(DIAG_BOXES) +
                   " bays=" + std::to_string(DIAG_BAYS) + " size=262144 sep_nvram=" +
                   std::to_string(DIAG_SEP_NVRAM)},
                  "SAS_ECHO", dir_.path());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
    ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 120 * HZ, log_mark_));
    domain_ = emu::machine_sas_domain(*machine_);
    ASSERT_NE(domain_, nullptr);
  }
  std::vector<u8> device_api(u8 sub, u16 device, u16 parameter, u32 length, u16* status = nullptr,
                             const std::vector<u8>* out = nullptr, u16 offset = 0) {
    const std::vector<u8> cdb = {static_cast<u8>(out ? 0x27 : 0x26),
                                 0,
                                 static_cast<u8>(device),
                                 static_cast<u8>(device >> 8),
                                 static_cast<u8>(parameter),
                                 static_cast<u8>(parameter >> 8),
                                 0x42,
                                 0,
                                 0x80,
                                 sub,
                                 static_cast<u8>(offset),
                                 static_cast<u8>(offset >> 8)};
    const ztest::passthru_answer a =
        out ? ztest::passthru(dev_, {}, cdb, CISS_XFER_WRITE, *out, 600)
            : ztest::passthru(dev_, {}, cdb, CISS_XFER_READ, std::vector<u8>(length, 0xEE), 600);
    if (status) *status = a.command_status;
    return a.data;
  }
  // The device index the firmware gave the device with this SAS address, or -1.
  static int index_of(u64 address) {
    mrv_guard lock;
    for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
      const pal_device_info* e = pal_entry(i);
      if (!pal_present(e)) continue;
      if (zbytes::be64(e->Path[e->ActivePath & 3].WWN) == address) return static_cast<int>(i);
    }
    return -1;
  }
  emu::sas_domain_ptr domain_;
};

u64 le64(const std::vector<u8>& b) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b.at(static_cast<size_t>(i));
  return v;
}

TEST_F(sas_device_api, expander_maps_follow_the_domains_phy_layout) {
  std::vector<emu::sas_dev_entry> expanders;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::expander) expanders.push_back(e);
  ASSERT_EQ(expanders.size(), DIAG_BOXES);
  for (u32 x = 0; x < DIAG_BOXES; ++x) {
    SCOPED_TRACE("expander " + std::to_string(x));
    const int index = index_of(expanders[x].sas_address);
    ASSERT_GE(index, 0);
    const u16 d = static_cast<u16>(index);
    // Bays on phys 4 .. 4 + bays - 1, the SEP on the next, the downstream port after it.
    u64 drives = 0;
    for (u32 b = 0; b < DIAG_BAYS; ++b) drives |= 1ull << (4 + b);
    const u64 upstream = 0xF;
    const u64 downstream = x + 1 < DIAG_BOXES ? 0xFull << (4 + DIAG_BAYS + 1) : 0;
    const u64 rates = upstream | drives | downstream;  // the SEP is never in the rate map
    EXPECT_EQ(le64(device_api(0x16, d, 0, 8)), drives);
    EXPECT_EQ(le64(device_api(0x17, d, 0, 8)), rates);
    // The domain links every phy at 6 Gb/s (rate code 0x0A = 2 + 8).
    EXPECT_EQ(le64(device_api(0x18, d, 2, 8)), rates);
    EXPECT_EQ(le64(device_api(0x18, d, 3, 8)), 0u);
    EXPECT_EQ(le64(device_api(0x18, d, 247, 8)), rates) << "247: any rate, as 0x17";
    // The box requests answer their empty forms for a device that is no SEP of an SES box.
    EXPECT_EQ(le64(device_api(0x14, d, 0, 8)), 0u);
    EXPECT_EQ(device_api(0x15, d, 0, 4), (std::vector<u8>{0, 0, 0, 0})) << "a count of 0";
    EXPECT_EQ(device_api(0x20, d, 0, 6), (std::vector<u8>{0, 0, ' ', ' ', ' ', ' '}));
  }
  // A disk has no expander maps; a buffer shorter than the reply gets what fits.
  int disk = -1;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::disk && disk < 0) disk = index_of(e.sas_address);
  ASSERT_GE(disk, 0);
  EXPECT_EQ(le64(device_api(0x16, static_cast<u16>(disk), 0, 8)), 0u);
  EXPECT_EQ(device_api(0x17, static_cast<u16>(index_of(expanders[0].sas_address)), 0, 3),
            (std::vector<u8>{0x7F, 0x0F, 0x00}))
      << "the first three bytes of the rate map";
  u16 status = 0;
  (void)device_api(0x16, 32, 0, 8, &status);
  EXPECT_EQ(status, CISS_CMD_INVALID) << "device index past the table";
}

TEST_F(sas_device_api, the_searches_walk_the_table_by_type_and_flag) {
  // Expected: the present devices of each type in index order, from the PAL table read here.
  std::vector<u16> expanders, seps, any;
  {
    mrv_guard lock;
    for (u16 i = 0; i < 32; ++i) {
      const pal_device_info* e = pal_entry(i);
      if (!pal_present(e)) continue;
      any.push_back(i);
      if (e->DeviceType == PAL_DEV_EXPANDER) expanders.push_back(i);
      if (e->DeviceType == PAL_DEV_SEP) seps.push_back(i);
    }
  }
  ASSERT_EQ(expanders.size(), DIAG_BOXES);
  ASSERT_EQ(seps.size(), DIAG_BOXES);
  auto walk = [&](u16 filter) {
    std::vector<u16> out;
    u16 at = 0xFFFF;
    for (u32 n = 0; n < 40; ++n) {
      const std::vector<u8> r = device_api(0x00, at, filter, 2);
      const u16 next = static_cast<u16>(r.at(0) | r.at(1) << 8);
      if (next == 0xFFFF) break;
      out.push_back(next);
      at = next;
    }
    return out;
  };
  EXPECT_EQ(walk(0x00FF), any);
  EXPECT_EQ(walk(PAL_DEV_EXPANDER), expanders);
  EXPECT_EQ(walk(PAL_DEV_SEP), seps);
  // No expander of this domain is an on-board one: the search for the flag finds none, the
  // search for its absence finds them all.
  EXPECT_EQ(walk(0x2000 | PAL_DEV_EXPANDER), std::vector<u16>{});
  EXPECT_EQ(walk(0x4000 | PAL_DEV_EXPANDER), expanders);
  // Start-up set up an SES box for each enclosure processor: the search for SEPs of SES boxes
  // finds them all.
  EXPECT_EQ(walk(0x1000), seps);
}

// An enclosure processor's buffer written and read through the interface in pieces of at most
// 8 KiB at the offset the request names: the model's NVRAM holds what was written, where it was
// written, and the read brings the same back; a transfer past the buffer fails.
TEST_F(sas_device_api, an_enclosure_buffer_is_written_and_read_in_pieces_at_its_offset) {
  u64 sep_address = 0;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::sep && !sep_address) sep_address = e.sas_address;
  const int sep = index_of(sep_address);
  ASSERT_GE(sep, 0);
  constexpr u16 OFFSET = 100;
  constexpr u32 LENGTH = 20000;  // pieces of 8,192, 8,192 and 3,616 bytes
  std::vector<u8> data(LENGTH);
  for (u32 i = 0; i < LENGTH; ++i) data[i] = static_cast<u8>(i * 7 + i / 251);
  u16 status = 0xFFFF;
  (void)device_api(0x10, static_cast<u16>(sep), 3, LENGTH, &status, &data, OFFSET);
  EXPECT_EQ(status, CISS_CMD_SUCCESS);
  // The model's NVRAM, read with the model's own READ BUFFER (mode 2, buffer 3).
  std::vector<u8> nvram(DIAG_SEP_NVRAM, 0);
  const u8 cdb[16] = {0x3C, 0x02, 0x03, 0, 0, 0, static_cast<u8>(DIAG_SEP_NVRAM >> 16),
                      static_cast<u8>(DIAG_SEP_NVRAM >> 8), static_cast<u8>(DIAG_SEP_NVRAM)};
  ASSERT_EQ(emu::sas_domain_scsi(domain_.get(), sep_address, cdb, nvram.data(), DIAG_SEP_NVRAM).status, 0);
  EXPECT_EQ(std::vector<u8>(nvram.begin(), nvram.begin() + OFFSET), std::vector<u8>(OFFSET, 0));
  EXPECT_EQ(std::vector<u8>(nvram.begin() + OFFSET, nvram.begin() + OFFSET + LENGTH), data);
  EXPECT_EQ(nvram[OFFSET + LENGTH], 0);
  // Read back at the same offset, and at an offset 8,192 further (the tail of the data).
  EXPECT_EQ(device_api(0x10, static_cast<u16>(sep), 3, LENGTH, &status, nullptr, OFFSET), data);
  EXPECT_EQ(status, CISS_CMD_SUCCESS);
  const std::vector<u8> tail = device_api(0x10, static_cast<u16>(sep), 3, 4000, &status, nullptr,
                                          OFFSET + 8192);
  EXPECT_EQ(tail, std::vector<u8>(data.begin() + 8192, data.begin() + 8192 + 4000));
  // Past the end of the SEP's buffer: the SEP refuses the last piece and the request fails.
  (void)device_api(0x10, static_cast<u16>(sep), 3, DIAG_SEP_NVRAM, &status, nullptr, OFFSET);
  EXPECT_NE(status, CISS_CMD_SUCCESS);
}

}  // namespace
