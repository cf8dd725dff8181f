// Behaviour of the drive-cage controllers: carrier controllers and the backplane PIC.
#include <algorithm>
#include <cstring>

#include "i2c_internal.h"

namespace emu {

namespace {

constexpr u32 REG_TYPE = 1, REG_FW = 2, REG_CONTROL1 = 3, REG_CONTROL2 = 4, REG_STATUS = 6,
              REG_PAGE = 7, REG_WRITE_PROTECT = 11, REG_BOOT_FW = 12, REG_SLOT_STATUS = 14,
              REG_CHALLENGE = 16, REG_RESPONSE = 32, REG_FLASH = 58, TRAY_WINDOW = 128;
constexpr u32 PIC_REG_APP_FW = 0, PIC_REG_STATUS = 3, PIC_REG_CONTROL1 = 4, PIC_REG_CONTROL2 = 5,
              PIC_REG_ONESHOT = 9, PIC_REG_LED = 40, PIC_LEDS = 4;
constexpr u8 KEYWORD_ACCEPTED = 0x50;
constexpr u8 RECORD_ACCEPTED = 0xAA, RECORD_REFUSED = 0x55;
constexpr size_t KEPT = 9;
constexpr u8 TYPE_DATA = 0x00, TYPE_END = 0x01, TYPE_CARRIER_END = 0xFF;
constexpr u32 RECORD_OVERHEAD = 5;

// What the carriers and PICs of this cage family take: the authentication keyword followed by
// the key index, and the bootloader keyword.
constexpr u8 AUTH_KEYWORD[8] = {'C', 'R', 'R', 'A', 'U', 'T', 'H', '1'};
constexpr u8 BOOT_KEYWORD[9] = {'P', 'I', 'C', 'L', 'O', 'A', 'D', 'E', 'R'};

void keep(std::vector<u8>& window, u8 byte) {
  window.push_back(byte);
  if (window.size() > KEPT) window.erase(window.begin());
}

bool ends_with_boot_keyword(const std::vector<u8>& w) {
  return w.size() == KEPT && std::equal(w.begin(), w.end(), BOOT_KEYWORD);
}

// ---- the flash port --------------------------------------------------------------------------
void enter_bootloader(i2c_flash_port& p) {
  p.staged.clear();
  p.collecting = false;
  p.current.clear();
}

// A transfer starts at the port (a read of the answer starts there too: the answer stays until
// the next record's first byte).
void port_addressed(i2c_flash_port& p, u32 reg) {
  p.collecting = reg == REG_FLASH;
  p.current.clear();
}

// One byte of a record; true when it completed an end record (the controller leaves its
// bootloader: the caller clears its mode bits).
bool port_byte(i2c_flash_port& p, i2c_regdev& dev, u8 value, bool carrier, u32 version_reg) {
  if (!p.collecting) return false;
  if (p.current.empty()) dev.regs[REG_FLASH] = 0;
  p.current.push_back(value);
  const size_t whole = p.current[0] + RECORD_OVERHEAD;
  if (p.current.size() != whole) {
    if (p.current.size() > whole) dev.regs[REG_FLASH] = RECORD_REFUSED;
    return false;
  }
  const std::vector<u8>& r = p.current;
  p.records.push_back(r);
  u8 sum = 0;
  for (u8 b : r) sum = static_cast<u8>(sum + b);
  const u32 address = u32{r[1]} << 8 | r[2];
  const u8 type = r[3];
  if (sum != 0 || (type == TYPE_DATA && p.refuse_times != 0 && address == p.refuse_address)) {
    if (sum == 0) --p.refuse_times;
    dev.regs[REG_FLASH] = RECORD_REFUSED;
    return false;
  }
  dev.regs[REG_FLASH] = RECORD_ACCEPTED;
  if (type == TYPE_DATA) {
    for (u32 i = 0; i < r[0]; ++i) p.staged[address + i] = r[4 + i];
    return false;
  }
  if (type != TYPE_END && !(carrier && type == TYPE_CARRIER_END)) return false;
  p.program = p.staged;
  const auto v = p.program.find(p.version_address);
  if (v != p.program.end()) dev.regs[version_reg] = v->second;
  ++p.flashes;
  p.collecting = false;
  return true;
}

void carrier_addressed(void* ctx, i2c_regdev&, u32 reg) {
  port_addressed(static_cast<i2c_carrier_model*>(ctx)->flash, reg);
}

void pic_addressed(void* ctx, i2c_regdev&, u32 reg) {
  port_addressed(static_cast<i2c_backplane_pic_model*>(ctx)->flash, reg);
}

void carrier_written(void* ctx, i2c_regdev& dev, u32 reg, u8 value) {
  i2c_carrier_model& m = *static_cast<i2c_carrier_model*>(ctx);
  if (m.flash.collecting) {
    if (m.bootloader && port_byte(m.flash, dev, value, true, REG_FW)) {
      m.bootloader = false;
      m.control2.clear();
      dev.regs[REG_STATUS] &= static_cast<u8>(~1u);
    }
    return;
  }
  if (reg == REG_CONTROL1) ++m.led_writes;
  if (reg == REG_CONTROL2) {
    keep(m.control2, value);
    if (ends_with_boot_keyword(m.control2) && !m.flash.refuse_keyword) {
      if (!m.bootloader) enter_bootloader(m.flash);
      m.bootloader = true;
      dev.regs[REG_STATUS] |= 1;
      return;
    }
    if (m.control2.size() == KEPT && std::equal(AUTH_KEYWORD, AUTH_KEYWORD + 8, m.control2.begin())) {
      u8 out[16];
      i2c_carrier_response(m.key, &dev.regs[REG_CHALLENGE], value, out);
      std::copy(out, out + 16, dev.regs.begin() + REG_RESPONSE);
    }
  }
  if (reg == REG_SLOT_STATUS) dev.regs[REG_SLOT_STATUS] = 0;
  if (reg >= TRAY_WINDOW) {
    const u32 at = (dev.regs[REG_PAGE] & 1) * 128 + (reg - TRAY_WINDOW);
    if (dev.regs[REG_WRITE_PROTECT] != 0)
      ++m.tray_writes_refused;
    else
      m.tray[at] = value;
  }
}

u8 carrier_read(void* ctx, i2c_regdev& dev, u32 reg) {
  i2c_carrier_model& m = *static_cast<i2c_carrier_model*>(ctx);
  if (reg >= TRAY_WINDOW) return m.tray[(dev.regs[REG_PAGE] & 1) * 128 + (reg - TRAY_WINDOW)];
  if (reg == REG_CONTROL2 && m.bootloader) return KEYWORD_ACCEPTED;
  if (m.echo_wrong && reg >= REG_CHALLENGE && reg < REG_RESPONSE)
    return static_cast<u8>(dev.regs[reg] ^ 0x5A);
  return dev.regs[reg];
}

void pic_written(void* ctx, i2c_regdev& dev, u32 reg, u8 value) {
  i2c_backplane_pic_model& m = *static_cast<i2c_backplane_pic_model*>(ctx);
  const bool bootloader = (dev.regs[PIC_REG_STATUS] & 1) != 0;
  if (m.flash.collecting) {
    if (bootloader && port_byte(m.flash, dev, value, false, PIC_REG_APP_FW)) {
      m.control2.clear();
      dev.regs[PIC_REG_STATUS] &= static_cast<u8>(~1u);
    }
    return;
  }
  if (reg >= PIC_REG_LED && reg < PIC_REG_LED + PIC_LEDS) ++m.led_writes;
  if (reg == PIC_REG_CONTROL1 && value == 2) dev.regs[PIC_REG_ONESHOT] = 0;
  if (reg == PIC_REG_CONTROL2) {
    keep(m.control2, value);
    if (m.flash.refuse_keyword) {
      m.control2.clear();
    } else if (ends_with_boot_keyword(m.control2)) {
      if (!bootloader) enter_bootloader(m.flash);
      dev.regs[PIC_REG_STATUS] |= 1;
    }
  }
}

u8 pic_read(void* ctx, i2c_regdev& dev, u32 reg) {
  i2c_backplane_pic_model& m = *static_cast<i2c_backplane_pic_model*>(ctx);
  if (reg == PIC_REG_CONTROL2 && ends_with_boot_keyword(m.control2)) return KEYWORD_ACCEPTED;
  return dev.regs[reg];
}

}  // namespace

const u8 i2c_carrier_maker_key[16] = {0x5A, 0x67, 0x74, 0x81, 0x8E, 0x9B, 0xA8, 0xB5,
                                      0xC2, 0xCF, 0xDC, 0xE9, 0xF6, 0x03, 0x10, 0x1D};

void i2c_carrier_response(const u8 key[16], const u8 challenge[16], u8 key_index, u8 out[16]) {
  for (unsigned i = 0; i < 16; ++i)
    out[i] = static_cast<u8>((challenge[i] ^ key[i]) + key_index * 0x11 + i);
}

i2c_carrier_model& i2c_fabric::add_carrier(u8 bus_number, unsigned slot, std::string name) {
  i2c_regdev& r = add_regdev(bus_number, hw::i2c_carrier_address(slot), hw::CARRIER_REG_SIZE,
                             std::move(name));
  std::lock_guard<std::mutex> g(mu);
  i2c_carrier_model& m = carriers.emplace_back();
  m.dev = &r;
  std::copy(i2c_carrier_maker_key, i2c_carrier_maker_key + 16, m.key);
  // Read-only registers: identity, status, straps, box, capability, firmware, the response
  // and the window (whose writes the hook takes).
  for (u32 reg : {0u, REG_TYPE, REG_FW, REG_STATUS, 8u, 9u, 10u, REG_BOOT_FW, REG_SLOT_STATUS})
    r.writable[reg] = 0;
  for (u32 reg = REG_RESPONSE; reg < REG_RESPONSE + 16; ++reg) r.writable[reg] = 0;
  for (u32 reg = TRAY_WINDOW; reg < hw::CARRIER_REG_SIZE; ++reg) r.writable[reg] = 0;
  r.writable[REG_FLASH] = 0;  // the port's answer is the bootloader's
  r.hooks = {carrier_written, carrier_read, &m};
  r.hooks.addressed = carrier_addressed;
  return m;
}

i2c_backplane_pic_model& i2c_fabric::add_backplane_pic(u8 bus_number, std::string name) {
  i2c_regdev& r = add_regdev(bus_number, hw::I2C_ADDR_BACKPLANE_PIC, hw::BACKPLANE_PIC_SIZE,
                             std::move(name));
  std::lock_guard<std::mutex> g(mu);
  i2c_backplane_pic_model& m = pics.emplace_back();
  m.dev = &r;
  for (u32 reg = 0; reg < 40; ++reg)
    if (reg != PIC_REG_CONTROL1 && reg != PIC_REG_CONTROL2) r.writable[reg] = 0;
  r.writable[REG_FLASH] = 0;
  r.hooks = {pic_written, pic_read, &m};
  r.hooks.addressed = pic_addressed;
  return m;
}

i2c_carrier_model* i2c_fabric::carrier(u8 bus_number, unsigned slot) {
  for (i2c_carrier_model& m : carriers)
    for (const i2c_device* d : bus(bus_number).devices)
      if (d == &m.dev->dev && d->address == hw::i2c_carrier_address(slot)) return &m;
  return nullptr;
}

i2c_backplane_pic_model* i2c_fabric::backplane_pic(u8 bus_number) {
  for (i2c_backplane_pic_model& m : pics)
    for (const i2c_device* d : bus(bus_number).devices)
      if (d == &m.dev->dev) return &m;
  return nullptr;
}

}  // namespace emu
