// The diagnostic pass-through's device interface over a SAS domain of two chained expanders with
// three bays each: the searches of the device table, and each expander's drive and rate maps,
// held against the domain's phy layout (upstream port 0-3, one phy per bay, the enclosure
// processor's virtual phy, the downstream port of four phys, the rest vacant).
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "emu/sas/sas_domain.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "interface/byteorder.h"
#include "interface/ciss_codes.h"
#include "kernel/log.h"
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
  // The domain's SEPs: SAS address and the device index the firmware gave each.
  std::vector<std::pair<u64, u16>> seps() {
    std::vector<std::pair<u64, u16>> out;
    for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get())) {
      if (e.kind != emu::sas_dev_kind::sep) continue;
      const int index = index_of(e.sas_address);
      EXPECT_GE(index, 0);
      if (index >= 0) out.emplace_back(e.sas_address, static_cast<u16>(index));
    }
    return out;
  }
  // A page of the SEP read with the model's own RECEIVE DIAGNOSTIC RESULTS.
  std::vector<u8> sep_page(u64 address, u8 page) {
    std::vector<u8> b(4096, 0);
    const u8 cdb[16] = {0x1C, 0x01, page, 0x10, 0x00};
    EXPECT_EQ(emu::sas_domain_scsi(domain_.get(), address, cdb, b.data(), 4096).status, 0);
    b.resize(std::min<size_t>(b.size(), 4u + (b[2] << 8 | b[3])));
    return b;
  }
  emu::sas_sep_state sep_state(u64 address) {
    emu::sas_sep_state st;
    EXPECT_TRUE(emu::sas_domain_sep_state(domain_.get(), address, &st));
    return st;
  }
  // The diagnostic queue: one test entry queued (it has run when the command completes).
  u16 queue_test(u8 test, u16 subtest) {
    const std::vector<u8> cdb = {0x27, 0, 0, 0, 0, 0, 0x42, 0, 0xD1, 1};
    const std::vector<u8> entry = {test, 0, static_cast<u8>(subtest), static_cast<u8>(subtest >> 8),
                                   0, 0, 0, 0};
    return ztest::passthru(dev_, {}, cdb, CISS_XFER_WRITE, entry, 600).command_status;
  }
  emu::sas_domain_ptr domain_;
};

// What a configuration page (SES byte layout) says of its element types: in page order, the
// type and element count of each type descriptor header, and where its overall element lies in
// the status page (4 bytes per element from offset 8, each type's overall element first).
struct decoded_type {
  u8 type, count;
  u32 overall;
};
std::vector<decoded_type> decode_config(const std::vector<u8>& page) {
  std::vector<decoded_type> out;
  const u32 types = page.at(8 + 2), desc_length = page.at(8 + 3);
  u32 at = 8 + 4 + desc_length, overall = 8;
  for (u32 t = 0; t < types; ++t, at += 4) {
    out.push_back({page.at(at), page.at(at + 1), overall});
    overall += 4u * (page.at(at + 1) + 1u);
  }
  return out;
}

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

