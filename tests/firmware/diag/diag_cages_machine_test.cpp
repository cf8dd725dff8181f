// The carrier (0x81) and backplane-PIC (0x83) codes of the diagnostic pass-through on a served
// server with one carrier cage (box 0, drives 0..3) and one backplane-PIC cage (box 1, drives
// 4..7): what comes back is held against the device models' own registers and tray EEPROMs,
// what a write leaves against the bytes the test sent, and every bad index is refused without a
// model being touched.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "emu/machine/machine.h"
#include "firmware/nvram/platform_table.h"
#include "interface/ciss_codes.h"
#include "kernel/log.h"
#include "served_machine.h"

namespace {

constexpr u8 TO_HOST = 0x26, FROM_HOST = 0x27, DIAGS = 0x42;
constexpr u16 CARRIER_API = 0x81, BACKPLANE_API = 0x83;
constexpr u8 BUS_CARRIERS = 5, BUS_PIC = 6;
constexpr u8 FILL = 0xEE;  // host bytes before the request; the host sees zeros where nothing came

class diag_cages : public ztest::served_machine_test {
 protected:
  void SetUp() override {
    ztest::served_machine_test::SetUp();
    lines_ = {"cage = carrier 4", "cage = pic 4", "i2c.local_nvram = formatted"};
    lines_.insert(lines_.end(), extra_lines_.begin(), extra_lines_.end());
    for (u32 d = 0; d < 8; ++d)
      lines_.push_back("drive = " + std::to_string(d / 4) + ":" + std::to_string(d % 4) +
                       " size=64M memory serial=DGC" + std::to_string(d));
    boot_and_serve(lines_, "DIAG_ECHO");
  }
  std::vector<std::string> extra_lines_;  // more machine lines, set by a derived fixture
  std::vector<std::string> lines_;        // the machine as booted

  // One request: the code, its sub-function, parameters 1 and 2, the length field, the data.
  ztest::passthru_answer api(u16 code, u8 sub, u16 p1, u16 p2, std::vector<u8> data,
                             bool to_host, u16 length = 0) {
    const std::vector<u8> cdb = {to_host ? TO_HOST : FROM_HOST,
                                 0,
                                 static_cast<u8>(p1),
                                 static_cast<u8>(p1 >> 8),
                                 static_cast<u8>(p2),
                                 static_cast<u8>(p2 >> 8),
                                 DIAGS,
                                 static_cast<u8>(code >> 8),
                                 static_cast<u8>(code),
                                 sub,
                                 static_cast<u8>(length),
                                 static_cast<u8>(length >> 8)};
    return ztest::passthru(dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                           std::move(data), 600);
  }
  // The error byte of a code (read once: it is cleared by the read).
  u8 error_byte(u16 code) {
    const ztest::passthru_answer a = api(code, 0xEF, 0, 0, std::vector<u8>(1, FILL), true);
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    return a.data.at(0);
  }

  emu::i2c_fabric& fabric() { return machine_->adapter()->fabric; }
  std::vector<u8> carrier_regs(unsigned slot) {
    auto l = fabric().lock();
    return fabric().carrier(BUS_CARRIERS, slot)->dev->regs;
  }
  std::vector<u8> carrier_tray(unsigned slot) {
    auto l = fabric().lock();
    return fabric().carrier(BUS_CARRIERS, slot)->tray;
  }
  std::vector<u8> pic_regs() {
    auto l = fabric().lock();
    return fabric().backplane_pic(BUS_PIC)->dev->regs;
  }
  std::vector<std::string> lines_since(u64 mark) const {
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(mark)) out.push_back(l.text);
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

std::vector<u8> head(const std::vector<u8>& b, size_t n) {
  return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))};
}
u32 le32(const std::vector<u8>& b) {
  return static_cast<u32>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24);
}

TEST_F(diag_cages, carrier_registers_and_revisions_come_from_the_cage) {
  for (u16 d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const ztest::passthru_answer a = api(CARRIER_API, 0, d, 0, std::vector<u8>(20, FILL), true);
    ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_EQ(head(a.data, 16), head(carrier_regs(d), 16)) << "the model's registers 0..15";
    EXPECT_EQ(a.data[16], 0) << "nothing past the 16 registers (the host sees zeros there)";
    EXPECT_EQ(error_byte(CARRIER_API), 0);
  }
  const ztest::passthru_answer dt = api(CARRIER_API, 0xFF, 0, 0, std::vector<u8>(2, FILL), true);
  EXPECT_EQ(dt.data, (std::vector<u8>{5, 0}));
  const ztest::passthru_answer bq = api(BACKPLANE_API, 0xFF, 0, 0, std::vector<u8>(2, FILL), true);
  EXPECT_EQ(bq.data, (std::vector<u8>{1, 0}));
}

