// Writes the seed corpora of the targets that take binary inputs, from the commands the suite
// itself sends: the BMIC commands of the configuration and identify tests, the SCSI commands of
// the target tests, the management requests zorvactl makes, and records patched where the load
// tests damage them. usage: fuzz_seeds DIR (writes DIR/<target>/seed-NNN)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "ctlr_params.h"
#include "glue/ioctl.h"
#include "intel_hex.h"
#include "interface/ciss.h"
#include "kernel/mgmt_proto.h"
#if ZFUZZ_SEEDS_PAGES
#include "scripted_pl.h"
#endif
#if ZFUZZ_SEEDS_CAGES
#include "emu/i2c/i2c.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/encl/i2c_cages.h"
#endif

namespace {

std::string root;
int counter = 0;

void seed(const std::string& target, const std::vector<u8>& bytes) {
  std::filesystem::create_directories(root + "/" + target);
  char name[32];
  std::snprintf(name, sizeof name, "/seed-%03d", ++counter);
  std::ofstream(root + "/" + target + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void put16(std::vector<u8>& b, u32 v) { b.push_back(u8(v)), b.push_back(u8(v >> 8)); }
void put32(std::vector<u8>& b, u32 v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }

// The bmic target's structured form: direction, opcode, block, length, unit, byte 9, buffer.
std::vector<u8> bmic_input(u8 dir, u8 opcode, u32 block, u16 length, u8 unit, u8 byte9,
                           const std::vector<u8>& buffer, u32 buffer_size) {
  std::vector<u8> b = {dir, opcode};
  put32(b, block);
  put16(b, length);
  b.push_back(unit);
  b.push_back(byte9);
  put16(b, buffer_size);
  b.insert(b.end(), buffer.begin(), buffer.end());
  return b;
}

void bmic_seeds() {
  const u8 R = CISS_XFER_READ, W = CISS_XFER_WRITE, N = CISS_XFER_NONE;
  seed("bmic",
       bmic_input(R, bmic::OP_ID_CTLR, 0, bmic::ID_CTLR_SIZE, 0, 0, {}, bmic::ID_CTLR_SIZE));
  seed("bmic", bmic_input(R, bmic::OP_ID_PHYS_DRIVE, 0, bmic::ID_PHYS_DRIVE_SIZE, 0, 0, {},
                          bmic::ID_PHYS_DRIVE_SIZE));
  seed("bmic", bmic_input(R, bmic::OP_ID_PHYS_DRIVE, 3u << 24, 512, 0, 0, {}, 512));
  for (u8 unit : {0, 1, 9, 64})
    seed("bmic", bmic_input(R, bmic::OP_SENSE_CONFIG, 0, bmic::CONFIG_SIZE, unit, 0, {},
                            bmic::CONFIG_SIZE));
  seed("bmic", bmic_input(R, bmic::OP_SENSE_UNIT_STATUS, 0, bmic::UNIT_STATUS_SIZE, 0, 0, {},
                          bmic::UNIT_STATUS_SIZE));
  seed("bmic", bmic_input(R, 0x64, 0, bmic::CTLR_PARAMS_SIZE, 0, 0, {}, bmic::CTLR_PARAMS_SIZE));
  seed("bmic", bmic_input(R, 0xC1, 0, 512, 0, 0, {}, 512));    // cache status
  seed("bmic", bmic_input(R, 0xC8, 0, 4096, 0, 0, {}, 4096));  // layout map
  seed("bmic", bmic_input(R, 0x66, 0, 512, 0, 0, {}, 512));    // subsystem
  seed("bmic", bmic_input(R, 0x14, 0, 64, 0, 0, {}, 64));      // sense data
  seed("bmic", bmic_input(N, 0x93, 0, 0, 0, 0, {}, 0));        // no-op
  bmic::volume_plan p;
  p.level = bmic::raid_level::raid5;
  p.drives = {0, 1, 2};
  p.blocks = 8192;
  p.signature = 0x5EED0005;
  p.configured_drives = 3;
  seed("bmic", bmic_input(W, bmic::OP_SET_CONFIG, 0, bmic::CONFIG_SIZE, 2, 0,
                          bmic::create_buffer(p), bmic::CONFIG_SIZE));
  p.level = bmic::raid_level::raid10;
  p.drives = {0, 1, 2, 3};
  seed("bmic", bmic_input(W, bmic::OP_SET_CONFIG, 0, bmic::CONFIG_SIZE, 2, 0,
                          bmic::create_buffer(p), bmic::CONFIG_SIZE));
  seed("bmic", bmic_input(W, bmic::OP_SET_CONFIG, 0, bmic::CONFIG_SIZE, 0, 0,
                          bmic::delete_buffer(0x46555A30), bmic::CONFIG_SIZE));
  const std::string line = "help";
  seed("bmic",
       bmic_input(W, bmic::OP_CLI_PASS_THRU, 0, static_cast<u16>(line.size()), 0, 0,
                  std::vector<u8>(line.begin(), line.end()), static_cast<u32>(line.size())));
  std::vector<u8> raw = {0x80 | R};  // the raw form: the CDB as it is
  const std::vector<u8> cdb = bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE);
  raw.insert(raw.end(), cdb.begin(), cdb.end());
  raw.resize(17, 0);
  put16(raw, bmic::ID_CTLR_SIZE);
  seed("bmic", raw);
}

// The scsi target: device, shape (CDB length code, direction), CDB, buffer length - 1, buffer.
void scsi_input(u8 device, u8 shape, std::vector<u8> cdb, u16 len,
                const std::vector<u8>& data = {}) {
  static constexpr unsigned lengths[] = {6, 10, 12, 16};
  std::vector<u8> b = {device, shape};
  cdb.resize(lengths[shape & 3], 0);
  b.insert(b.end(), cdb.begin(), cdb.end());
  if (shape & 0x0C) put16(b, static_cast<u16>(len - 1));
  b.insert(b.end(), data.begin(), data.end());
  seed("scsi", b);
}

void scsi_seeds() {
  constexpr u8 C6 = 0, C10 = 1, C12 = 2, C16 = 3, OUT = 0x04, IN = 0x08;
  for (u8 dev : {0, 1, 2}) {
    scsi_input(dev, C6 | IN, {0x12, 0, 0, 0, 96, 0}, 96);       // INQUIRY
    scsi_input(dev, C6 | IN, {0x12, 1, 0x00, 0, 255, 0}, 255);  // VPD pages
    scsi_input(dev, C6 | IN, {0x12, 1, 0x80, 0, 255, 0}, 255);
    scsi_input(dev, C6 | IN, {0x12, 1, 0x83, 0, 255, 0}, 255);
    scsi_input(dev, C6, {0x00, 0, 0, 0, 0, 0}, 0);  // TEST UNIT READY
    scsi_input(dev, C10 | IN, {0x25}, 8);           // READ CAPACITY(10)
    scsi_input(dev, C16 | IN, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32);
    scsi_input(dev, C12 | IN, {0xA0, 0, 0, 0, 0, 0, 0, 0, 4, 0}, 1024);  // REPORT LUNS
    scsi_input(dev, C6 | IN, {0x1A, 0, 0x3F, 0, 255, 0}, 255);           // MODE SENSE(6)
    scsi_input(dev, C10 | IN, {0x5A, 0, 0x3F, 0, 0, 0, 0, 1, 0, 0}, 256);
    scsi_input(dev, C6 | IN, {0x03, 0, 0, 0, 96, 0}, 96);  // REQUEST SENSE
  }
  for (u8 dev : {1, 2}) {
    scsi_input(dev, C10 | IN, {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096);  // READ(10)
    scsi_input(dev, C10 | OUT, {0x2A, 0, 0, 0, 0, 16, 0, 0, 8, 0}, 4096,
               std::vector<u8>(4096, 0xA5));  // WRITE(10)
    scsi_input(dev, C16 | IN, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 16, 0, 0},
               8192);  // READ(16)
    scsi_input(dev, C16 | OUT, {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0, 1, 0, 0}, 512,
               std::vector<u8>(512, 0x5A));                             // WRITE(16)
    scsi_input(dev, C10, {0x35}, 0);                                    // SYNCHRONIZE CACHE
    scsi_input(dev, C10 | IN, {0x2F, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 512);  // VERIFY
  }
  // BMIC through the controller's LUN.
  std::vector<u8> bmic = bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE);
  scsi_input(0, C10 | IN, bmic, bmic::ID_CTLR_SIZE);
}

// The ciss target: mode, reply queue, LUN, request (length, type/attr/dir, time-out, CDB), buffers.
void ciss_input(u8 mode, const std::array<u8, 8>& lun, u8 dir, std::vector<u8> cdb, u16 len,
                const std::vector<u8>& extra = {}) {
  std::vector<u8> b = {mode, 0};
  b.insert(b.end(), lun.begin(), lun.end());
  b.push_back(static_cast<u8>(cdb.size()));
  b.push_back(ciss_type_attr_dir(CISS_TYPE_CMD, CISS_ATTR_SIMPLE, dir));
  put16(b, 0);
  cdb.resize(16, 0);
  b.insert(b.end(), cdb.begin(), cdb.end());
  for (u32 i = 0; i < (mode & 3u); ++i) {
    put16(b, static_cast<u16>(len - 1));
    b.insert(b.end(), len, 0);
  }
  b.insert(b.end(), extra.begin(), extra.end());
  seed("ciss", b);
}

void ciss_seeds() {
  const std::array<u8, 8> ctlr{};
  const std::array<u8, 8> volume0 = {0, 0, 0, 0x40, 0, 0, 0, 0};
  ciss_input(1, ctlr, CISS_XFER_READ, {0x12, 0, 0, 0, 96, 0}, 96);
  ciss_input(1, ctlr, CISS_XFER_READ, {0xA0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, 1024);
  ciss_input(1, ctlr, CISS_XFER_READ, bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE),
             bmic::ID_CTLR_SIZE);
  ciss_input(0, ctlr, CISS_XFER_NONE, {0x00, 0, 0, 0, 0, 0}, 0);
  ciss_input(2, volume0, CISS_XFER_READ, {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 4096);
  ciss_input(1, volume0, CISS_XFER_WRITE, {0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096);
  // Lengths that do not match, a chained list, counts that lie.
  std::vector<u8> lie;
  put32(lie, 0x10000);
  ciss_input(1 | 0x04, volume0, CISS_XFER_READ, {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0}, 512, lie);
  std::vector<u8> chain = {3};
  for (int i = 0; i < 4; ++i)
    chain.push_back(static_cast<u8>(i & 1)), put32(chain, 1024), chain.push_back(0);
  ciss_input(2 | 0x08, volume0, CISS_XFER_READ, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 2048, chain);
  ciss_input(1 | 0x10, ctlr, CISS_XFER_READ, {0x12, 0, 0, 0, 96, 0}, 96, {40, 0xFF, 0xFF});
}

void mgmt_seed(u8 who, mgmt::request r) {
  const std::vector<u8> frame = mgmt::encode(r);
  std::vector<u8> b = {who};
  b.insert(b.end(), frame.begin() + 8, frame.end());  // the body without the frame's header
  seed("mgmt", b);
}

void mgmt_seeds() {
  constexpr u64 REC = 0x10000000, BUF = 0x20000000;
  mgmt::request list;
  list.kind = mgmt::LIST;
  mgmt_seed(0, list);
  for (const char* path : {"driver/zorva/zorva0", "scsi/zorva/0", "scsi/scsi"}) {
    mgmt::request r;
    r.kind = mgmt::PROC_READ;
    r.path = path;
    mgmt_seed(0, r);
  }
  for (const char* text : {"help", "show globals", "ris show", "drive list", "sob on"}) {
    mgmt::request r;
    r.kind = mgmt::PROC_WRITE;
    r.path = "driver/zorva/zorva0";
    r.text = text;
    mgmt_seed(0, r);
    mgmt_seed(2, r);
  }
  mgmt::request c;
  c.kind = mgmt::CONTROL;
  c.text = "pull 0:1";
  mgmt_seed(0, c);
  for (u32 number : {ZORVA_IOCTL_GETPCIINFO, ZORVA_IOCTL_GETDRIVVER, ZORVA_IOCTL_GETFIRMVER,
                     ZORVA_IOCTL_GETLUNINFO}) {
    mgmt::request r;
    r.kind = mgmt::IOCTL;
    r.number = number;
    r.arg = BUF;
    r.segments.push_back({BUF, 64, mgmt::SEG_OUT, {}});
    mgmt_seed(1, r);
  }
  mgmt::request rescan;
  rescan.kind = mgmt::IOCTL;
  rescan.number = ZORVA_IOCTL_REVALIDVOLS;
  mgmt_seed(1, rescan);
  // A pass-through as zorvactl sends it: identify controller.
  std::vector<u8> rec(PT_RECORD_SIZE, 0);
  const std::vector<u8> cdb = bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE);
  rec[PT_REQUEST] = static_cast<u8>(cdb.size());
  rec[PT_REQUEST + 1] = ciss_type_attr_dir(CISS_TYPE_CMD, CISS_ATTR_SIMPLE, CISS_XFER_READ);
  std::copy(cdb.begin(), cdb.end(), rec.begin() + PT_REQUEST + 4);
  rec[PT_BUF_SIZE] = static_cast<u8>(bmic::ID_CTLR_SIZE);
  rec[PT_BUF_SIZE + 1] = static_cast<u8>(bmic::ID_CTLR_SIZE >> 8);
  for (int i = 0; i < 8; ++i) rec[PT_BUF + i] = static_cast<u8>(BUF >> (8 * i));
  mgmt::request pt;
  pt.kind = mgmt::IOCTL;
  pt.number = ZORVA_IOCTL_PASSTHRU;
  pt.arg = REC;
  pt.segments.push_back({REC, PT_RECORD_SIZE, mgmt::SEG_IN | mgmt::SEG_OUT, rec});
  pt.segments.push_back({BUF, bmic::ID_CTLR_SIZE, mgmt::SEG_OUT, {}});
  mgmt_seed(1, pt);
  mgmt_seed(3, pt);
}

// The ris_record target: mode, drive index, patches (area: 0 the record's start or 1 + a unit's
// configuration, u16 offset, u8 length, bytes).
void ris_input(u8 mode, u8 drive, const std::vector<std::pair<u16, std::vector<u8>>>& patches) {
  std::vector<u8> b = {mode, drive};
  for (const auto& [at, bytes] : patches) {
    b.push_back(0);
    put16(b, at);
    b.push_back(static_cast<u8>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  seed("ris_record", b);
}

void ris_seeds() {
  ris_input(0, 0, {});  // the record as written
  ris_input(1, 3, {});
  ris_input(0, 40, {});                               // a drive index past the table
  ris_input(1, 0, {{16, {0, 200}}});                  // a version the controller does not know
  ris_input(1, 0, {{16, {0, 24}}});                   // an old version with 32 units
  ris_input(1, 0, {{24, {0xFF, 0xFF, 0xFF, 0xFF}}});  // valid length past the record
  ris_input(0, 0, {{4, {0, 0, 0, 0}}});               // a wrong check value
}

// The ris_load and ris_choose targets: scenario, drives without a copy (bits 0-3) or not there
// (bits 4-7), drives resealed, the NVRAM's view, then patches (drive, area: 0 the record's start
// or 1 + a unit's configuration, u16 offset, u8 length, bytes) of the copies as they lie on the
// drives.
constexpr u8 LOAD_SCENARIOS = 11;  // the records the targets build, each level and state
std::string load_target = "ris_load";
void load_input(u8 scenario, u8 absent, u8 reseal, u8 nvram,
                const std::vector<std::tuple<u8, u8, u16, std::vector<u8>>>& patches = {}) {
  std::vector<u8> b = {scenario, absent, reseal, nvram};
  for (const auto& [drive, area, at, bytes] : patches) {
    b.push_back(drive);
    b.push_back(area);
    put16(b, at);
    b.push_back(static_cast<u8>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  seed(load_target, b);
}

void load_seeds() {
  for (u8 s = 0; s < LOAD_SCENARIOS; ++s) {
    load_input(s, 0, 0, 0);  // a controller that does not know the configuration
    load_input(s, 0, 0, 1);  // the NVRAM names it
  }
  load_input(0, 0x08, 0, 1);  // a member's copy missing
  load_input(1, 0, 0, 3);     // the NVRAM remembers a later save
  constexpr u32 SAVE_COUNTER = 24616, DRIVE_ID = 0;
  constexpr u16 VOLUME_STATE = 4;
  load_input(0, 0, 0x02, 1, {{1, 0, SAVE_COUNTER, {0, 0, 0, 41}}});  // one copy saved later
  load_input(1, 0, 0x04, 1, {{2, 0, DRIVE_ID, {3}}});                 // a copy of another position
  load_input(4, 0, 0, 1, {{0, 0, 4, {0, 0, 0, 0}}});                  // a wrong check value
  load_input(1, 0, 0x03, 1, {{0, 1, VOLUME_STATE, {3}}, {1, 1, VOLUME_STATE, {3}}});  // degraded
  load_input(0, 0x80, 0, 1);  // a mirror member not there at the start
  load_input(4, 0x10, 0, 1);  // a RAID 5 member not there
  load_input(6, 0x40, 0, 1);  // the spare not there
  // The fields the checks of a unit read, each patched with the value it holds (a resealed RAID 5
  // over four drives): a mutation of the value then meets the check at once.
  constexpr u16 PHYSICAL_DRIVE_COUNT = 9, BLK_SIZE_SHIFT = 495, DRIVE_MAP = 16;
  load_input(4, 0, 0x01, 1, {{0, 1, DRIVE_MAP, {0, 1, 2, 3}}});
  load_input(4, 0, 0x01, 1, {{0, 1, PHYSICAL_DRIVE_COUNT, {4, 3, 3}}});  // members, primary, level
  load_input(4, 0, 0x01, 1, {{0, 1, BLK_SIZE_SHIFT, {0}}});
}

#if ZFUZZ_SEEDS_PAGES
// The phy_pages target: protocol-specific port log pages as the drive bench's SAS drive answers
// them (its baseline: 10 invalid DWORDs, nothing else).
void page_seeds() {
  constexpr u64 DRIVE = 0x5000C50000000010;
  seed("phy_pages", scripted::protocol_log_page(DRIVE, 10, 0, 0, 0));    // no growth
  seed("phy_pages", scripted::protocol_log_page(DRIVE, 611, 0, 0, 6));   // invalid DWORDs, resets
  seed("phy_pages", scripted::protocol_log_page(DRIVE, 10, 900, 0, 0));  // disparity errors
  seed("phy_pages", scripted::protocol_log_page(DRIVE, 10, 0, 40, 0));   // loss of sync
  seed("phy_pages", scripted::protocol_log_page(DRIVE + 1, 5, 0, 0, 0));  // another port's address
  // Two port parameters: the second page's parameter after the first's, the length fixed.
  std::vector<u8> two = scripted::protocol_log_page(DRIVE, 700, 0, 0, 0);
  const std::vector<u8> other = scripted::protocol_log_page(DRIVE, 10, 0, 90, 0);
  two.insert(two.end(), other.begin() + 4, other.end());
  two[2] = static_cast<u8>((two.size() - 4) >> 8);
  two[3] = static_cast<u8>(two.size() - 4);
  seed("phy_pages", two);
}

// The ses_pages target: the phy, the configuration page's length, the configuration page, the
// status page. An enclosure of 12 device slots and 12 SAS connectors (SES layouts: an 8-byte
// page header, the enclosure descriptor, one 4-byte type descriptor header per element type; in
// the status page an overall element before each type's elements).
std::vector<u8> ses_configuration(const std::vector<std::pair<u8, u8>>& types, u8 descriptor = 36) {
  std::vector<u8> p(8 + 4 + descriptor, 0);
  p[0] = 0x01;
  p[8 + 2] = static_cast<u8>(types.size());
  p[8 + 3] = descriptor;
  for (const auto& [type, count] : types) p.insert(p.end(), {type, count, 0, 0});
  p[2] = static_cast<u8>((p.size() - 4) >> 8);
  p[3] = static_cast<u8>(p.size() - 4);
  return p;
}
std::vector<u8> ses_status(u32 elements, u32 flagged, u8 code) {
  std::vector<u8> p(8 + 4 * elements, 0);
  p[0] = 0x02;
  p[2] = static_cast<u8>((p.size() - 4) >> 8);
  p[3] = static_cast<u8>(p.size() - 4);
  for (u32 e = 0; e < elements; ++e) p[8 + 4 * e] = 0x01;  // OK
  if (flagged < elements) p[8 + 4 * flagged] = code;
  return p;
}
void ses_input(u8 phy, const std::vector<u8>& config, const std::vector<u8>& status) {
  std::vector<u8> b = {phy};
  put16(b, static_cast<u16>(config.size()));
  b.insert(b.end(), config.begin(), config.end());
  b.insert(b.end(), status.begin(), status.end());
  seed("ses_pages", b);
}
void ses_seeds() {
  constexpr u8 SLOT = 0x17, CONNECTOR = 0x19;
  const std::vector<u8> slots_then_connectors = ses_configuration({{SLOT, 12}, {CONNECTOR, 12}});
  // The connector of phy 3: after the slots' overall element and 12 slots, the connectors' overall.
  constexpr u32 CONNECTOR_3 = 1 + 12 + 1 + 3;
  ses_input(3, slots_then_connectors, ses_status(26, CONNECTOR_3, 0x42));  // critical, failure
  ses_input(3, slots_then_connectors, ses_status(26, CONNECTOR_3, 0x01));  // OK
  ses_input(0, ses_configuration({{CONNECTOR, 12}}, 0), ses_status(13, 1, 0x42));
  ses_input(5, ses_configuration({{SLOT, 12}}), ses_status(13, 6, 0x42));  // no connectors
}
#endif

// The pic_image target: cache-PIC images (a 40-byte header: the 16-byte name, "Image Rev=", the
// version and subversion as hexadecimal characters; then Intel HEX records up to a 0xFF byte).
using intel_hex::hex2;
constexpr auto hex_record = intel_hex::record;
void pic_image(const std::string& name, const std::vector<std::string>& records, bool ended = true) {
  std::string text = name + "Image Rev=" + hex2(0x17) + hex2(0x05);
  text.resize(38, ' ');
  text += "\r\n";
  for (const std::string& r : records) text += r;
  std::vector<u8> b(text.begin(), text.end());
  if (ended) b.push_back(0xFF);
  seed("pic_image", b);
}
void pic_seeds() {
  std::vector<u8> run(16);
  for (u32 i = 0; i < run.size(); ++i) run[i] = static_cast<u8>(i * 3 + 1);
  const std::string start = hex_record(4, 0, {0, 0}), end = hex_record(1, 0, {});
  const std::vector<std::string> program = {start, hex_record(0, 0x0100, run),
                                            hex_record(0, 0x0110, run), end};
  pic_image("Tusk Backup PIC ", program);
  pic_image("MarrowLight PIC ", program, false);  // the text runs to the image's end
  // Records the programming skips: a start address, data above 64 KiB, an extended segment.
  pic_image("Vindel Voltpack ",
            {start, hex_record(0, 0x0100, run), hex_record(3, 0, {0, 0, 0, 0}),
             hex_record(4, 0, {0x00, 0x30}), hex_record(0, 0, {1, 2, 3}), hex_record(2, 0, {0, 0}),
             hex_record(5, 0, {0, 0, 1, 0}), start, hex_record(0, 0x0200, {9}), end});
  // The longest record the PIC takes (32 bytes with count, address, type and checksum).
  pic_image("Tusk Backup PIC ", {start, hex_record(0, 0x0300, std::vector<u8>(27, 0x5A)), end});
  pic_image("Tusk Backup PIC ", {start, ":0400000001G20304F4\r\n", end});  // not a hex digit
}

// Patches of a block as the block targets take them: u16 offset, u8 length, the bytes.
using patch_list = std::vector<std::pair<u16, std::vector<u8>>>;
void put_patches(std::vector<u8>& b, const patch_list& patches) {
  for (const auto& [at, bytes] : patches) {
    put16(b, at);
    b.push_back(static_cast<u8>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
}

// The monitor_block target: source drive, target drive (32: every drive), flags (bit 0 and 1 the
// two CRC-32s made right, bit 2 every drive read, bit 3 the read failed), then patches (u16
// offset, u8 length, bytes) of a block that holds the bench drives' slots 0-3.
void monitor_input(u8 source, u8 target, u8 flags, const patch_list& patches = {}) {
  std::vector<u8> b = {source, target, flags};
  put_patches(b, patches);
  seed("monitor_block", b);
}
void monitor_seeds() {
  constexpr u16 VERSION = 12, SLOT_1 = 20 + 1456, MINUTES = 68, NEXT_ENTRY = 169, ERRORS = 172;
  constexpr u16 SLOT_5 = 20 + 5 * 1456, SECOND_AREA = 23320;
  for (u8 d = 0; d < 4; ++d) monitor_input(d, d, 0x03);  // each drive's own slot
  monitor_input(0, 32, 0x07);                            // every drive read, as discovery reads
  monitor_input(1, 32, 0x03, {{SLOT_1 + MINUTES, {0, 0, 0x10, 0}}});  // a slot that served longer
  monitor_input(0, 0, 0x03, {{VERSION, {0, 114}}});      // before the second area
  monitor_input(0, 0, 0x01, {{VERSION, {0, 100}}});      // before the CRCs
  monitor_input(0, 0, 0x03, {{20 + NEXT_ENTRY, {200}}, {20 + ERRORS, {0, 0, 1, 0}}});
  monitor_input(2, 5, 0x03, {{SLOT_5 + MINUTES, {0, 0, 0, 9}}});  // a drive not there, by position
  monitor_input(0, 1, 0x03, {{SECOND_AREA + 44, {0, 0, 0, 7}}});  // marked bad blocks of slot 1
  monitor_input(0, 0, 0x00, {{20 + MINUTES, {0, 0, 0, 1}}});      // a wrong CRC
  monitor_input(0, 0, 0x0B);                                       // the read failed
}

// The sas_walk target: the controller's phys, the attached address, then one answer per frame
// (result, SCSI status, length, bytes) in the walk's order. SMP replies by their frame layouts:
// REPORT GENERAL (change count at 4, phys at 9, enclosure id at 12) and DISCOVER (device type at
// 12 bits 6-4, link rate at 13, target protocols at 15, attached address at 24, routing at 44,
// connector type and index at 45 and 46, bay at 108).
constexpr u8 SASC_DONE = 1;
void put_be64(std::vector<u8>& b, size_t at, u64 v) {
  for (u32 i = 0; i < 8; ++i) b[at + i] = static_cast<u8>(v >> (56 - 8 * i));
}
void sas_answer(std::vector<u8>& in, const std::vector<u8>& reply, u8 result = SASC_DONE, u8 status = 0) {
  in.push_back(result);
  in.push_back(status);
  in.push_back(static_cast<u8>(reply.size()));
  in.insert(in.end(), reply.begin(), reply.end());
}
std::vector<u8> report_general(u8 phys, u64 enclosure) {
  std::vector<u8> r(28, 0);
  r[0] = 0x41;
  r[3] = 6;
  r[5] = 1;
  r[9] = phys;
  put_be64(r, 12, enclosure);
  return r;
}
std::vector<u8> discover(u8 phy, u8 type, u64 attached, u8 routing, u8 bay, u8 result = 0) {
  std::vector<u8> r(112, 0);
  r[0] = 0x41;
  r[1] = 0x10;
  r[2] = result;
  r[9] = phy;
  r[12] = static_cast<u8>(type << 4);
  r[13] = 0x0A;
  r[15] = type == 1 ? 0x08 : 0;
  put_be64(r, 24, attached);
  r[44] = routing;
  r[45] = 0x20;
  r[46] = phy;
  r[108] = bay;
  return r;
}
std::vector<u8> inquiry(u8 type) {
  std::vector<u8> r(36, 0);
  r[0] = type;
  return r;
}
void sas_seeds() {
  constexpr u64 X = 0x5000000000000100, A = 0x5000000000000201, B = 0x5000000000000300,
                C = 0x5000000000000202, D = 0x5000000000000301;
  constexpr u8 END = 1, EXPANDER = 2, DIRECT = 0, SUBTRACTIVE = 1, TABLE = 2, VACANT = 0x16;
  std::vector<u8> in = {4};
  for (u32 i = 0; i < 8; ++i) in.push_back(static_cast<u8>(X >> (8 * i)));
  const std::vector<u8> head = in;
  // An expander with a disk, an expander below it (wide, on two phys), a vacant phy and a SEP; the
  // one below has its way up and a disk; then the INQUIRY answers of the end devices in order.
  sas_answer(in, report_general(5, X));
  sas_answer(in, discover(0, END, A, DIRECT, 1));
  sas_answer(in, discover(1, EXPANDER, B, TABLE, 0));
  sas_answer(in, discover(2, EXPANDER, B, TABLE, 0));
  sas_answer(in, discover(3, 0, 0, 0, 0, VACANT));
  sas_answer(in, discover(4, END, C, DIRECT, 0));
  sas_answer(in, report_general(2, B));
  sas_answer(in, discover(0, EXPANDER, X, SUBTRACTIVE, 0));
  sas_answer(in, discover(1, END, D, DIRECT, 2));
  sas_answer(in, inquiry(0x00));
  sas_answer(in, inquiry(0x0D));
  sas_answer(in, inquiry(0x00));
  seed("sas_walk", in);
  // One expander whose phys end early (phy does not exist), a disk that does not answer INQUIRY.
  in = head;
  sas_answer(in, report_general(8, X));
  sas_answer(in, discover(0, END, A, DIRECT, 1));
  sas_answer(in, discover(1, 0, 0, 0, 0, 0x10));
  sas_answer(in, inquiry(0x00), SASC_DONE, 2);
  seed("sas_walk", in);
  // A reply cut short, and one that claims more than the buffer.
  in = head;
  std::vector<u8> rg = report_general(2, X);
  sas_answer(in, rg);
  std::vector<u8> cut = discover(0, END, A, DIRECT, 1);
  cut.resize(40);
  sas_answer(in, cut);
  in.push_back(SASC_DONE), in.push_back(0), in.push_back(255);
  const std::vector<u8> d1 = discover(1, END, C, DIRECT, 3);
  in.insert(in.end(), d1.begin(), d1.end());
  seed("sas_walk", in);
}

// The fw_request target: drive, flags (bit 0 no revision check, bit 1 the CRCs made right, bit 2
// a status change), the status asked, then patches (u16 offset, u8 length, bytes) of a request
// built for the drive (a 48-byte header, the descriptor at 48, the image header at 92 with the
// command count at 196, the entries from 204).
void request_input(u8 drive, u8 flags, u8 status, const patch_list& patches = {}) {
  std::vector<u8> b = {drive, flags, status};
  put_patches(b, patches);
  seed("fw_request", b);
}
void request_seeds() {
  constexpr u16 STATUS = 56, MADE_FOR = 168, COUNT = 196, IMAGE_LENGTH = 28, FLAGS = 96;
  for (u8 d = 0; d < 4; ++d) request_input(d, 0, 0);
  request_input(0, 0x04, 0x02);                                     // armed
  request_input(1, 0x06, 0x04, {{STATUS, {0x02}}});                 // armed, then in flash
  request_input(2, 0x06, 0x10, {{STATUS, {0x04}}});                 // in flash, then done
  request_input(0, 0x03, 0, {{MADE_FOR, {'X', 'X', 'X', 'X'}}});    // another revision, not checked
  request_input(0, 0x02, 0, {{COUNT, {3}}, {IMAGE_LENGTH, {0x88, 0}}});  // three commands
  request_input(3, 0x02, 0, {{FLAGS, {0x0F}}});
  request_input(0, 0x00, 0, {{STATUS, {0x02}}});                    // a wrong CRC
}

#if ZFUZZ_SEEDS_CAGES
// The tray_data target: flags, drive, failure reason, save kind (0 failure, 1 predictive, 2
// identity, 3 none), the transfer that fails, u16 offset and u16 length of a window read, the
// carrier's 64 registers, its 256-byte tray EEPROM.
constexpr u8 TRAY_OWN = 0x01, TRAY_DROPS = 0x02, TRAY_SETUP = 0x04, TRAY_DEAD = 0x08;
constexpr u8 SAVE_FAILURE = 0, SAVE_PREDICTIVE = 1, SAVE_IDENTITY = 2, SAVE_NONE = 3;

// A genuine carrier's registers: its answer to the default challenge made by the carrier's own
// rule with the maker's key.
std::vector<u8> carrier_regs(u8 protect, u8 box = 2, u8 straps = 0x00, u8 control1 = 0) {
  std::vector<u8> r(64, 0);
  r[DT_REG_ADDRESS] = 0x50;
  r[DT_REG_TYPE] = 1;
  r[DT_REG_FW] = 5;
  r[DT_REG_CONTROL1] = control1;
  r[DT_REG_STRAPS] = straps;
  r[DT_REG_BOX] = box;
  r[DT_REG_WRITE_PROTECT] = protect;
  r[DT_REG_BOOT_FW] = 2;
  const dt_auth_values& v = encl_secret_defaults.default_auth;
  emu::i2c_carrier_response(emu::i2c_carrier_maker_key, v.challenge, v.key_index,
                            &r[DT_REG_RESPONSE]);
  return r;
}

// A stored record as a carrier holds it (the 250 bytes at the EEPROM's start, the rest blank):
// version 1, the carrier's firmware, the record's kind and save reason, the failure reason, the
// enclosure block's type, the texts of the target block, and the byte sum made zero.
std::vector<u8> tray_record(u8 info, u8 kind, u8 reason, u8 enclosure = 2) {
  std::vector<u8> t(256, 0);
  t[0] = 1, t[1] = 5, t[2] = info, t[3] = kind, t[45] = reason, t[121] = enclosure;
  const std::string model = "VX2000 DISK ", rev = "A1B2", serial = "SER0000000000000001 ";
  std::copy(model.begin(), model.end(), t.begin() + 154);
  std::copy(rev.begin(), rev.end(), t.begin() + 166);
  std::copy(serial.begin(), serial.end(), t.begin() + 170);
  if (enclosure != 2 && enclosure != 0) {
    const std::string pid = "SEP PRODUCT 16CH";
    std::copy(pid.begin(), pid.end(), t.begin() + 122);
  }
  u8 sum = 0;
  for (u32 i = 0; i < 249; ++i) sum = static_cast<u8>(sum + t[i]);
  t[249] = static_cast<u8>(-sum);
  return t;
}

void tray_input(u8 flags, u8 drive, u8 reason, u8 kind, const std::vector<u8>& regs,
                const std::vector<u8>& tray, u16 offset = 0, u16 length = 250, u8 fail_at = 0) {
  std::vector<u8> b = {flags, drive, reason, kind, fail_at};
  put16(b, offset);
  put16(b, length);
  b.insert(b.end(), regs.begin(), regs.end());
  b.insert(b.end(), tray.begin(), tray.end());
  seed("tray_data", b);
}

void tray_seeds() {
  const std::vector<u8> blank(256, 0);
  tray_input(0, 0, 0x13, SAVE_FAILURE, carrier_regs(0), blank);
  tray_input(0, 1, 0x13, SAVE_FAILURE, carrier_regs(1), tray_record(0xEC, 1, 0x13));  // kept
  tray_input(0, 2, 0x13, SAVE_FAILURE, carrier_regs(1), tray_record(0xEC, 1, 0x43));  // replaced
  tray_input(0, 3, 0x13, SAVE_FAILURE, carrier_regs(1), tray_record(0xEC, 1, 0x19));  // kept
  tray_input(0, 0, 0, SAVE_IDENTITY, carrier_regs(0), tray_record(0xEB, 4, 0));
  tray_input(0, 1, 0x5D, SAVE_PREDICTIVE, carrier_regs(0), tray_record(0xEB, 4, 0));
  tray_input(0, 2, 0x5D, SAVE_PREDICTIVE, carrier_regs(1), tray_record(0xEC, 2, 0x5D));
  tray_input(0, 0, 0, SAVE_NONE, carrier_regs(0), tray_record(0xEC, 1, 0x13, 1));  // SEP block
  tray_input(0, 0, 0, SAVE_NONE, carrier_regs(0), tray_record(0xEC, 1, 0x13, 0), 120, 20);
  tray_input(0, 0, 0, SAVE_NONE, carrier_regs(0), blank, 250, 10);  // past the EEPROM's end
  tray_input(TRAY_DROPS, 0, 0x13, SAVE_FAILURE, carrier_regs(0), blank);
  tray_input(TRAY_OWN | 0x10, 0, 0, SAVE_NONE, carrier_regs(0, 0, 0x30), blank);  // box from straps
  tray_input(TRAY_SETUP | TRAY_DEAD | 0x20, 0, 0x43, SAVE_FAILURE, carrier_regs(0, 7, 0x20, 1), blank);
  tray_input(0, 1, 0x13, SAVE_FAILURE, carrier_regs(1), tray_record(0xEC, 1, 0x43), 0, 250, 9);
}

// The backplane_pic target: flags (bit 0 the cage's NVRAM cached as a PIC cage's, bit 1 an
// arrival, bit 2 a removal), the register read's size and handle, the drive, the transfer that
// fails, the LED byte, then the PIC's 64 registers.
std::vector<u8> pic_regs(u8 status, u8 box, const std::string& id) {
  std::vector<u8> r(64, 0);
  r[BQ_REG_APP_FW] = 0x12, r[BQ_REG_BOOT_FW] = 3, r[BQ_REG_TYPE] = 1, r[BQ_REG_STATUS] = status;
  r[BQ_REG_BOX] = box, r[BQ_REG_INSTALL] = 0x0B, r[BQ_REG_ONESHOT] = 0x05;
  std::copy(id.begin(), id.end(), r.begin() + BQ_REG_ID);
  return r;
}
void pic_input(u8 flags, u8 size, u8 handle, u8 drive, u8 fail_at, u8 led, const std::vector<u8>& regs) {
  std::vector<u8> b = {flags, size, handle, drive, fail_at, led};
  b.insert(b.end(), regs.begin(), regs.end());
  seed("backplane_pic", b);
}
void backplane_pic_seeds() {
  const std::string id = "PIC BACKPLANE 4";
  pic_input(0x01, 48, 0, 0, 0, 0x02, pic_regs(0, 3, id));
  pic_input(0x03, 16, 0, 1, 0, 0x01, pic_regs(1, 3, id));              // in its bootloader
  pic_input(0x05, 1, 0, 2, 0, 0x00, pic_regs(0, 0, id));               // no box number
  pic_input(0x00, 49, 4, 3, 0, 0x04, pic_regs(0, 9, "0123456789ABCDEF"));  // no NUL, bad box
  pic_input(0x01, 0, 7, 0, 0, 0x02, pic_regs(0, 8, id));               // empty read, no PIC there
  pic_input(0x01, 48, 0, 1, 2, 0x02, pic_regs(0, 3, id));              // the LED write fails
}
#endif

// The managed_cable target: options (bits 0-1 the connector, bit 2 mask writes dropped, bit 3 a
// bus reset and a second read), page flags (bit 0 flat, bits 1-2 pages 01 and 02), cable type (1
// passive, 2 active, 3 optical), event detail, the failing transfer (0 none), the host read's u16
// offset and length, then the cable's memory: the lower page (identifier at 0, flat memory at
// byte 2 bit 2, the interrupt masks at 100-106) and upper pages 00-03 (page 00: 12 Gb/s at 133
// bit 6, length at 146, technology at 147, vendor at 148, OUI at 165, part at 168, revision at
// 184, page options at 195, serial at 196; page 03's masks at 242-253).
struct cable_seed {
  u8 options, page_flags, type, detail, failing;
  u8 technology, length;
  bool rate_12g, foreign;
};
void cable_text(std::vector<u8>& m, u32 at, const char* text, u32 size) {
  for (u32 i = 0; i < size; ++i) m[at + i] = *text ? static_cast<u8>(*text++) : ' ';
}
void cable_input(const cable_seed& c, u16 read_offset = 0, u16 read_length = 128) {
  std::vector<u8> b = {c.options, c.page_flags, c.type, c.detail, c.failing};
  put16(b, read_offset);
  put16(b, read_length);
  std::vector<u8> m(5 * 128, 0);  // lower page, then pages 00-03 at 128 + 128 * page
  m[0] = 0x0D;
  m[2] = (c.page_flags & 1) ? 0x04 : 0x00;
  m[102] = 0x33, m[105] = 0x44, m[106] = 0x55;  // mask bytes the discovery keeps
  m[133] = c.rate_12g ? 0x40 : 0x00;
  m[146] = c.length;
  m[147] = c.technology;
  cable_text(m, 148, "ZORVA CABLES", 16);
  const u8 maker[3] = {0x5A, 0x4F, 0x52}, other[3] = {0x02, 0x11, 0x22};
  for (u32 i = 0; i < 3; ++i) m[165 + i] = c.foreign ? other[i] : maker[i];
  cable_text(m, 168, "ZC-CABLE-1", 16);
  cable_text(m, 184, "B1", 2);
  m[195] = static_cast<u8>((c.page_flags & 2 ? 0x40 : 0) | (c.page_flags & 4 ? 0x80 : 0));
  cable_text(m, 196, "CBL1000", 16);
  for (u32 page = 1; page < 4; ++page)
    for (u32 i = 0; i < 128; ++i) m[128 + 128 * page + i] = static_cast<u8>(page << 4 | (i & 0x0F));
  for (u32 i = 242; i < 254; ++i) m[128 * 3 + i] = 0;
  b.insert(b.end(), m.begin(), m.end());
  seed("managed_cable", b);
}
void cable_seeds() {
  cable_input({0, 0, 2, 0, 0, 0xC0, 2, true, false});          // active copper, every page
  cable_input({1, 1, 1, 1, 0, 0xA0, 1, true, false});          // passive, flat memory
  cable_input({3, 6, 3, 2, 0, 0x30, 255, false, true});        // optical, another maker, 01 and 02
  cable_input({2, 0, 2, 3, 0, 0xC0, 5, true, false}, 250, 6);  // a host read at the end
  cable_input({4 | 8, 0, 2, 0, 0, 0xC0, 2, true, false});      // masks that do not stick, reread
  cable_input({0, 0, 2, 0, 3, 0xC0, 2, true, false});          // the third transfer fails
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  root = argv[1];
  bmic_seeds();
  scsi_seeds();
  ciss_seeds();
  mgmt_seeds();
  ris_seeds();
  load_seeds();
#if ZFUZZ_SEEDS_PAGES
  page_seeds();
  ses_seeds();
#endif
  load_target = "ris_choose";
  load_seeds();
  pic_seeds();
  monitor_seeds();
  sas_seeds();
  request_seeds();
#if ZFUZZ_SEEDS_CAGES
  tray_seeds();
  backplane_pic_seeds();
#endif
  cable_seeds();
  return 0;
}
