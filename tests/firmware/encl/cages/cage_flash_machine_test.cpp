// Reprogramming the cage controllers of a booted server through the host's component flash: a
// drive's carrier (carrier cage on signal group 0) and the backplane PIC (PIC cage on group 1).
// The images are built here (a text header and Intel HEX records written by the format's own
// rules); the controller models tell which records they received, what they programmed and the
// version they run. A good image ends with the model holding exactly the program decoded here
// from the image's text and the new version in the drive or box record; an image that is current
// is not sent; an image with a flaw is refused before the controller is touched; a programming
// step that fails is reported and leaves the old program.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "controller_access.h"
#include "emu/i2c/i2c.h"
#include "emu/machine/machine.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/rtos.h"
#include "i2c_test.h"
#include "intel_hex.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/chrdev.h"
#include "kernel/time.h"

// The firmware's flash entries: the PIC's called unforced by one case (the host's flash always
// forces), the console's forced carrier flash by another.
u32 brisq_backplane_pic_flash(u32 handle, const u8* image, u32 length, u32 force);
u8 dt_flash_carrier_handle(u32 handle, const u8* image, u32 length);

namespace {

using i2ctest::i2c_machine;
using intel_hex::hex2;
using intel_hex::record;

constexpr u8 BUS_CARRIERS = 5;  // signal group 0: drives 0..3, box 0
constexpr u8 BUS_PIC = 6;       // signal group 1: drives 4..7, box 1
constexpr u8 PIC_BOX = 1;
constexpr u32 PIC_HANDLE = 41;     // the PIC of signal group 1
constexpr u32 CARRIER_HANDLE = 8;  // the carrier in slot 0 of group 0 (drive 0)
// What the board's models run at power-on.
constexpr u8 CARRIER_FW = 0x20;
constexpr u8 PIC_FW = 0x12;
// Drive 1's carrier runs type-1 firmware 4, which is never flashed.
constexpr u32 OLD_CARRIER_DRIVE = 1;
// Register numbers of the models.
constexpr u32 CARRIER_REG_FW = 2, CARRIER_REG_STATUS = 6, PIC_REG_FW = 0, PIC_REG_STATUS = 3,
              PIC_REG_ID = 16;
constexpr u8 COMPONENT_FLASH = 0x6C, TYPE_CARRIER = 1, TYPE_PIC = 2;
constexpr u32 FIRST_ADDRESS = 0x1800;  // where the programming starts

// ---- the images, built by the rules of their format ---------------------------------------------
struct image_parts {
  bool carrier = true;
  std::string header;  // empty: the right one for the device
  u8 version = 0x21;
  std::map<u32, u8> program;              // what the controller is to hold (from 0x1800 on)
  std::vector<std::string> extra_before;  // records inserted before the end record
  bool end_record = true;
  std::string end_text;   // replaces the end record when not empty
  bool cut_last = false;  // the image stops two characters short of its text
};

image_parts good_image(bool carrier, u8 version) {
  image_parts p;
  p.carrier = carrier;
  p.version = version;
  p.program[FIRST_ADDRESS] = version;  // the models report the byte at 0x1800 as their version
  for (u32 a = 1; a < 40; ++a) p.program[FIRST_ADDRESS + a] = static_cast<u8>(a * 5 + 3);
  // The largest record the port takes: 27 data bytes.
  for (u32 a = 0; a < 27; ++a) p.program[0x1A00 + a] = static_cast<u8>(0xC0 ^ a);
  return p;
}

// The records of the text in order: one below the programming area (not sent), the program in
// runs of at most 16 bytes (27 for the run at 0x1A00), an extended address record and the end.
std::vector<std::string> records_of(const image_parts& p) {
  std::vector<std::string> r;
  r.push_back(record(0, 0x0400, {1, 2, 3, 4}));
  for (auto it = p.program.begin(); it != p.program.end();) {
    const u32 start = it->first;
    const size_t most = start == 0x1A00 ? 27 : 16;
    std::vector<u8> data;
    while (it != p.program.end() && it->first == start + data.size() && data.size() < most) {
      data.push_back(it->second);
      ++it;
    }
    r.push_back(record(0, static_cast<u16>(start), data));
  }
  r.push_back(record(4, 0, {0, 0}));
  for (const std::string& e : p.extra_before) r.push_back(e);
  if (!p.end_text.empty())
    r.push_back(p.end_text);
  else if (p.end_record)
    r.push_back(record(p.carrier ? 0xFF : 0x01, 0, {}));
  return r;
}

std::vector<u8> image_of(const image_parts& p) {
  std::string header = p.header;
  if (header.empty())
    header = p.carrier ? "Dovetail Carrier   Image Rev=" : "Brisq Backplane Type=1 Rev=";
  header += "01" + hex2(p.version);
  const size_t text_at = p.carrier ? 32 : 41;  // where the controller looks for the records
  if (header.size() < text_at) header.resize(text_at, ' ');
  std::string text = header + "\r\n";
  for (const std::string& r : records_of(p)) text += r;
  if (p.cut_last) text.resize(text.size() - 4);  // CR LF and two of the last record's digits
  return std::vector<u8>(text.begin(), text.end());
}

// ---- a decoder of the text, written from the format ---------------------------------------------
u8 nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
  return static_cast<u8>(c - 'a' + 10);
}

