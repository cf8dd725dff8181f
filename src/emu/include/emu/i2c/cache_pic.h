// The cache module's PIC as the backed-cache test board carries it: the controller that watches
// the backup power source, its registers as the firmware reads them (control and status 1 to 3,
// firmware version, id, counters) and the bits its writes clear or set.
//
// Register 0: bits 0..2 state (1 idle), 0x08 brown-out, 0x10 not charged, 0x40 backup failed,
// 0x80 flash holds data; writing 0x80 clears 0x80, 0x40 and 0x08, writing 0x08 sets 0x08.
// Register 2: 0x01 erase requested (written 1 to clear), 0x04 previous charge error, 0x10
// charged, 0x20 source not attached, 0x40 charge error. Register 19 bit 0: charger failure.
//
// Locking: the registers are the fabric's (its lock); tests change the source while the machine
// runs through cache_pic_set_source.
#pragma once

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

}  // namespace emu
