// The cache module's PIC as the backed-cache test board carries it: the controller that watches
// the backup power source, its registers as the firmware reads them (control and status 1 to 3,
// firmware version, id, counters) and the bits its writes clear or set.
//
// Register 0: bits 0..2 state (1 idle), 0x08 brown-out, 0x10 not charged, 0x40 backup failed,
// 0x80 flash holds data; writing 0x80 clears 0x80, 0x40 and 0x08, writing 0x08 sets 0x08.
// Register 2: 0x01 erase requested (written 1 to clear), 0x04 previous charge error, 0x10
// charged, 0x20 source not attached, 0x40 charge error. Register 19 bit 0: charger failure.
//
// Reprogramming: in its application (register 15 'A') the PIC takes 0x55 and then a 9-byte key
// block on register 31 (the bootloader keyword and the version of the image to come) and starts
// its bootloader (register 15 'S'). The bootloader takes one Intel HEX record per write to
// register 58 (count, address, type, data, checksum as bytes) and then reads 0xAA when the
// record's checksum held, 0x55 when not; data records are kept aside. 0xC4 written to register 60
// commits them: register 60 reads 0xAA, the application runs again (register 15 'A') with the
// version and subversion the new program holds at CACHE_PIC_VERSION_ADDRESS. A program without
// them is not committed: register 60 reads 0x3C and the bootloader stays, with the old version.
//
// Locking: the registers are the fabric's (its lock); tests change the source while the machine
// runs through cache_pic_set_source.
#pragma once

#include <map>

#include "kernel/types.h"

namespace emu {

struct i2c_fabric;

struct cache_pic_state {
  bool present = true;   // a backup source is attached
  bool charged = true;   // and charged
  bool brownout = false;       // the memory was kept over a power loss (brown-out and BDtF)
  bool backup_failed = false;  // BDtF alone: the last backup failed
  bool flash_data = false;     // FCD: the flash holds data to restore
  bool not_idle = false;       // the state bits do not read idle
  bool charge_error = false;
  bool charger_failure = false;  // with the charge error: the charger circuit failed
  bool bootloader = false;       // the PIC runs its bootloader, not its application
  bool unreadable = false;       // the PIC does not answer on the bus
};

inline constexpr u8 CACHE_PIC_FW_VERSION = 20;

// Gives the PIC at hw::I2C_ADDR_CACHE_PIC these registers; false when the fabric has none.
bool cache_pic_model_install(i2c_fabric& f, const cache_pic_state& s);
// Changes the source while the machine runs (attached, charged).
void cache_pic_set_source(i2c_fabric& f, bool present, bool charged);

// What the PIC's bootloader expects in its key block before the image's version byte.
inline constexpr u8 CACHE_PIC_BOOT_KEYWORD[8] = {'C', 'P', 'I', 'C', 'B', 'O', 'O', 'T'};
// Where a program keeps its version and subversion bytes.
inline constexpr u32 CACHE_PIC_VERSION_ADDRESS = 0x0FF0;

// The PIC's programming as tests see it.
struct cache_pic_flash_info {
  u8 id = 0;  // register 15
  u8 version = 0;
  u8 subversion = 0;
  u8 key_version = 0;       // the version byte of the last accepted key block
  unsigned entries = 0;     // accepted key blocks
  unsigned accepted = 0;    // records accepted since the bootloader started
  unsigned rejected = 0;    // records refused (checksum, length)
  unsigned commits = 0;     // programs committed
  std::map<u32, u8> program;  // the running program's bytes (as last committed)
};
cache_pic_flash_info cache_pic_flash_state(i2c_fabric& f);
// The PIC drops off the bus when the record after the next `records` accepted ones begins (0:
// never); a test clears the fault with i2c_set_faults.
void cache_pic_drop_after_records(i2c_fabric& f, unsigned records);
// The running application's version and subversion.
void cache_pic_set_version(i2c_fabric& f, u8 version, u8 subversion);

}  // namespace emu