// Every record of the text as bytes, in order.
std::vector<std::vector<u8>> decode(const std::vector<u8>& image) {
  std::vector<std::vector<u8>> out;
  const std::string text(image.begin(), image.end());
  for (size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
    std::vector<u8> bytes;
    for (size_t i = at + 1;
         i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) &&
         std::isxdigit(static_cast<unsigned char>(text[i + 1]));
         i += 2)
      bytes.push_back(static_cast<u8>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    out.push_back(bytes);
  }
  return out;
}

// The records a controller is sent: from the first data record at 0x1800 to the end record.
std::vector<std::vector<u8>> sent_records(const std::vector<u8>& image, bool carrier) {
  std::vector<std::vector<u8>> all = decode(image), out;
  bool started = false;
  for (const std::vector<u8>& r : all) {
    if (!started && r[3] == 0 && (r[1] << 8 | r[2]) == FIRST_ADDRESS) started = true;
    if (!started) continue;
    out.push_back(r);
    if (r[3] == 0x01 || (carrier && r[3] == 0xFF)) break;
  }
  return out;
}

// What those records program.
std::map<u32, u8> programmed(const std::vector<std::vector<u8>>& records) {
  std::map<u32, u8> out;
  for (const std::vector<u8>& r : records)
    if (r[3] == 0)
      for (u32 i = 0; i < r[0]; ++i) out[(u32{r[1]} << 8 | r[2]) + i] = r[4 + i];
  return out;
}

// What a model shows of its flash port and versions.
struct port_view {
  std::vector<std::vector<u8>> records;
  std::map<u32, u8> program;
  u32 flashes = 0;
  u8 version = 0;
  bool bootloader = false;
  std::vector<u8> keyword_bytes;  // the last bytes written to the keyword register
};

