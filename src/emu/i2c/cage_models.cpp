// Behaviour of the drive-cage controllers: carrier controllers and the backplane PIC.
#include <algorithm>
#include <cstring>

#include "i2c_internal.h"

namespace emu {

namespace {

constexpr u32 REG_TYPE = 1, REG_FW = 2, REG_CONTROL1 = 3, REG_CONTROL2 = 4, REG_STATUS = 6,
              REG_PAGE = 7, REG_WRITE_PROTECT = 11, REG_BOOT_FW = 12, REG_SLOT_STATUS = 14,
              REG_CHALLENGE = 16, REG_RESPONSE = 32, REG_FLASH = 58, TRAY_WINDOW = 128;
constexpr u32 PIC_REG_STATUS = 3, PIC_REG_CONTROL1 = 4, PIC_REG_CONTROL2 = 5, PIC_REG_ONESHOT = 9,
              PIC_REG_LED = 40, PIC_LEDS = 4;
constexpr u8 KEYWORD_ACCEPTED = 0x50;
constexpr u8 RECORD_ACCEPTED = 0xAA;
constexpr size_t KEPT = 9;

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

void carrier_written(void* ctx, i2c_regdev& dev, u32 reg, u8 value) {
  i2c_carrier_model& m = *static_cast<i2c_carrier_model*>(ctx);
  if (reg == REG_CONTROL1) ++m.led_writes;
  if (reg == REG_CONTROL2) {
    keep(m.control2, value);
    if (ends_with_boot_keyword(m.control2)) {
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
  if (reg == REG_FLASH) return RECORD_ACCEPTED;
  if (m.echo_wrong && reg >= REG_CHALLENGE && reg < REG_RESPONSE)
    return static_cast<u8>(dev.regs[reg] ^ 0x5A);
  return dev.regs[reg];
}

void pic_written(void* ctx, i2c_regdev& dev, u32 reg, u8 value) {
  i2c_backplane_pic_model& m = *static_cast<i2c_backplane_pic_model*>(ctx);
  if (reg >= PIC_REG_LED && reg < PIC_REG_LED + PIC_LEDS) ++m.led_writes;
  if (reg == PIC_REG_CONTROL1 && value == 2) dev.regs[PIC_REG_ONESHOT] = 0;
  if (reg == PIC_REG_CONTROL2) {
    keep(m.control2, value);
    if (ends_with_boot_keyword(m.control2)) dev.regs[PIC_REG_STATUS] |= 1;
  }
}

u8 pic_read(void* ctx, i2c_regdev& dev, u32 reg) {
  i2c_backplane_pic_model& m = *static_cast<i2c_backplane_pic_model*>(ctx);
  if (reg == PIC_REG_CONTROL2 && ends_with_boot_keyword(m.control2)) return KEYWORD_ACCEPTED;
  if (reg == REG_FLASH) return RECORD_ACCEPTED;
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
  r.hooks = {carrier_written, carrier_read, &m};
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
  r.hooks = {pic_written, pic_read, &m};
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
