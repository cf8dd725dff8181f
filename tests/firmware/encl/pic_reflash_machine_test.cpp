// Reprogramming the cache module's PIC on the backed-cache test board, watched from outside: the
// image is built here (header and Intel HEX text, from a program the test chooses), laid where
// the ROM layout finds it, and the console's "hw pic reflash" runs it; the PIC model tells what it
// received, what it committed and which version runs. A good image changes the running version
// and the program the model holds is the test's program less what the image kept out of it; an
// image with a flaw is refused before any register is written; a programming cut short or a
// program the PIC will not commit leaves the old version running, and a later reflash recovers.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "controller_access.h"
#include "emu/i2c/cache_pic.h"
#include "firmware/encl/backup_layer.h"
#include "firmware/io/io_tasks.h"
#include "firmware/runtime/utils.h"
#include "i2c_test.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "intel_hex.h"
#include "kernel/chrdev.h"
#include "kernel/time.h"
#include "wait_for.h"

namespace {

using i2ctest::i2c_machine;

constexpr u8 OLD_VERSION = emu::CACHE_PIC_FW_VERSION;  // what the model runs at power-on
constexpr u8 PIC_REGISTER_PROGRAM_DATA = 58;

// ---- the image, built by the rules of its format ------------------------------------------------
using intel_hex::hex2;
using intel_hex::record;

struct image_parts {
  std::string name = "Tusk Backup PIC ";
  u8 version = 0x17;
  u8 subversion = 0x05;
  std::map<u32, u8> program;          // what the PIC's program memory is to hold
  std::vector<u8> config = {1, 2, 3};  // configuration bytes above 64 KiB, not for the PIC
  bool with_version_bytes = true;
  std::string extra_record;           // appended after the program's records
  bool end_record = true;             // the end-of-file record
  bool terminator = true;             // the 0xFF byte after the text
};

// A program of a few records' worth, with its version bytes where the PIC looks for them.
image_parts good_image() {
  image_parts p;
  for (u32 a = 0; a < 40; ++a) p.program[0x0100 + a] = static_cast<u8>(a * 3 + 1);
  return p;
}

std::map<u32, u8> program_of(const image_parts& p) {
  std::map<u32, u8> out = p.program;
  if (p.with_version_bytes) {
    out[emu::CACHE_PIC_VERSION_ADDRESS] = p.version;
    out[emu::CACHE_PIC_VERSION_ADDRESS + 1] = p.subversion;
  }
  return out;
}

// The records of the text in order, so a test can name the line a failure reports.
std::vector<std::string> records_of(const image_parts& p) {
  std::vector<std::string> r;
  r.push_back(record(4, 0, {0, 0}));
  const std::map<u32, u8> prog = program_of(p);
  // Runs of up to 16 consecutive bytes per record.
  for (auto it = prog.begin(); it != prog.end();) {
    const u32 start = it->first;
    std::vector<u8> data;
    while (it != prog.end() && it->first == start + data.size() && data.size() < 16) {
      data.push_back(it->second);
      ++it;
    }
    r.push_back(record(0, static_cast<u16>(start), data));
  }
  r.push_back(record(3, 0, {0, 0, 0, 0}));  // a start address: skipped
  r.push_back(record(4, 0, {0x00, 0x30}));  // the configuration block above 64 KiB
  r.push_back(record(0, 0, p.config));
  r.push_back(record(4, 0, {0, 0}));
  if (!p.extra_record.empty()) r.push_back(p.extra_record);
  if (p.end_record) r.push_back(record(1, 0, {}));
  return r;
}

std::vector<u8> image_of(const image_parts& p) {
  std::string header = p.name + "Image Rev=" + hex2(p.version) + hex2(p.subversion);
  header.resize(38, ' ');
  header += "\r\n";
  std::string text = header;
  for (const std::string& r : records_of(p)) text += r;
  std::vector<u8> out(text.begin(), text.end());
  if (p.terminator) out.push_back(0xFF);
  return out;
}

class pic_reflash : public i2c_machine {
 protected:
  void boot() {
    ASSERT_EQ(start({.lines = {"cache = backed 512", "backup_power = charged"}}), 0u);
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
    ASSERT_TRUE(printed("Cache module detected, type=0x0"));
  }
  // Lays the image where the ROM layout finds the cache module's PIC image.
  void plant(const std::vector<u8>& image) {
    image_ = image;
    RLOT_ADDR_FLASH_PIC_FW = image_.data();
    RLOT_SIZE_FLASH_PIC_FW = static_cast<u32>(image_.size());
  }
  void TearDown() override {
    RLOT_ADDR_FLASH_PIC_FW = nullptr;
    RLOT_SIZE_FLASH_PIC_FW = 0;
    i2c_machine::TearDown();
  }
  // "hw pic reflash" on the console; true once its last line (of success or of failure) showed.
  bool reflash(const std::string& last_line) {
    forget_output();
    log_mark();
    EXPECT_EQ(ztest::console_line("hw pic reflash"), 0u);
    return ztest::wait_for([&] { return printed(last_line); }, 120 * HZ);
  }
  emu::cache_pic_flash_info pic() { return emu::cache_pic_flash_state(fabric()); }
  // Write transfers to the PIC that carried more than a register number.
  size_t register_writes() {
    size_t n = 0;
    for (const emu::i2c_transfer& t : data_writes(hw::I2C_ADDR_CACHE_PIC)) n += t.bytes.size() > 1;
    return n;
  }
  size_t record_writes() {
    size_t n = 0;
    for (const emu::i2c_transfer& t : data_writes(hw::I2C_ADDR_CACHE_PIC))
      n += t.bytes.size() > 1 && t.bytes[0] == PIC_REGISTER_PROGRAM_DATA;
    return n;
  }
  std::vector<u8> image_;
};

TEST_F(pic_reflash, a_good_image_is_programmed_and_its_version_runs) {
  boot();
  if (HasFatalFailure()) return;
  const image_parts parts = good_image();
  plant(image_of(parts));
  ASSERT_TRUE(reflash("PIC flash complete, new version = 23.05")) << output();
  EXPECT_TRUE(printed("\n  Updating PIC Firmware To Version 23\n"));
  EXPECT_TRUE(printed("    PIC flashed successfully.\n"));
  EXPECT_EQ(printed_count("Online flash unsupported! Handle=0x8"), 2u)
      << "the I2C layer is told when the programming starts and ends";
  const emu::cache_pic_flash_info p = pic();
  EXPECT_EQ(p.id, 'A') << "the application runs again";
  EXPECT_EQ(p.version, 0x17);
  EXPECT_EQ(p.subversion, 0x05);
  EXPECT_EQ(p.key_version, 0x17) << "the key block carries the image's version";
  EXPECT_EQ(p.entries, 1u);
  EXPECT_EQ(p.rejected, 0u);
  EXPECT_EQ(p.commits, 1u);
  EXPECT_EQ(p.program, program_of(parts))
      << "every program byte arrived once, the block above 64 KiB did not";
  // One write per program record: the records of the start address and the extended addresses,
  // and the configuration data they fence off, stay out.
  const size_t program_records = records_of(parts).size() - 6;
  EXPECT_EQ(record_writes(), program_records);
  EXPECT_EQ(gb_get_major_fw_revision(), 0x17) << "the back end's copy of the running version";
  EXPECT_EQ(gb_hw_error(), 0);
}

// Images with a flaw: each refused with its message, nothing written to the PIC, the old
// version running.
struct flaw_case {
  const char* name;
  image_parts parts;
  std::vector<const char*> messages;
};
void PrintTo(const flaw_case& c, std::ostream* os) { *os << c.name; }

image_parts with(void (*change)(image_parts&)) {
  image_parts p = good_image();
  change(p);
  return p;
}

class pic_reflash_flaws : public pic_reflash, public ::testing::WithParamInterface<flaw_case> {};

TEST_P(pic_reflash_flaws, is_refused_before_any_register_is_written) {
  boot();
  if (HasFatalFailure()) return;
  const flaw_case& c = GetParam();
  plant(image_of(c.parts));
  ASSERT_TRUE(reflash(c.messages.back())) << output();
  for (const char* m : c.messages) EXPECT_TRUE(printed(m)) << m;
  EXPECT_FALSE(printed("Updating PIC Firmware") && printed("PIC flash complete"));
  EXPECT_EQ(register_writes(), 0u) << "the PIC was not touched";
  const emu::cache_pic_flash_info p = pic();
  EXPECT_EQ(p.id, 'A');
  EXPECT_EQ(p.version, OLD_VERSION) << "the old image runs";
  EXPECT_EQ(p.entries, 0u);
  EXPECT_EQ(gb_hw_error(), 0) << "a refused image is no hardware error";
}

INSTANTIATE_TEST_SUITE_P(
    Images, pic_reflash_flaws,
    ::testing::Values(
        flaw_case{"name_one_character_off",
                  with([](image_parts& p) { p.name = "Tusk Backup PIC_"; }),
                  {"  PIC Flash Image is invalid...exiting.\n"}},
        flaw_case{"not_a_hex_digit",
                  with([](image_parts& p) { p.extra_record = ":0400000001G20304F4\r\n"; }),
                  {" FAILED: ASCII digit can not be converted. data_line[11 ]=0x47 \n",
                   "  FAILED: PIC ASCII Hex file contains invalid character.\n"}},
        flaw_case{"record_longer_than_the_pic_takes",
                  with([](image_parts& p) {
                    p.extra_record = record(0, 0x0200, std::vector<u8>(28, 0x11));
                  }),
                  {"  FAILED: gb_pic_convert_line_to_hex: Buffer overflow. \n"}},
        flaw_case{"record_cut_short_at_the_image_end",
                  with([](image_parts& p) {
                    p.extra_record = ":1002";  // the text runs on to the image's last byte
                    p.end_record = false;
                    p.terminator = false;
                  }),
                  {"  FAILED: PIC ASCII Hex file contains invalid character.\n"}}),
    [](const ::testing::TestParamInfo<flaw_case>& i) { return std::string(i.param.name); });

TEST_F(pic_reflash, a_programming_cut_short_keeps_the_old_version_and_a_later_one_recovers) {
  boot();
  if (HasFatalFailure()) return;
  const image_parts parts = good_image();
  plant(image_of(parts));
  // The PIC drops off the bus as the third program record begins: record 4 of the text (the
  // extended-address record opens it) fails.
  emu::cache_pic_drop_after_records(fabric(), 2);
  ASSERT_TRUE(reflash("Setting FBWC bootloader error")) << output();
  EXPECT_TRUE(printed("  FAILED: Flash PIC writing program data. Image line number 4\n"));
  EXPECT_TRUE(printed("  FAILED: PIC writing program line. Image line 4\n"));
  EXPECT_FALSE(printed("PIC flash complete"));
  emu::cache_pic_flash_info p = pic();
  EXPECT_EQ(p.version, OLD_VERSION) << "nothing was committed";
  EXPECT_EQ(p.commits, 0u);
  EXPECT_EQ(p.id, 'S') << "the PIC waits in its bootloader";
  EXPECT_EQ(gb_hw_error(), 1);

  // Back on the bus, a second reflash finds the bootloader, programs and clears the error.
  emu::i2c_device_faults none;
  ASSERT_TRUE(emu::i2c_set_faults(fabric(), hw::I2C_BUS_ENGINE, hw::I2C_ADDR_CACHE_PIC, none));
  ASSERT_TRUE(reflash("PIC flash complete, new version = 23.05")) << output();
  EXPECT_TRUE(printed("Clearing FBWC hardware error\n"));
  p = pic();
  EXPECT_EQ(p.version, 0x17);
  EXPECT_EQ(p.id, 'A');
  EXPECT_EQ(p.program, program_of(parts));
  EXPECT_EQ(gb_hw_error(), 0);
  EXPECT_EQ(gb_pic_not_responding(), 0) << "no state bit of the failure is left";
  EXPECT_EQ(gb_pic_in_bootloader(), 0);
}

TEST_F(pic_reflash, a_program_the_pic_does_not_commit_leaves_the_old_version) {
  boot();
  if (HasFatalFailure()) return;
  image_parts parts = good_image();
  parts.with_version_bytes = false;
  plant(image_of(parts));
  ASSERT_TRUE(reflash("  FAILED: gb_pic_program_pic: Hardware failure. Can't configure PIC\n"))
      << output();
  EXPECT_EQ(printed_count("    FAILED: gb_pic_program_pic_done: Read status 0x3C\n"), 2u)
      << "two attempts";
  EXPECT_EQ(printed_count("    FAILED: PIC flashing.\n"), 2u);
  const emu::cache_pic_flash_info p = pic();
  EXPECT_EQ(p.version, OLD_VERSION);
  EXPECT_EQ(p.commits, 0u);
  EXPECT_EQ(gb_hw_error(), 1);
}

// The host's component flash of the cache module's PIC: the image it sends is programmed as the
// console's reflash programs it, and no copy of it stays where the ROM layout looks.
TEST_F(pic_reflash, a_host_component_flash_programs_the_image_it_sends) {
  boot();
  if (HasFatalFailure()) return;
  file* dev = ztest::wait_for_controller_device();
  ASSERT_NE(dev, nullptr);
  const image_parts parts = good_image();
  const std::vector<u8> image = image_of(parts);
  constexpr u8 COMPONENT_FLASH = 0x6C, CACHE_PIC = 0;
  const u16 length = static_cast<u16>(image.size());
  const std::vector<u8> cdb = {CISS_OP_BMIC_WRITE, 0, 0, CACHE_PIC, 0, 0, COMPONENT_FLASH,
                               static_cast<u8>(length >> 8), static_cast<u8>(length), 0};
  forget_output();
  const ztest::passthru_answer a = ztest::passthru(dev, {}, cdb, CISS_XFER_WRITE, image);
  chrdev_release(dev);
  EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(printed("  ROM Layout ID for PIC: 15")) << "the cache module's image id";
  EXPECT_TRUE(printed("PIC flash complete, new version = 23.05")) << output();
  EXPECT_TRUE(printed("\n  Updating PIC Firmware From Version 20 To Version 23\n"))
      << "the running image verified: an unforced flash of a newer image";
  const emu::cache_pic_flash_info p = pic();
  EXPECT_EQ(p.version, 0x17);
  EXPECT_EQ(p.program, program_of(parts));
  EXPECT_EQ(RLOT_ADDR_FLASH_PIC_FW, nullptr);
  EXPECT_EQ(RLOT_SIZE_FLASH_PIC_FW, 0u);
}

// The checks a host flash makes before it programs: the running version must be one that may be
// flashed (20 on this module), and an unforced programming runs only for a newer image.
TEST_F(pic_reflash, the_version_checks_of_an_unforced_flash) {
  boot();
  if (HasFatalFailure()) return;
  const image_parts parts = good_image();  // 23.05
  plant(image_of(parts));
  EXPECT_EQ(gb_validate_pic_flash_fw(0), 1);
  EXPECT_TRUE(printed("   PIC version in ROM=23.05\n"));
  emu::cache_pic_set_version(fabric(), 19, 7);
  forget_output();
  EXPECT_EQ(gb_validate_pic_flash_fw(0), 0) << "19 is below the module's minimum";
  EXPECT_TRUE(printed("  FBWC - PIC running version less than the minimum required for flashing.\n"));
  EXPECT_TRUE(printed("  FBWC - PIC running version 19.07\n"));
  EXPECT_EQ(gb_validate_pic_flash_fw(1), 1) << "unless the version check is skipped";

  // Running 23.05 already, or newer: nothing to do, nothing written.
  struct newer_case {
    u8 version, subversion;
    bool programs;
  };
  const std::vector<newer_case> cases = {{23, 5, false}, {24, 0, false}, {23, 6, false},
                                         {23, 4, true}};
  for (const newer_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "." + std::to_string(c.subversion));
    emu::cache_pic_set_version(fabric(), c.version, c.subversion);
    forget_output();
    log_mark();
    EXPECT_EQ(gb_program_pic(0), 0u);
    EXPECT_EQ(register_writes() != 0, c.programs);
    if (c.programs) {
      EXPECT_TRUE(printed("\n  Updating PIC Firmware From Version 23 To Version 23\n"));
    }
  }
}

}  // namespace