class cage_flash : public i2c_machine {
 protected:
  void boot() {
    std::vector<std::string> lines = {"cage = carrier 4", "cage = pic 4",
                                      "i2c.local_nvram = formatted"};
    for (u32 d = 0; d < 8; ++d)
      lines.push_back("drive = " + std::to_string(d / 4) + ":" + std::to_string(d % 4) +
                      " size=64M memory serial=FLASH" + std::to_string(d));
    ASSERT_EQ(start({.lines = lines,
                     .before_i2c =
                         [](emu::machine& m) {
                           m.adapter()
                               ->fabric.carrier(BUS_CARRIERS, OLD_CARRIER_DRIVE)
                               ->dev->regs[CARRIER_REG_FW] = 4;
                         }}),
              0u);
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
    ASSERT_EQ(carrier().version, CARRIER_FW);
    ASSERT_EQ(pic().version, PIC_FW);
  }
  // The host's component flash; the command status.
  u16 flash(u8 type, u8 target, const std::vector<u8>& image) {
    file* dev = ztest::wait_for_controller_device();
    EXPECT_NE(dev, nullptr);
    if (!dev) return 0xFFFF;
    const u16 length = static_cast<u16>(image.size());
    const std::vector<u8> cdb = {CISS_OP_BMIC_WRITE,
                                 0,
                                 target,
                                 type,
                                 0,
                                 0,
                                 COMPONENT_FLASH,
                                 static_cast<u8>(length >> 8),
                                 static_cast<u8>(length),
                                 0};
    const ztest::passthru_answer a = ztest::passthru(dev, {}, cdb, CISS_XFER_WRITE, image);
    chrdev_release(dev);
    EXPECT_EQ(a.rc, 0);
    return a.command_status;
  }
  port_view carrier(unsigned slot = 0) {
    auto l = fabric().lock();
    const emu::i2c_carrier_model& m = *fabric().carrier(BUS_CARRIERS, slot);
    return {m.flash.records,
            m.flash.program,
            m.flash.flashes,
            m.dev->regs[CARRIER_REG_FW],
            (m.dev->regs[CARRIER_REG_STATUS] & 1) != 0,
            m.control2};
  }
  port_view pic() {
    auto l = fabric().lock();
    const emu::i2c_backplane_pic_model& m = *fabric().backplane_pic(BUS_PIC);
    return {m.flash.records,
            m.flash.program,
            m.flash.flashes,
            m.dev->regs[PIC_REG_FW],
            (m.dev->regs[PIC_REG_STATUS] & 1) != 0,
            m.control2};
  }
  // Records the firmware keeps, read under its lock.
  u8 carrier_version_in_record(u32 drive) {
    const mrv_guard lock;
    return drive_params[drive].dt_fw_version;
  }
  u8 box_version() {
    const mrv_guard lock;
    return sas_enclosure[PIC_BOX].brisq_pic_application_firmware_version;
  }
  u8 box_in_bootloader() {
    const mrv_guard lock;
    return sas_enclosure[PIC_BOX].brisq_pic_in_bootloader;
  }
  template <class F>
  void with_carrier(F f) {
    auto l = fabric().lock();
    f(*fabric().carrier(BUS_CARRIERS, 0));
  }
  template <class F>
  void with_pic(F f) {
    auto l = fabric().lock();
    f(*fabric().backplane_pic(BUS_PIC));
  }
};

TEST_F(cage_flash, a_carrier_takes_the_hosts_image_and_reports_its_new_version) {
  boot();
  if (HasFatalFailure()) return;
  const std::vector<u8> image = image_of(good_image(true, 0x21));
  forget_output();
  EXPECT_EQ(flash(TYPE_CARRIER, 0, image), CISS_CMD_SUCCESS) << output();
  const port_view c = carrier();
  const std::vector<std::vector<u8>> expected = sent_records(image, true);
  EXPECT_EQ(c.records, expected) << "every record from the first at 0x1800 to the end, once";
  EXPECT_EQ(c.program, programmed(expected));
  EXPECT_EQ(c.program, good_image(true, 0x21).program);
  EXPECT_EQ(c.flashes, 1u);
  EXPECT_EQ(c.version, 0x21);
  EXPECT_FALSE(c.bootloader);
  EXPECT_EQ(carrier_version_in_record(0), 0x21) << "the drive record's version read again";
  EXPECT_TRUE(printed("Dovetail Carrier Flash: Start sending flash data.")) << output();
  EXPECT_TRUE(printed("Dovetail Carrier Flash: End sending flash data. handle = 8"));

  // The image now current, and an older one: nothing is sent, and the command succeeds.
  for (u8 version : {u8{0x21}, u8{0x1F}}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(flash(TYPE_CARRIER, 0, image_of(good_image(true, version))), CISS_CMD_SUCCESS);
    EXPECT_EQ(carrier().records.size(), expected.size());
    EXPECT_EQ(carrier().version, 0x21);
  }
  // A type-1 carrier on firmware 4 is never flashed.
  EXPECT_EQ(flash(TYPE_CARRIER, OLD_CARRIER_DRIVE, image), CISS_CMD_SUCCESS);
  EXPECT_TRUE(carrier(OLD_CARRIER_DRIVE).records.empty());
  EXPECT_EQ(carrier(OLD_CARRIER_DRIVE).version, 4);
}