// The element requests of every SEP against its model: the counts of each element type as the
// SEP's configuration has them, the status words as the model's own status page holds them (a
// supply failed at the SEP shows critical), a reply cut to the host's buffer, nothing from a SEP
// that answers busy, and the refusal of a device that is no SEP of an SES box.
TEST_F(sas_device_api, element_counts_and_status_words_follow_the_sep) {
  const auto list = seps();
  ASSERT_EQ(list.size(), DIAG_BOXES);
  // The model's configuration: bays, two supplies, two fans, one sensor, one ESC, the box display,
  // drive temperatures per bay; a type it does not list counts 0.
  const std::map<u8, u32> counts = {{0x17, DIAG_BAYS}, {0x02, 2}, {0x03, 2}, {0x04, 1},
                                    {0x07, 1},         {0x80, 1}, {0x89, DIAG_BAYS}, {0x01, 0}};
  emu::sas_domain_set_psu_failed(domain_.get(), list[1].first, 1, true);
  for (const auto& [address, sep] : list) {
    SCOPED_TRACE("SEP " + std::to_string(sep));
    const std::vector<decoded_type> types = decode_config(sep_page(address, 0x01));
    const std::vector<u8> status = sep_page(address, 0x02);
    for (const auto& [type, count] : counts) {
      SCOPED_TRACE("type " + std::to_string(type));
      EXPECT_EQ(device_api(0x11, sep, type, 1), std::vector<u8>{static_cast<u8>(count)});
      std::vector<u8> words;
      for (const decoded_type& t : types)
        if (t.type == type)
          words.insert(words.end(), status.begin() + t.overall + 4,
                       status.begin() + t.overall + 4 + 4 * t.count);
      ASSERT_EQ(words.size(), 4 * count) << "the configuration lists the model's counts";
      if (count) {
        EXPECT_EQ(device_api(0x12, sep, type, 4 * count), words);
      }
    }
    // The supplies' words: OK, or critical for the one failed at the second SEP.
    const std::vector<u8> supplies = device_api(0x12, sep, 0x02, 8);
    ASSERT_EQ(supplies.size(), 8u);
    EXPECT_EQ(supplies[0] & 0x0F, 1);
    EXPECT_EQ(supplies[4] & 0x0F, sep == list[1].second ? 2 : 1);
    // A host buffer of one word gets the first bay's word only.
    std::vector<u8> first = device_api(0x12, sep, 0x17, 4 * DIAG_BAYS);
    first.resize(4);
    EXPECT_EQ(device_api(0x12, sep, 0x17, 4), first);
  }
  // A SEP that answers busy: the words reply nothing.
  {
    const u64 mark = klog_last_seq();
    emu::sas_domain_set_sep_status(domain_.get(), list[0].first, 8);
    const std::vector<u8> busy = device_api(0x12, list[0].second, 0x17, 4 * DIAG_BAYS);
    emu::sas_domain_set_sep_status(domain_.get(), list[0].first, 0);
    EXPECT_EQ(busy, std::vector<u8>(4 * DIAG_BAYS, 0));
    bool not_ok = false;
    for (const klog_line& l : klog_lines_since(mark)) not_ok |= l.text == "STATUS NOT OK";
    EXPECT_TRUE(not_ok);
  }
  // An expander is no SEP: the count and the words reply nothing (the host's buffer comes back
  // as the host driver handed it, zeroed).
  int expander = -1;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::expander && expander < 0) expander = index_of(e.sas_address);
  ASSERT_GE(expander, 0);
  const u64 mark = klog_last_seq();
  u16 status = 0xFFFF;
  EXPECT_EQ(device_api(0x11, static_cast<u16>(expander), 0x17, 1, &status), std::vector<u8>{0});
  EXPECT_EQ(status, CISS_CMD_SUCCESS);
  EXPECT_EQ(device_api(0x12, static_cast<u16>(expander), 0x17, 4), std::vector<u8>(4, 0));
  bool refused = false;
  for (const klog_line& l : klog_lines_since(mark)) refused |= l.text == "BAD ENCLOSURE HANDLE";
  EXPECT_TRUE(refused);
}

