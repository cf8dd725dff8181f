// The cache module's PIC of the backed-cache test board.
#include "emu/i2c/cache_pic.h"

#include <algorithm>

#include "emu/i2c/i2c.h"
#include "i2c_internal.h"
#include "hw/i2c_addresses.h"

namespace emu {

namespace {

constexpr u32 CSR1 = 0, CSR3 = 2, VERSION = 14, ID = 15, CHARGER = 19,
              FLASH_MISSING = 30, SUBVERSION = 36;
constexpr u8 CSR1_IDLE = 0x01, CSR1_BUSY = 0x02, CSR1_BRN = 0x08, CSR1_NOT_CHARGED = 0x10,
             CSR1_BDTF = 0x40, CSR1_FCD = 0x80;
constexpr u8 CSR3_ERASE = 0x01, CSR3_CHARGED = 0x10, CSR3_DETACHED = 0x20,
             CSR3_CHARGE_ERROR = 0x40;
constexpr u8 CHARGER_FAILURE = 0x01;
constexpr u8 ID_APPLICATION = 'A', ID_BOOTLOADER = 'S';
constexpr u8 WRITE_CLEAR_FLAGS = 0x80, WRITE_SET_BRN = 0x08;

// The flash model sees each write first, and only what it declines is handled here. CSR1 commands
// match on the whole byte, so 0x88 neither clears the flags nor sets the brownout bit.
void written(void* ctx, i2c_regdev& r, u32 reg, u8 value) {
  if (cache_pic_flash_written(ctx, r, reg, value)) return;
  if (reg == CSR1) {
    if (value == WRITE_CLEAR_FLAGS) r.regs[CSR1] &= static_cast<u8>(~(CSR1_FCD | CSR1_BDTF | CSR1_BRN));
    if (value == WRITE_SET_BRN) r.regs[CSR1] |= CSR1_BRN;
  } else if (reg == CSR3 && (value & CSR3_ERASE)) {
    // The erase bit drops at once, so an erase looks finished by the next read.
    r.regs[CSR3] &= static_cast<u8>(~CSR3_ERASE);
  }
}

// Rebuilds the three source bits and leaves the others alone. `charged` counts only with
// `present`: an absent source reads as detached and not charged.
void set_source(i2c_regdev& r, bool present, bool charged) {
  r.regs[CSR3] &= static_cast<u8>(~(CSR3_CHARGED | CSR3_DETACHED));
  r.regs[CSR1] &= static_cast<u8>(~CSR1_NOT_CHARGED);
  if (!present) r.regs[CSR3] |= CSR3_DETACHED;
  if (present && charged) r.regs[CSR3] |= CSR3_CHARGED;
  if (!(present && charged)) r.regs[CSR1] |= CSR1_NOT_CHARGED;
}

i2c_regdev* pic(i2c_fabric& f) {
  return i2c_as_regdev(f.find(hw::I2C_BUS_ENGINE, hw::I2C_ADDR_CACHE_PIC));
}

}  // namespace

bool cache_pic_model_install(i2c_fabric& f, const cache_pic_state& s) {
  auto g = f.lock();
  i2c_regdev* r = pic(f);
  if (!r) return false;
  // Everything starts from zero because the status bits below are mostly ORed in. `set_source`
  // must also follow the plain assignment to CSR1, which would wipe its not-charged bit.
  std::fill(r->regs.begin(), r->regs.end(), 0);
  std::fill(r->writable.begin(), r->writable.end(), 0);  // read-only unless named below
  r->writable[FLASH_MISSING] = 0xFF;
  r->regs[CSR1] = s.not_idle ? CSR1_BUSY : CSR1_IDLE;
  if (s.brownout) r->regs[CSR1] |= CSR1_BRN | CSR1_BDTF;
  if (s.backup_failed) r->regs[CSR1] |= CSR1_BDTF;
  if (s.flash_data) r->regs[CSR1] |= CSR1_FCD;
  set_source(*r, s.present, s.charged);
  if (s.charge_error) r->regs[CSR3] |= CSR3_CHARGE_ERROR;
  if (s.charger_failure) r->regs[CHARGER] |= CHARGER_FAILURE;
  r->regs[VERSION] = CACHE_PIC_FW_VERSION;
  r->regs[SUBVERSION] = 0;
  r->regs[ID] = s.bootloader ? ID_BOOTLOADER : ID_APPLICATION;
  // The reset has to come before the attach call, which fills in `ctx` and `addressed`. `owner`
  // then keeps alive the flash state that `ctx` points to.
  r->hooks = {};
  r->hooks.owner = cache_pic_flash_attach(*r);
  r->hooks.written = written;
  r->dev.faults.removed = s.unreadable;
  return true;
}

// Changes the source bits of an installed PIC while keeping its other registers and flash state;
// without a PIC it does nothing.
void cache_pic_set_source(i2c_fabric& f, bool present, bool charged) {
  auto g = f.lock();
  if (i2c_regdev* r = pic(f)) set_source(*r, present, charged);
}

}  // namespace emu