// What a carrier's type makes of an image: type 3 takes its own header, another type is not
// flashed (and the command succeeds), type 1 on firmware 4 is not flashed even when forced.
TEST_F(cage_flash, the_carrier_type_decides_which_image_is_taken) {
  boot();
  if (HasFatalFailure()) return;
  constexpr u32 CARRIER_REG_TYPE = 1;
  auto set_type = [&](unsigned slot, u8 type) {
    auto l = fabric().lock();
    fabric().carrier(BUS_CARRIERS, slot)->dev->regs[CARRIER_REG_TYPE] = type;
  };
  image_parts type3 = good_image(true, 0x23);
  type3.header = "Dovetail Carrier Type3 Image Rev=";
  set_type(2, 3);
  forget_output();
  EXPECT_NE(flash(TYPE_CARRIER, 2, image_of(good_image(true, 0x23))), CISS_CMD_SUCCESS)
      << "a type-3 carrier refuses the type-1 image";
  EXPECT_TRUE(printed("Dovetail Carrier Flash: Invalid image header.")) << output();
  EXPECT_TRUE(carrier(2).records.empty());
  EXPECT_EQ(flash(TYPE_CARRIER, 2, image_of(type3)), CISS_CMD_SUCCESS) << output();
  EXPECT_TRUE(printed("Dovetail Carrier Type 3 Image is version = 35"));
  EXPECT_EQ(carrier(2).version, 0x23);
  EXPECT_EQ(carrier(2).program, programmed(sent_records(image_of(type3), true)));

  set_type(3, 2);
  forget_output();
  EXPECT_EQ(flash(TYPE_CARRIER, 3, image_of(good_image(true, 0x23))), CISS_CMD_SUCCESS);
  EXPECT_TRUE(
      printed("Dovetail Carrier Flash does not support Dovetail Carrier type 2 handle = 11"))
      << output();
  EXPECT_TRUE(carrier(3).records.empty());
  EXPECT_EQ(carrier(3).version, CARRIER_FW);

  // The console's flash is forced; drive 1's carrier (handle 9) runs firmware 4.
  const std::vector<u8> image = image_of(good_image(true, 0x23));
  EXPECT_EQ(dt_flash_carrier_handle(9, image.data(), static_cast<u32>(image.size())), 1);
  EXPECT_TRUE(carrier(OLD_CARRIER_DRIVE).records.empty());
  EXPECT_EQ(carrier(OLD_CARRIER_DRIVE).version, 4);
}

// Images with a flaw, for either controller: each refused with its line before the controller
// is touched (no keyword, no record, the old version running).
struct flawed_case {
  const char* what;
  void (*spoil)(image_parts&);
  const char* carrier_line;
  const char* pic_line;
};