// Control words set through the interface reach the SEP: without a mask every bit of each bay
// element, with a mask only the bits it names; each request sends one control page.
TEST_F(sas_device_api, element_control_sets_what_the_sep_then_reports) {
  const auto list = seps();
  ASSERT_EQ(list.size(), DIAG_BOXES);
  const auto [address, sep] = list[0];
  const emu::sas_sep_state before = sep_state(address), other = sep_state(list[1].first);
  std::vector<u8> data;
  for (u32 b = 0; b < DIAG_BAYS; ++b)
    data.insert(data.end(), {0x80, static_cast<u8>(0x11 * (b + 1)), static_cast<u8>(0x30 + b),
                             static_cast<u8>(0xA0 | b)});
  u16 status = 0xFFFF;
  (void)device_api(0x13, sep, 0x17, 0, &status, &data);
  EXPECT_EQ(status, CISS_CMD_SUCCESS);
  emu::sas_sep_state now = sep_state(address);
  EXPECT_EQ(now.control_pages, before.control_pages + 1);
  std::vector<u8> expected;
  for (u32 b = 0; b < DIAG_BAYS; ++b) expected.insert(expected.end(), data.begin() + 4 * b + 1, data.begin() + 4 * b + 4);
  EXPECT_EQ(now.bay_control, expected) << "no mask: every bit of the elements";
  // The same type with a mask after the words (and bytes past it, which nothing takes): only the
  // low nibble of byte 1 and bit 0 of byte 3.
  const std::array<u8, 4> mask = {0x00, 0x0F, 0x00, 0x01};
  std::vector<u8> masked(4 * DIAG_BAYS, 0xFF);
  for (u32 b = 0; b < DIAG_BAYS; ++b) masked[4 * b + 1] = 0x05;
  masked.insert(masked.end(), mask.begin(), mask.end());
  masked.insert(masked.end(), 64, 0xFF);
  (void)device_api(0x13, sep, 0x17, 0, &status, &masked);
  EXPECT_EQ(status, CISS_CMD_SUCCESS);
  for (u32 b = 0; b < DIAG_BAYS; ++b)
    for (u32 i = 1; i < 4; ++i) {
      u8& e = expected[3 * b + i - 1];
      e = static_cast<u8>((e & ~mask[i]) | (masked[4 * b + i] & mask[i]));
    }
  now = sep_state(address);
  EXPECT_EQ(now.control_pages, before.control_pages + 2);
  EXPECT_EQ(now.bay_control, expected) << "with a mask: the masked bits only";
  // The status words read back through the interface carry the same bytes 1-3.
  const std::vector<u8> words = device_api(0x12, sep, 0x17, 4 * DIAG_BAYS);
  ASSERT_EQ(words.size(), 4 * DIAG_BAYS);
  for (u32 b = 0; b < DIAG_BAYS; ++b)
    EXPECT_EQ(std::vector<u8>(words.begin() + 4 * b + 1, words.begin() + 4 * b + 4),
              std::vector<u8>(expected.begin() + 3 * b, expected.begin() + 3 * b + 3));
  // The other SEP was not touched.
  EXPECT_EQ(sep_state(list[1].first).bay_control, other.bay_control);
  EXPECT_EQ(sep_state(list[1].first).control_pages, other.control_pages);
}

// The enclosure LED test lights its pattern on every bay element of every SEP, within the test's
// mask, and its stop clears those bits again. The pattern shown is read from the test's own
// report ("LED test is %u": c / 2 + 0x80 x (c mod 2)).
TEST_F(sas_device_api, the_enclosure_led_test_reaches_every_seps_bays) {
  const auto list = seps();
  ASSERT_EQ(list.size(), DIAG_BOXES);
  // Bytes 1-3 of each pattern's element value, and the test's mask of them.
  const u8 bits[6][3] = {{0x80, 0, 0}, {0x02, 0, 0}, {0, 0x02, 0}, {0, 0x02, 0}, {0, 0, 0x20}, {0, 0, 0}};
  const u8 mask[3] = {0x82, 0x02, 0x20};
  std::map<u64, emu::sas_sep_state> model;
  for (const auto& [address, sep] : list) model[address] = sep_state(address);
  auto apply = [&](const u8 (&value)[3]) {
    for (auto& [address, st] : model) {
      ++st.control_pages;
      for (u32 b = 0; b < DIAG_BAYS; ++b)
        for (u32 i = 0; i < 3; ++i) {
          u8& e = st.bay_control[3 * b + i];
          e = static_cast<u8>((e & ~mask[i]) | (value[i] & mask[i]));
        }
    }
  };
  auto check = [&] {
    for (const auto& [address, st] : model) {
      const emu::sas_sep_state now = sep_state(address);
      EXPECT_EQ(now.bay_control, st.bay_control);
      EXPECT_EQ(now.control_pages, st.control_pages) << "one control page per request";
    }
  };
  for (u32 i = 0; i < 6; ++i) {
    SCOPED_TRACE("show " + std::to_string(i));
    const u64 mark = klog_last_seq();
    ASSERT_EQ(queue_test(15, 1), CISS_CMD_SUCCESS);
    int c = -1;
    for (const klog_line& l : klog_lines_since(mark)) {
      unsigned code = 0;
      if (std::sscanf(l.text.c_str(), "LED test is %u", &code) == 1)
        c = static_cast<int>(2 * (code & 0x7F) + (code >> 7));
    }
    ASSERT_GE(c, 0);
    ASSERT_LT(c, 6);
    apply(bits[c]);
    check();
  }
  ASSERT_EQ(queue_test(15, 16), CISS_CMD_SUCCESS);
  const u8 off[3] = {0, 0, 0};
  apply(off);
  check();
}

}  // namespace