TEST_F(diag_cages, tray_data_is_written_unprotected_and_read_back_as_the_eeprom_holds_it) {
  std::vector<u8> sent(40);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<u8>(0x30 + 7 * i);
  // The length field asks for more than the buffer: the buffer's 40 bytes are what moves.
  ASSERT_EQ(api(CARRIER_API, 1, 1, 100, sent, false, 64).command_status, CISS_CMD_SUCCESS);
  const std::vector<u8> tray = carrier_tray(1);
  EXPECT_EQ(std::vector<u8>(tray.begin() + 100, tray.begin() + 140), sent);
  EXPECT_EQ(carrier_regs(1)[11], 0) << "the write protection is left off";

  // A read across the EEPROM's two halves (offset 120, 20 bytes).
  const ztest::passthru_answer r = api(CARRIER_API, 1, 1, 120, std::vector<u8>(20, FILL), true, 20);
  ASSERT_EQ(r.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(r.data, std::vector<u8>(tray.begin() + 120, tray.begin() + 140));
}

TEST_F(diag_cages, tray_data_by_box_and_bay_reaches_the_one_carrier_of_that_bay) {
  std::vector<std::vector<u8>> before;
  for (unsigned s = 0; s < 4; ++s) before.push_back(carrier_tray(s));
  std::vector<u8> sent(24);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<u8>(0xA0 ^ (5 * i));
  ASSERT_EQ(api(CARRIER_API, 7, 0, 3, sent, false, 24).command_status, CISS_CMD_SUCCESS);
  // Exactly one carrier of the cage took the bytes, at offset 0.
  u32 changed = 0;
  unsigned slot = 0;
  for (unsigned s = 0; s < 4; ++s) {
    const std::vector<u8> t = carrier_tray(s);
    if (t == before[s]) continue;
    ++changed;
    slot = s;
    EXPECT_EQ(head(t, sent.size()), sent);
    EXPECT_EQ(std::vector<u8>(t.begin() + 24, t.end()), std::vector<u8>(before[s].begin() + 24, before[s].end()));
  }
  ASSERT_EQ(changed, 1u);
  EXPECT_EQ(carrier_regs(slot)[11], 0) << "the write protection is left off";
  const ztest::passthru_answer r = api(CARRIER_API, 7, 0, 3, std::vector<u8>(24, FILL), true, 24);
  ASSERT_EQ(r.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(r.data, sent);
}

TEST_F(diag_cages, the_carrier_led_test_lights_each_authentic_carrier_and_stops_at_one_that_is_not) {
  // Code 3 on drive 2 alone: the carrier's LED register takes 0x10.
  ASSERT_EQ(api(CARRIER_API, 4, 2, 3, {0}, false).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(carrier_regs(2)[3], 0x10);
  // Every drive: the carriers of drives 0..3 take code 1 (0x01); drive 4 sits in the PIC cage,
  // has no authentic carrier and ends the walk.
  const u64 mark = klog_last_seq();
  const ztest::passthru_answer a = api(CARRIER_API, 4, 0xFFFF, 1, {0}, false);
  EXPECT_NE(a.command_status, CISS_CMD_SUCCESS);
  for (unsigned s = 0; s < 4; ++s) EXPECT_EQ(carrier_regs(s)[3], 0x01) << s;
  EXPECT_TRUE(has(lines_since(mark),
                  "diag_dt_led_control: Could not control LED state because D004 is not authentic"));
  EXPECT_EQ(error_byte(CARRIER_API), 2);
}

TEST_F(diag_cages, carrier_one_shots_are_cleared_on_carriers_whose_firmware_keeps_them) {
  // Application firmware 6 on slots 0 and 1, 5 on slots 2 and 3: only the first two are written.
  const u8 firmware[4] = {6, 6, 5, 5};
  {
    auto l = fabric().lock();
    for (unsigned s = 0; s < 4; ++s) {
      emu::i2c_regdev* d = fabric().carrier(BUS_CARRIERS, s)->dev;
      d->regs[2] = firmware[s];
      d->regs[13] = 0;
      d->writable[13] = 0xFF;
    }
  }
  ASSERT_EQ(api(CARRIER_API, 6, 0, 0, {0}, false).command_status, CISS_CMD_SUCCESS);
  for (unsigned s = 0; s < 4; ++s) EXPECT_EQ(carrier_regs(s)[13], firmware[s] > 5 ? 2 : 0) << s;

  const u64 mark = klog_last_seq();
  ASSERT_EQ(api(CARRIER_API, 3, 0, 0, std::vector<u8>(1, FILL), true).command_status,
            CISS_CMD_SUCCESS);
  EXPECT_TRUE(has(lines_since(mark), "diag_dt_reset_carriers: Resetting all dovetail carriers "
                                     "attached to the controller"));
}

// The bytes of the bootstrap NVRAM model (under the fabric's lock).
std::vector<u8>* bootstrap_memory(emu::i2c_fabric& f) {
  for (emu::i2c_eeprom& e : f.eeproms)
    if (e.dev.name == "bootstrap nvram") return &e.mem;
  return nullptr;
}

TEST_F(diag_cages, the_stored_authentication_values_are_checked_and_each_fault_reported) {
  u32 length = 0;
  const s32 at = offset_to_table(PLATFORM_TABLE_CARRIER, &length);
  ASSERT_GE(at, 0);
  ASSERT_EQ(length, 36u);
  std::vector<u8> original;
  {
    auto l = fabric().lock();
    std::vector<u8>* m = bootstrap_memory(fabric());
    ASSERT_NE(m, nullptr);
    original.assign(m->begin() + at, m->begin() + at + 36);
  }
  // A sound table: header bytes 0..1 as stored, key index 1, challenge (4..19) and response
  // (20..35) apart, and byte 2 making the bytes sum to 0.
  std::vector<u8> sound = original;
  sound[3] = 1;
  for (u32 i = 0; i < 16; ++i) {
    sound[4 + i] = static_cast<u8>(0x11 * i + 3);
    sound[20 + i] = static_cast<u8>(0x80 | i);
  }
  sound[2] = 0;
  u8 sum = 0;
  for (u8 c : sound) sum = static_cast<u8>(sum + c);
  sound[2] = static_cast<u8>(0x100 - sum);
  {
    auto l = fabric().lock();
    std::copy(sound.begin(), sound.end(), bootstrap_memory(fabric())->begin() + at);
  }
  const ztest::passthru_answer good =
      api(CARRIER_API, 5, 0, 0, std::vector<u8>(1024, FILL), true);
  ASSERT_EQ(good.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(good.data, std::vector<u8>(1024, 0));

  struct fault {
    const char* what;
    std::function<void(std::vector<u8>&)> change;  // of the 36 table bytes
    const char* line;
  };
  const std::vector<fault> faults = {
      {"another id", [](std::vector<u8>& t) { t[1] = 0x7E; },
       "diag_dt_verify_auth_data: The dovetail carrier table does not exist"},
      {"response equal to the challenge",
       [](std::vector<u8>& t) { std::copy(t.begin() + 4, t.begin() + 20, t.begin() + 20); },
       "diag_dt_verify_auth_data: The challenge key and response key are equal"},
      {"a byte of the response changed", [](std::vector<u8>& t) { t[30] ^= 0x40; },
       "diag_dt_verify_auth_data: The checksum of the dovetail carrier table is not valid"},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    {
      auto l = fabric().lock();
      std::vector<u8> t = sound;
      f.change(t);
      std::copy(t.begin(), t.end(), bootstrap_memory(fabric())->begin() + at);
    }
    const u64 mark = klog_last_seq();
    const ztest::passthru_answer a = api(CARRIER_API, 5, 0, 0, std::vector<u8>(1024, FILL), true);
    EXPECT_NE(a.command_status, CISS_CMD_SUCCESS);
    std::vector<u8> want(1024, 0);
    want[3] = 1;                    // one problem
    want[6] = want[7] = 0xFF;       // 0x0000FFFF: the table
    EXPECT_EQ(a.data, want);
    EXPECT_TRUE(has(lines_since(mark), f.line));
    EXPECT_EQ(error_byte(CARRIER_API), 5);
  }
  auto l = fabric().lock();
  std::copy(original.begin(), original.end(), bootstrap_memory(fabric())->begin() + at);
}

TEST_F(diag_cages, backplane_pic_registers_one_shots_and_counts_come_from_the_cage) {
  const ztest::passthru_answer a = api(BACKPLANE_API, 0, 1, 0, std::vector<u8>(50, FILL), true);
  ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(head(a.data, 48), head(pic_regs(), 48));
  EXPECT_EQ(a.data[48], 0);

  {
    auto l = fabric().lock();
    fabric().backplane_pic(BUS_PIC)->dev->regs[9] = 0x05;  // bays 0 and 2 saw activity
  }
  for (u16 d = 4; d < 8; ++d) {
    SCOPED_TRACE(d);
    const ztest::passthru_answer o = api(BACKPLANE_API, 5, d, 0, std::vector<u8>(4, FILL), true);
    EXPECT_EQ(le32(o.data), (0x05u >> (d % 4)) & 1);
  }
  // Clearing the one-shots writes the activity reset to the PIC, which clears them.
  ASSERT_EQ(api(BACKPLANE_API, 3, 1, 0, {0}, false).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(pic_regs()[9], 0);

  // Bay LEDs by host code: code 3 on drive 5 (bay 1 of the PIC) is 0x10, code 5 on every drive
  // is 0x08 on all four bays.
  ASSERT_EQ(api(BACKPLANE_API, 2, 5, 3, {0}, false).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(pic_regs()[41], 0x10);
  ASSERT_EQ(api(BACKPLANE_API, 2, 0xFFFF, 5, {0}, false).command_status, CISS_CMD_SUCCESS);
  for (u32 bay = 0; bay < 4; ++bay) EXPECT_EQ(pic_regs()[40 + bay], 0x08) << bay;

  // A PIC reset (its bus held in reset) leaves the PIC answering as before.
  ASSERT_EQ(api(BACKPLANE_API, 1, 1, 0, {0}, false).command_status, CISS_CMD_SUCCESS);
  const ztest::passthru_answer again = api(BACKPLANE_API, 0, 1, 0, std::vector<u8>(48, FILL), true);
  ASSERT_EQ(again.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(again.data, head(pic_regs(), 48));

  const struct {
    u16 box;
    u32 count;
  } counts[] = {{1, 1}, {0, 0}};
  for (const auto& c : counts) {
    const ztest::passthru_answer n =
        api(BACKPLANE_API, 4, c.box, 0, std::vector<u8>(4, FILL), true);
    EXPECT_EQ(n.command_status, CISS_CMD_SUCCESS);
    EXPECT_EQ(le32(n.data), c.count) << c.box;
  }
}

TEST_F(diag_cages, bad_indexes_and_requests_are_refused_with_their_error_and_touch_nothing) {
  const std::vector<u8> regs0 = carrier_regs(0), tray0 = carrier_tray(0), pic = pic_regs();
  constexpr u16 INVALID = CISS_CMD_INVALID;
  struct row {
    const char* what;
    u16 code;
    u8 sub;
    u16 p1, p2, length;
    bool to_host;
    u32 buffer;
    bool refused_as_invalid;  // else the request failed
    u8 error;                 // the error byte after it
    const char* line;
  };
  const std::vector<row> rows = {
      {"all drives as one", CARRIER_API, 0, 0xFFFF, 0, 0, true, 16, false, 1,
       "diag_dt_read_registers: The specified dovetail carrier is not present"},
      {"drive past the table", CARRIER_API, 0, 300, 0, 0, true, 16, false, 1,
       "The specified dovetail carrier is not present"},
      {"drive without a drive", CARRIER_API, 0, 30, 0, 0, true, 16, false, 1,
       "The specified dovetail carrier is not present"},
      {"drive of the PIC cage", CARRIER_API, 0, 5, 0, 0, true, 16, true, 0,
       "DiagDovetailCarrierAPI Invalid enclosure type. sas_enclosure[1].protocol = 5"},
      {"registers written", CARRIER_API, 0, 0, 0, 0, false, 16, true, 0, ""},
      {"tray region past the end", CARRIER_API, 1, 0, 200, 100, true, 100, false, 4,
       "diag_dt_read_write_nvram: Can not read\\write the specified region"},
      {"tray length 0", CARRIER_API, 1, 0, 0, 0, true, 16, true, 0, ""},
      {"tray of no drive", CARRIER_API, 1, 0xFFFF, 0, 4, false, 4, false, 1,
       "diag_dt_read_write_nvram: The specified dovetail carrier is not present"},
      {"LED code 11", CARRIER_API, 4, 0xFFFF, 11, 0, false, 1, false, 4,
       "diag_dt_led_control: The specified LED parameter is not valid"},
      {"LED of no drive", CARRIER_API, 4, 30, 1, 0, false, 1, false, 1,
       "diag_dt_led_control: The specified dovetail carrier is not present"},
      {"tray by bay longer than the EEPROM", CARRIER_API, 7, 0, 1, 300, true, 300, false, 4,
       "diag_dt_read_write_nvram_box_bay: length is OUT_OF_BOUNDS. length = 300"},
      {"tray by bay of box 200", CARRIER_API, 7, 200, 1, 4, true, 4, false, 4,
       "diag_dt_read_write_nvram_box_bay: box is OUT_OF_BOUNDS. box = 200"},
      {"tray by bay 0", CARRIER_API, 7, 0, 0, 4, true, 4, false, 2,
       "Could not read the dovetail carrier's NVRAM because of a transfer error"},
      {"tray by bay 9", CARRIER_API, 7, 0, 9, 4, false, 4, false, 2,
       "diag_dt_read_write_nvram_box_bay: Could not unwrite-protect dovetail carrier NVRAM because of I2C error"},
      {"tray by bay of the PIC cage", CARRIER_API, 7, 1, 1, 4, true, 4, false, 2, ""},
      {"authentication values from a 16-byte buffer", CARRIER_API, 2, 0, 0, 0, false, 16, true,
       0, ""},
      {"authentication values asked as a read", CARRIER_API, 2, 0, 0, 0, true, 17, true, 0, ""},
      {"unknown carrier function", CARRIER_API, 0x42, 0, 0, 0, true, 16, true, 0,
       "Invalid Dovetail Carrier API function: 0x42"},
      {"PIC box past 15", BACKPLANE_API, 0, 16, 0, 0, true, 48, false, 3,
       "diag_brisq_read_registers: The specified box index is out of bounds. box_index = 16"},
      {"PIC box 255", BACKPLANE_API, 0, 255, 0, 0, true, 48, false, 3,
       "The specified box index is out of bounds. box_index = 255"},
      {"carrier cage is no PIC", BACKPLANE_API, 0, 0, 0, 0, true, 48, false, 1,
       "diag_brisq_read_registers: The specified enclosure is not a Brisq backplane. box_index = 0"},
      {"reset of an absent box", BACKPLANE_API, 1, 9, 0, 0, false, 1, false, 3,
       "diag_brisq_reset_pics: The specified box index is not present. box_index = 9"},
      {"LED of drive 300", BACKPLANE_API, 2, 300, 1, 0, false, 1, false, 3,
       "diag_brisq_led_control: The specified drive is not valid. drive = 300"},
      {"LED code 6", BACKPLANE_API, 2, 4, 6, 0, false, 1, false, 3,
       "diag_brisq_led_control: The specified LED parameter is not valid. led_state = 0x0006"},
      {"one-shot clear past 15", BACKPLANE_API, 3, 40, 0, 0, false, 1, false, 3,
       "diag_brisq_clear_activity_one_shot: The specified box index is out of bounds. box_index = 40"},
      {"PIC count of an absent box", BACKPLANE_API, 4, 7, 0, 0, true, 4, false, 3,
       "diag_brisq_get_num_pics: The specified box index is not present. box_index = 7"},
      {"one-shot of drive 32", BACKPLANE_API, 5, 32, 0, 0, true, 4, false, 3,
       "diag_brisq_get_activity_oneshot: The specified drive is not valid. drive = 32"},
      {"unknown PIC function", BACKPLANE_API, 0x09, 0, 0, 0, true, 16, true, 0,
       "Invalid Brisq Backplane API function: 0x09"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const u64 mark = klog_last_seq();
    const ztest::passthru_answer a =
        api(r.code, r.sub, r.p1, r.p2, std::vector<u8>(r.buffer, FILL), r.to_host, r.length);
    if (r.refused_as_invalid) {
      EXPECT_EQ(a.command_status, INVALID);
    } else {
      EXPECT_NE(a.command_status, CISS_CMD_SUCCESS);
      EXPECT_NE(a.command_status, INVALID);
    }
    if (r.to_host) {
      EXPECT_TRUE(std::all_of(a.data.begin(), a.data.end(), [](u8 c) { return c == 0; }))
          << "nothing sent (the host sees zeros)";
    }
    if (*r.line) {
      EXPECT_TRUE(has(lines_since(mark), r.line));
    }
    EXPECT_EQ(error_byte(r.code), r.error);
    EXPECT_EQ(error_byte(r.code), 0) << "read once, then cleared";
  }
  EXPECT_EQ(carrier_regs(0), regs0);
  EXPECT_EQ(carrier_tray(0), tray0);
  EXPECT_EQ(pic_regs(), pic);

  // Drive 40 passes the LED check and has no bay to light.
  ASSERT_EQ(api(BACKPLANE_API, 2, 40, 1, {0}, false).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(pic_regs(), pic);
}

}  // namespace

namespace {

// The carrier authentication table (id 10, 36 bytes) as its bytes lay it out: a header of its
// length in 4-byte units, its id and a checksum byte, then the key index, the 16-byte challenge
// and the 16-byte response; all 36 bytes sum to 0 modulo 256.
struct auth_table {
  u8 units = 0, id = 0, key_index = 0;
  std::vector<u8> challenge, response;
  u32 sum = 0;
};
auth_table decode_auth_table(const std::vector<u8>& t) {
  auth_table a;
  if (t.size() != 36) return a;
  a.units = t[0];
  a.id = t[1];
  a.key_index = t[3];
  a.challenge.assign(t.begin() + 4, t.begin() + 20);
  a.response.assign(t.begin() + 20, t.begin() + 36);
  for (u8 c : t) a.sum += c;
  return a;
}

constexpr u8 PROVISION_KEY = 7;
std::vector<u8> provision_challenge() {
  std::vector<u8> c(16);
  for (u32 i = 0; i < 16; ++i) c[i] = static_cast<u8>(0x21 + 9 * i);
  return c;
}
// What the host sends: the challenge, then the key index.
std::vector<u8> provision_request() {
  std::vector<u8> r = provision_challenge();
  r.push_back(PROVISION_KEY);
  return r;
}
// The answer of a genuine carrier (the maker's key) to the challenge.
std::vector<u8> genuine_response(const std::vector<u8>& challenge, u8 key_index) {
  std::vector<u8> out(16);
  emu::i2c_carrier_response(emu::i2c_carrier_maker_key, challenge.data(), key_index, out.data());
  return out;
}

// The cage machine with its NVRAMs kept across a restart.
class diag_cages_kept : public diag_cages {
 protected:
  diag_cages_kept() { extra_lines_ = {"i2c.persist = yes"}; }
  std::vector<u8> stored_table() {
    u32 length = 0;
    const s32 at = offset_to_table(PLATFORM_TABLE_CARRIER, &length);
    EXPECT_GE(at, 0);
    EXPECT_EQ(length, 36u);
    auto l = fabric().lock();
    std::vector<u8>* m = bootstrap_memory(fabric());
    if (at < 0 || !m || static_cast<size_t>(at) + 36 > m->size()) return {};
    return {m->begin() + at, m->begin() + at + 36};
  }
};

}  // namespace

// Provisioning asks drive 0's carrier for its answer to the host's challenge and key index and
// stores the three in the table, which checks out afterwards; the next start authenticates the
// carriers with these values (each carrier's challenge registers hold the host's challenge) and
// every carrier is reachable as authentic.
TEST_F(diag_cages_kept, provisioning_stores_the_carriers_answer_and_the_next_start_uses_it) {
  const std::vector<u8> challenge = provision_challenge();
  const std::vector<u8> want = genuine_response(challenge, PROVISION_KEY);
  ASSERT_NE(want, challenge);
  const u64 mark = klog_last_seq();
  const ztest::passthru_answer a = api(CARRIER_API, 2, 0, 0, provision_request(), false, 17);
  ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(has(lines_since(mark), "diag_dt_generate_auth_data: saving authentication data"));
  EXPECT_EQ(error_byte(CARRIER_API), 0);

  const auth_table t = decode_auth_table(stored_table());
  EXPECT_EQ(t.units, 9);
  EXPECT_EQ(t.id, 10);
  EXPECT_EQ(t.key_index, PROVISION_KEY);
  EXPECT_EQ(t.challenge, challenge);
  EXPECT_EQ(t.response, want);
  EXPECT_EQ(t.sum % 256, 0u) << "the table's bytes do not sum to 0";
  // The stored values pass the check.
  const ztest::passthru_answer v = api(CARRIER_API, 5, 0, 0, std::vector<u8>(1024, FILL), true);
  EXPECT_EQ(v.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(v.data, std::vector<u8>(1024, 0));

  // The carriers forget the exchange; the next start sends the stored challenge.
  {
    auto l = fabric().lock();
    for (unsigned s = 0; s < 4; ++s) {
      std::vector<u8>& r = fabric().carrier(BUS_CARRIERS, s)->dev->regs;
      std::fill(r.begin() + 16, r.begin() + 48, 0);
    }
  }
  stop();
  const u64 restart = klog_last_seq();
  boot_and_serve(lines_, "DIAG_ECHO");
  if (HasFatalFailure()) return;
  EXPECT_FALSE(has(lines_since(restart), "Using default Dovetail Carrier authentication values"));
  for (u16 d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const std::vector<u8> r = carrier_regs(d);
    EXPECT_EQ(std::vector<u8>(r.begin() + 16, r.begin() + 32), challenge);
    EXPECT_EQ(std::vector<u8>(r.begin() + 32, r.begin() + 48), want);
    // Only an authentic carrier's registers are read.
    EXPECT_EQ(api(CARRIER_API, 0, d, 0, std::vector<u8>(16, FILL), true).command_status,
              CISS_CMD_SUCCESS);
  }
}

// A carrier that does not answer leaves 0xFF in the table's values (and a sound checksum); a
// table that cannot be found is left as it is, and so is the rest of the bootstrap NVRAM.
TEST_F(diag_cages, provisioning_without_an_answer_or_without_a_table) {
  u32 length = 0;
  const s32 at = offset_to_table(PLATFORM_TABLE_CARRIER, &length);
  ASSERT_GE(at, 0);
  ASSERT_EQ(length, 36u);
  auto memory = [&] {
    auto l = fabric().lock();
    return *bootstrap_memory(fabric());
  };
  struct row {
    const char* what;
    std::function<void()> fault;
    const char* line;
    bool table_written;
  };
  const std::vector<row> rows = {
      {"drive 0's carrier answers nothing",
       [&] {
         auto l = fabric().lock();
         fabric().carrier(BUS_CARRIERS, 0)->dev->dev.faults.removed = true;
       },
       "diag_dt_generate_auth_data: Could not generate authentication response data", true},
      {"the table's id is another",
       [&] {
         auto l = fabric().lock();
         (*bootstrap_memory(fabric()))[at + 1] = 0x7E;
       },
       "diag_dt_generate_auth_data: dovetail carrier table is not found in embedded platform "
       "image",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    r.fault();
    const std::vector<u8> before = memory();
    const u64 mark = klog_last_seq();
    const ztest::passthru_answer a = api(CARRIER_API, 2, 0, 0, provision_request(), false, 17);
    EXPECT_NE(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_NE(a.command_status, CISS_CMD_INVALID);
    EXPECT_TRUE(has(lines_since(mark), r.line));
    const std::vector<u8> after = memory();
    if (!r.table_written) {
      EXPECT_EQ(after, before);
      continue;
    }
    const auth_table t =
        decode_auth_table(std::vector<u8>(after.begin() + at, after.begin() + at + 36));
    EXPECT_EQ(t.id, 10);
    EXPECT_EQ(t.key_index, 0xFF);
    EXPECT_EQ(t.challenge, std::vector<u8>(16, 0xFF));
    EXPECT_EQ(t.response, std::vector<u8>(16, 0xFF));
    EXPECT_EQ(t.sum % 256, 0u);
    // Nothing else of the NVRAM moved.
    std::vector<u8> rest = after;
    std::copy(before.begin() + at, before.begin() + at + 36, rest.begin() + at);
    EXPECT_EQ(rest, before);
  }
}