const flawed_case FLAWED[] = {
    {"a record's checksum off by one",
     [](image_parts& p) {
       std::string r = record(0, 0x1C00, {9, 8, 7});
       r[r.size() - 3] = r[r.size() - 3] == '0' ? '1' : '0';
       p.extra_before.push_back(r);
     },
     "Dovetail Carrier Flash: Invalid record in image. line = ",
     "brisq_backplane_pic_flash: Invalid record in image. line = "},
    {"a record whose count runs past its text",
     [](image_parts& p) {
       p.extra_before.push_back(":10" + record(0, 0x1C00, {1, 2}).substr(3));
     },
     "Dovetail Carrier Flash: Invalid record in image. line = ",
     "brisq_backplane_pic_flash: Invalid record in image. line = "},
    {"a record of 28 data bytes",
     [](image_parts& p) { p.extra_before.push_back(record(0, 0x1C00, std::vector<u8>(28, 1))); },
     "Dovetail Carrier Flash: Invalid record in image. line = ",
     "brisq_backplane_pic_flash: Invalid record in image. line = "},
    {"a character that is no digit",
     [](image_parts& p) {
       p.extra_before.push_back(
           ":02"
           "1C00"
           "00"
           "G1"
           "0203\r\n");
     },
     "Dovetail Carrier Flash: Invalid record in image. line = ",
     "brisq_backplane_pic_flash: Invalid record in image. line = "},
    {"no end record", [](image_parts& p) { p.end_record = false; },
     "Dovetail Carrier Flash: Last data record not found.",
     "brisq_backplane_pic_flash: Last data record not found."},
    {"the end record cut by the image's end", [](image_parts& p) { p.cut_last = true; },
     "Dovetail Carrier Flash: Invalid record in image. line = ",
     "brisq_backplane_pic_flash: Invalid record in image. line = "},
    {"only records below 0x1800",
     [](image_parts& p) {
       std::map<u32, u8> low;
       for (const auto& [a, v] : p.program) low[a - 0x1000] = v;
       p.program = low;
     },
     "Dovetail Carrier Flash: First data record not found.",
     "brisq_backplane_pic_flash: First data record not found."},
    {"another device's header",
     [](image_parts& p) {
       p.header = p.carrier ? "Dovetail Carrier Type3 Image Rev=" : "Brisq 5 Bay Type=2 Rev=";
     },
     "Dovetail Carrier Flash: Did not find proper header.",
     "is_brisq_pic_flash_supported: Did not find proper header."},
};

TEST_F(cage_flash, flawed_images_are_refused_before_the_controller_is_touched) {
  boot();
  if (HasFatalFailure()) return;
  for (const flawed_case& c : FLAWED) {
    SCOPED_TRACE(c.what);
    for (bool to_carrier : {true, false}) {
      SCOPED_TRACE(to_carrier ? "carrier" : "backplane PIC");
      image_parts p = good_image(to_carrier, 0x30);
      c.spoil(p);
      with_carrier([](emu::i2c_carrier_model& m) { m.control2.clear(); });
      with_pic([](emu::i2c_backplane_pic_model& m) { m.control2.clear(); });
      forget_output();
      const u16 status =
          to_carrier ? flash(TYPE_CARRIER, 0, image_of(p)) : flash(TYPE_PIC, PIC_BOX, image_of(p));
      EXPECT_NE(status, CISS_CMD_SUCCESS);
      EXPECT_NE(status, CISS_CMD_INVALID) << "a failed flash, not a refused command";
      EXPECT_TRUE(printed(to_carrier ? c.carrier_line : c.pic_line)) << output();
      const port_view v = to_carrier ? carrier() : pic();
      EXPECT_TRUE(v.records.empty());
      EXPECT_TRUE(v.keyword_bytes.empty()) << "the bootloader keyword was not sent";
      EXPECT_FALSE(v.bootloader);
      EXPECT_EQ(v.version, to_carrier ? CARRIER_FW : PIC_FW);
    }
  }
}

