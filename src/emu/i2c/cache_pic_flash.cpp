// The cache module PIC's bootloader: entry through the key block on register 31, one Intel HEX
// record per write to register 58, the commit on register 60.
#include <algorithm>
#include <memory>

#include "emu/i2c/cache_pic.h"
#include "emu/i2c/i2c.h"
#include "i2c_internal.h"

namespace emu {

namespace {

constexpr u32 VERSION = 14, ID = 15, ENTRY = 31, SUBVERSION = 36, RECORD = 58, COMMIT = 60;
constexpr u8 ARM = 0x55, DO_COMMIT = 0xC4;
constexpr u8 RECORD_OK = 0xAA, RECORD_BAD = 0x55, COMMIT_OK = 0xAA, COMMIT_REFUSED = 0x3C;
constexpr u8 ID_APPLICATION = 'A', ID_BOOTLOADER = 'S';
constexpr u32 KEY_BLOCK = 9;
constexpr u32 RECORD_OVERHEAD = 5;  // count, two address bytes, type, checksum
constexpr u8 TYPE_DATA = 0;

// Bootloader state for one PIC. Records collect in `staged`, and `program` changes only when a
// commit succeeds.
struct pic_flash {
  bool armed = false;
  std::vector<u8> key;
  bool new_record = false;  // the next byte on register 58 starts a record
  std::vector<u8> record;
  std::map<u32, u8> staged;
  std::map<u32, u8> program;
  bool drop_armed = false;
  unsigned drop_after = 0;  // accepted records still to come before the PIC drops off
  bool dropping = false;
  cache_pic_flash_info info;
};

// Null without a PIC register device, or before the model is installed: `ctx` is taken as flash
// state only once an owner is set.
pic_flash* flash_of(i2c_fabric& f) {
  i2c_regdev* r = i2c_as_regdev(f.find(hw::I2C_BUS_ENGINE, hw::I2C_ADDR_CACHE_PIC));
  return r && r->hooks.owner ? static_cast<pic_flash*>(r->hooks.ctx) : nullptr;
}

bool in_bootloader(const i2c_regdev& r) { return r.regs[ID] != ID_APPLICATION; }

// Waits for the arming byte, then collects nine bytes: eight of keyword and one of key version.
// Inside the block 0x55 is ordinary data. After a full block, right or wrong, the sequence must be
// armed again.
void key_byte(pic_flash& p, i2c_regdev& r, u8 v) {
  if (!p.armed) {
    if (v == ARM) {
      p.armed = true;
      p.key.clear();
    }
    return;
  }
  p.key.push_back(v);
  if (p.key.size() < KEY_BLOCK) return;
  p.armed = false;
  if (!std::equal(p.key.begin(), p.key.begin() + 8, CACHE_PIC_BOOT_KEYWORD)) return;
  p.info.key_version = p.key[8];
  ++p.info.entries;
  // Repeating the key while already in the bootloader counts as an entry but keeps the staged
  // records and counters.
  if (!in_bootloader(r)) {
    r.regs[ID] = ID_BOOTLOADER;
    p.staged.clear();
    p.info.accepted = p.info.rejected = 0;
  }
}

// A record is good when all its bytes, checksum included, sum to zero modulo 256. For 02 00 10 00
// AA BB the sum is 0x177, so the checksum is 0x89; AA is then staged at 0x10 and BB at 0x11.
void record_done(pic_flash& p, i2c_regdev& r) {
  u8 sum = 0;
  for (u8 b : p.record) sum = static_cast<u8>(sum + b);
  if (sum != 0) {
    r.regs[RECORD] = RECORD_BAD;
    ++p.info.rejected;
    return;
  }
  const u32 address = u32{p.record[1]} << 8 | p.record[2];
  // Records of other types are acknowledged and counted but stage nothing.
  if (p.record[3] == TYPE_DATA)
    for (u32 i = 0; i < p.record[0]; ++i) p.staged[address + i] = p.record[4 + i];
  r.regs[RECORD] = RECORD_OK;
  ++p.info.accepted;
  if (p.drop_after != 0) --p.drop_after;
}

// Collects one record byte by byte; `new_record`, set when register 58 is addressed, separates it
// from the one before. Zeroing the status first keeps an old result from passing for the new
// record's.
void record_byte(pic_flash& p, i2c_regdev& r, u8 v) {
  if (p.new_record) {
    p.new_record = false;
    p.dropping = false;
    p.record.clear();
    r.regs[RECORD] = 0;
    // Tested only as a record starts: with a count of 2, two accepted records pass and the next
    // one takes the PIC off the bus. Rejected records do not count down.
    if (p.drop_armed && p.drop_after == 0) {
      // Off the bus from this record on: its bytes are lost with it.
      p.drop_armed = false;
      p.dropping = true;
      r.dev.faults.removed = true;
    }
  }
  if (p.dropping) return;
  p.record.push_back(v);
  // The first byte is the data count, so a record with 16 data bytes is complete at 21.
  const size_t whole = p.record[0] + RECORD_OVERHEAD;
  if (p.record.size() == whole) {
    record_done(p, r);
  } else if (p.record.size() > whole) {
    // A byte beyond the end turns the result into a rejection and moves the count across once;
    // further bytes find the status already bad and leave the counters alone.
    if (r.regs[RECORD] == RECORD_OK) --p.info.accepted;
    if (r.regs[RECORD] != RECORD_BAD) ++p.info.rejected;
    r.regs[RECORD] = RECORD_BAD;
  }
}

// Needs both version bytes among the staged data. A refusal leaves the PIC in the bootloader with
// its staged records, so the missing ones can still be sent.
void commit(pic_flash& p, i2c_regdev& r) {
  const auto v = p.staged.find(CACHE_PIC_VERSION_ADDRESS);
  const auto s = p.staged.find(CACHE_PIC_VERSION_ADDRESS + 1);
  if (v == p.staged.end() || s == p.staged.end()) {
    r.regs[COMMIT] = COMMIT_REFUSED;
    return;
  }
  // The staged image replaces the old program entirely and is not merged into it. Restoring the
  // application ID below ends the bootloader, so later records are ignored until the key is sent
  // again.
  p.program = p.staged;
  r.regs[VERSION] = v->second;
  r.regs[SUBVERSION] = s->second;
  r.regs[ID] = ID_APPLICATION;
  r.regs[COMMIT] = COMMIT_OK;
  ++p.info.commits;
}

}  // namespace

// `ctx` is a bare pointer, so the caller must hold the returned owner for as long as the hooks are
// in use.
std::shared_ptr<void> cache_pic_flash_attach(i2c_regdev& r) {
  auto p = std::make_shared<pic_flash>();
  r.hooks.ctx = p.get();
  r.hooks.addressed = [](void* ctx, i2c_regdev&, u32 reg) {
    if (reg == RECORD) static_cast<pic_flash*>(ctx)->new_record = true;
  };
  return p;
}

// True means the write was consumed, even when it had no effect, such as a record sent while the
// application runs. False hands the register back to the caller.
bool cache_pic_flash_written(void* ctx, i2c_regdev& r, u32 reg, u8 value) {
  pic_flash& p = *static_cast<pic_flash*>(ctx);
  switch (reg) {
    case ENTRY:
      r.pointer = ENTRY;  // a block written here stays on the register
      key_byte(p, r, value);
      return true;
    case RECORD:
      r.pointer = RECORD;
      if (in_bootloader(r)) record_byte(p, r, value);
      return true;
    case COMMIT:
      if (in_bootloader(r) && value == DO_COMMIT) commit(p, r);
      return true;
    default:
      return false;
  }
}

// Copies everything under the lock, with ID and versions taken from the live registers. Without an
// installed PIC the result is a default one.
cache_pic_flash_info cache_pic_flash_state(i2c_fabric& f) {
  auto g = f.lock();
  pic_flash* p = flash_of(f);
  if (!p) return {};
  i2c_regdev* r = i2c_as_regdev(f.find(hw::I2C_BUS_ENGINE, hw::I2C_ADDR_CACHE_PIC));
  cache_pic_flash_info out = p->info;
  out.id = r->regs[ID];
  out.version = r->regs[VERSION];
  out.subversion = r->regs[SUBVERSION];
  out.program = p->program;
  return out;
}

// Zero disarms the drop; any other count replaces an earlier setting.
void cache_pic_drop_after_records(i2c_fabric& f, unsigned records) {
  auto g = f.lock();
  if (pic_flash* p = flash_of(f)) {
    p->drop_armed = records != 0;
    p->drop_after = records;
  }
}

// Touches only the two registers, not the stored program; the next successful commit overwrites
// them.
void cache_pic_set_version(i2c_fabric& f, u8 version, u8 subversion) {
  auto g = f.lock();
  if (i2c_regdev* r = i2c_as_regdev(f.find(hw::I2C_BUS_ENGINE, hw::I2C_ADDR_CACHE_PIC))) {
    r->regs[VERSION] = version;
    r->regs[SUBVERSION] = subversion;
  }
}

}  // namespace emu