TEST_F(cage_flash, a_carrier_record_refused_three_times_fails_and_a_later_flash_recovers) {
  boot();
  if (HasFatalFailure()) return;
  const std::vector<u8> image = image_of(good_image(true, 0x22));
  with_carrier([](emu::i2c_carrier_model& m) {
    m.flash.refuse_address = FIRST_ADDRESS + 16;
    m.flash.refuse_times = 3;
    m.control2.clear();
  });
  forget_output();
  const u16 status = flash(TYPE_CARRIER, 0, image);
  EXPECT_NE(status, CISS_CMD_SUCCESS);
  EXPECT_NE(status, CISS_CMD_INVALID);
  EXPECT_EQ(printed_count("Dovetail Carrier Flash: temp=0x55"), 3u) << output();
  // The record of 16 bytes: 21 bytes moved in the last attempt.
  EXPECT_TRUE(
      printed("Dovetail Carrier Flash: PIC Failure writing program data. handle = 8 "
              "status = 0x00000015"));
  port_view c = carrier();
  const std::vector<std::vector<u8>> expected = sent_records(image, true);
  ASSERT_EQ(c.records.size(), 4u) << "the first record, then the second three times";
  EXPECT_EQ(c.records[0], expected[0]);
  for (u32 i = 1; i < 4; ++i) EXPECT_EQ(c.records[i], expected[1]);
  EXPECT_TRUE(c.bootloader) << "left in its bootloader";
  EXPECT_TRUE(c.program.empty()) << "nothing programmed";
  EXPECT_EQ(c.version, CARRIER_FW);
  EXPECT_EQ(carrier_version_in_record(0), CARRIER_FW);

  // Refused once more, then taken: a carrier in its bootloader is flashed without the keyword,
  // whatever the versions.
  with_carrier([](emu::i2c_carrier_model& m) {
    m.flash.refuse_times = 1;
    m.flash.records.clear();
    m.control2.clear();
  });
  forget_output();
  EXPECT_EQ(flash(TYPE_CARRIER, 0, image), CISS_CMD_SUCCESS) << output();
  EXPECT_TRUE(printed("Dovetail Carrier Flash: Dovetail Carrier in bootloader mode.  handle = 8"));
  c = carrier();
  EXPECT_TRUE(c.keyword_bytes.empty()) << "no keyword for a carrier already in its bootloader";
  EXPECT_EQ(c.records.size(), expected.size() + 1) << "one record sent twice";
  EXPECT_EQ(c.program, programmed(expected));
  EXPECT_EQ(c.version, 0x22);
  EXPECT_FALSE(c.bootloader);
  EXPECT_EQ(carrier_version_in_record(0), 0x22);
}

TEST_F(cage_flash, a_carrier_that_does_not_take_the_keyword_is_left_as_it_was) {
  boot();
  if (HasFatalFailure()) return;
  with_carrier([](emu::i2c_carrier_model& m) {
    m.flash.refuse_keyword = true;
    m.control2.clear();
  });
  forget_output();
  log_mark();
  EXPECT_NE(flash(TYPE_CARRIER, 0, image_of(good_image(true, 0x22))), CISS_CMD_SUCCESS);
  // The keyword's last byte stays in the register.
  EXPECT_TRUE(
      printed("Dovetail Carrier Flash: error in response to sending flash key. response "
              "= 0x52"))
      << output();
  const port_view c = carrier();
  size_t keyword_writes = 0;
  for (const emu::i2c_transfer& t : data_writes(hw::i2c_carrier_address(0)))
    keyword_writes += t.bytes.size() == 2 && t.bytes[0] == 4;
  EXPECT_EQ(keyword_writes, 9u) << "the keyword one byte per transfer";
  EXPECT_EQ(c.keyword_bytes.size(), 9u);
  EXPECT_TRUE(c.records.empty());
  EXPECT_FALSE(c.bootloader);
  EXPECT_EQ(c.version, CARRIER_FW);
}

TEST_F(cage_flash, the_backplane_pic_takes_the_hosts_image_and_its_box_reports_the_version) {
  boot();
  if (HasFatalFailure()) return;
  const std::vector<u8> image = image_of(good_image(false, 0x13));
  forget_output();
  EXPECT_EQ(flash(TYPE_PIC, PIC_BOX, image), CISS_CMD_SUCCESS) << output();
  const port_view p = pic();
  const std::vector<std::vector<u8>> expected = sent_records(image, false);
  EXPECT_EQ(p.records, expected);
  EXPECT_EQ(p.program, programmed(expected));
  EXPECT_EQ(p.program, good_image(false, 0x13).program);
  EXPECT_EQ(p.version, 0x13);
  EXPECT_FALSE(p.bootloader);
  EXPECT_EQ(box_version(), 0x13);
  EXPECT_EQ(box_in_bootloader(), 0);
  EXPECT_TRUE(printed("brisq_backplane_pic_flash New PIC image is version = 19"));
  EXPECT_TRUE(printed("brisq_backplane_pic_flash: End sending flash data. handle = 41"));

  // The host's flash is forced: the same image is sent again. Unforced, a current image is not.
  EXPECT_EQ(flash(TYPE_PIC, PIC_BOX, image), CISS_CMD_SUCCESS);
  EXPECT_EQ(pic().records.size(), 2 * expected.size());
  EXPECT_EQ(brisq_backplane_pic_flash(PIC_HANDLE, image.data(), static_cast<u32>(image.size()), 0),
            1u);
  EXPECT_EQ(pic().records.size(), 2 * expected.size());
  EXPECT_EQ(pic().flashes, 2u);
}

TEST_F(cage_flash, a_pic_record_refused_three_times_leaves_the_box_in_bootloader_until_a_reflash) {
  boot();
  if (HasFatalFailure()) return;
  const std::vector<u8> image = image_of(good_image(false, 0x14));
  with_pic([](emu::i2c_backplane_pic_model& m) {
    m.flash.refuse_address = 0x1A00;  // the record of 27 bytes
    m.flash.refuse_times = 3;
    m.control2.clear();
  });
  forget_output();
  EXPECT_NE(flash(TYPE_PIC, PIC_BOX, image), CISS_CMD_SUCCESS);
  EXPECT_EQ(printed_count("brisq_backplane_pic_flash: temp=0x55"), 3u) << output();
  EXPECT_TRUE(
      printed("brisq_backplane_pic_flash: PIC Failure writing program data. handle = 41 "
              "status = 0x00000020"));
  port_view p = pic();
  EXPECT_TRUE(p.bootloader);
  EXPECT_TRUE(p.program.empty());
  EXPECT_EQ(p.version, PIC_FW);
  EXPECT_EQ(box_in_bootloader(), 1) << "the box flag follows the PIC";
  EXPECT_EQ(box_version(), PIC_FW);

  with_pic([](emu::i2c_backplane_pic_model& m) {
    m.flash.records.clear();
    m.control2.clear();
  });
  forget_output();
  EXPECT_EQ(flash(TYPE_PIC, PIC_BOX, image), CISS_CMD_SUCCESS) << output();
  EXPECT_TRUE(printed("brisq_backplane_pic_flash: PIC in bootloader mode.  handle = 41"));
  p = pic();
  EXPECT_TRUE(p.keyword_bytes.empty()) << "no keyword for a PIC already in its bootloader";
  EXPECT_EQ(p.records, sent_records(image, false));
  EXPECT_EQ(p.version, 0x14);
  EXPECT_EQ(box_in_bootloader(), 0);
  EXPECT_EQ(box_version(), 0x14);
}

// The PIC's identity decides which image it takes: an unknown one, or one that fills its 16
// bytes without an end, takes none.
TEST_F(cage_flash, a_pic_of_another_identity_takes_no_image) {
  boot();
  if (HasFatalFailure()) return;
  struct id_case {
    std::string id;
    const char* line;
  };
  const std::vector<id_case> cases = {
      {"Other Backplane", "is_brisq_pic_flash_supported PIC id string is not supported"},
      {"Brisq Backplane!", "is_brisq_pic_flash_supported id string is greater than 16"}};
  for (const id_case& c : cases) {
    SCOPED_TRACE(c.id);
    with_pic([&](emu::i2c_backplane_pic_model& m) {
      std::fill(m.dev->regs.begin() + PIC_REG_ID, m.dev->regs.begin() + PIC_REG_ID + 16, 0);
      std::copy(c.id.begin(), c.id.end(), m.dev->regs.begin() + PIC_REG_ID);
    });
    forget_output();
    EXPECT_NE(flash(TYPE_PIC, PIC_BOX, image_of(good_image(false, 0x15))), CISS_CMD_SUCCESS);
    EXPECT_TRUE(printed(c.line)) << output();
    EXPECT_TRUE(pic().records.empty());
    EXPECT_EQ(pic().version, PIC_FW);
  }
}

}  // namespace
