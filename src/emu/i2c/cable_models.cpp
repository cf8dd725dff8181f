// A test board's managed cables (their SFF-8636 memory maps) and the board CPLD on GPIO that
// reports and powers them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "emu/i2c/i2c.h"
#include "hw/platform_chip.h"
#include "i2c_internal.h"

namespace emu {

namespace {

constexpr u32 kPageSelect = 127;
constexpr u32 kMasksFirst = 100, kMasksEnd = 107;
// Page 3 masks are indexes into the upper half: 242 becomes 114, and the exclusive end 254 becomes
// 126.
constexpr u32 kPage3MasksFirst = 242 - 128, kPage3MasksEnd = 254 - 128;

// Registers below 128 come straight from the lower half; the rest go through the selected page, so
// register 242 with page 3 selected reads `pages[3][114]`. A page number of 4 or more reads as
// zero.
u8 cable_read(void* ctx, i2c_regdev&, u32 reg) {
  const auto& c = *static_cast<i2c_cable_model*>(ctx);
  if (reg < 128) return c.lower[reg];
  const bool flat = c.lower[2] & 0x04;
  // A flat map has only page 0, whatever the page-select byte holds.
  const u8 page = flat ? 0 : c.lower[kPageSelect];
  return page < 4 ? c.pages[page][reg - 128] : 0;
}

// Decides which writes reach the model: the page select, the lower masks, and the page 3 masks
// while that page is visible. Anything else falls through and changes nothing.
void cable_written(void* ctx, i2c_regdev&, u32 reg, u8 value) {
  auto& c = *static_cast<i2c_cable_model*>(ctx);
  if (reg == kPageSelect) {
    c.lower[kPageSelect] = value;
    return;
  }
  if (reg >= kMasksFirst && reg < kMasksEnd) {
    // The write is counted even when the masks stick, so an attempt can be told apart from an
    // effect.
    ++c.mask_writes;
    if (!c.masks_stick) c.lower[reg] = value;
    return;
  }
  const u8 page = c.lower[kPageSelect];
  // This wraps to a huge number for registers below 128; the `reg >= 128` test below keeps such a
  // value from being used as an index.
  const u32 at = reg - 128;
  if (reg >= 128 && page == 3 && !(c.lower[2] & 0x04) && at >= kPage3MasksFirst &&
      at < kPage3MasksEnd) {
    ++c.mask_writes;
    if (!c.masks_stick) c.pages[3][at] = value;
  }
  // every other byte is read-only
}

// Fills a fixed-width field: short text is padded with spaces, long text is cut, and no terminator
// is stored.
void put_text(u8* at, const char* text, size_t size) {
  std::memset(at, ' ', size);
  std::memcpy(at, text, std::min(size, std::strlen(text)));
}

void build_map(i2c_cable_model& m, const i2c_cable_desc& d, unsigned connector) {
  m.lower[0] = 0x0D;  // identifier: a QSFP+ style module
  m.lower[2] = d.flat ? 0x04 : 0x00;
  m.lower[3] = 0x00;  // data ready
  for (u32 i = kMasksFirst; i < kMasksEnd; ++i) m.lower[i] = 0x00;
  m.lower[102] = 0x33;  // bytes the firmware keeps: set so that a change shows
  m.lower[105] = 0x44;
  m.lower[106] = 0x55;
  u8* p0 = m.pages[0];
  p0[133 - 128] = d.rate_12g ? 0x40 : 0x00;
  p0[146 - 128] = d.length_m;
  p0[147 - 128] = d.technology;
  put_text(p0 + 148 - 128, "ZORVA CABLES", 16);
  const u8* oui = I2C_CABLE_MAKER_OUI;
  static constexpr u8 kForeign[3] = {0x02, 0x11, 0x22};
  std::memcpy(p0 + 165 - 128, d.foreign ? kForeign : oui, 3);
  // Seventeen bytes hold the 16-character field plus the terminator that snprintf writes.
  // Technology 0xA0 on connector 1 gives "ZC-A0-1".
  char part[17];
  std::snprintf(part, sizeof part, "ZC-%02X-%u", d.technology, connector);
  put_text(p0 + 168 - 128, part, 16);
  put_text(p0 + 184 - 128, "B1", 2);
  p0[195 - 128] = static_cast<u8>((d.page01 ? 0x40 : 0) | (d.page02 ? 0x80 : 0));
  char serial[17];
  std::snprintf(serial, sizeof serial, "CBL%04u", 1000 + connector);
  put_text(p0 + 196 - 128, serial, 16);
  // Each byte carries its page in the high digit and the low digit of its offset: page 2, offset
  // 0x13 holds 0x23. A read from the wrong page therefore shows.
  for (unsigned page = 1; page < 4; ++page)
    for (unsigned i = 0; i < 128; ++i) m.pages[page][i] = static_cast<u8>(page << 4 | (i & 0x0F));
  for (u32 i = kPage3MasksFirst; i < kPage3MasksEnd; ++i) m.pages[3][i] = 0x00;
  // Has to follow the loop above, which zeroes this byte along with the masks.
  m.pages[3][kPage3MasksFirst + 6] = 0x66;  // a kept byte (246 + 2)
}

// The upper two bits of the register number pick the bank and the lower two the connector:
// register 6 is bank 1, bit 2, so it tells whether connector 2 is plugged.
u8 cpld_register(const i2c_cable_cpld& c, unsigned reg) {
  const unsigned bit = reg & 3u;
  switch (reg >> 2) {
    case 0:
      return (c.external >> bit) & 1u;
    case 1:
      return (c.plugged >> bit) & 1u;
    case 2:
      return (c.interrupt >> bit) & 1u;
    default:
      return (c.power >> bit) & 1u;
  }
}

constexpr u32 kPinInterrupt = 18, kPinAddress0 = 19, kPinStrobe = 23, kPinData = 24;

}  // namespace

void i2c_fabric::add_cables(const i2c_cable_desc (&list)[4]) {
  for (unsigned n = 0; n < 4; ++n) {
    const i2c_cable_desc& d = list[n];
    if (!d.external) continue;
    const u8 number = static_cast<u8>(hw::I2C_BUS_CABLE_FIRST + n);
    // Checked before this connector's device is added; connectors handled earlier in the loop stay
    // in place when it throws.
    if (find(number, hw::I2C_ADDR_CABLE_MEMORY))
      throw std::invalid_argument("a cable bus holds another device at 0xA0");
    i2c_regdev& r = add_regdev(number, hw::I2C_ADDR_CABLE_MEMORY, 256,
                               "managed cable " + std::to_string(n));
    std::lock_guard<std::mutex> g(mu);
    // The device hook and `cable_at` both keep this element's address, so `cables` must be a
    // container that does not move its elements when it grows.
    i2c_cable_model& m = cables.emplace_back();
    m.dev = &r;
    m.masks_stick = d.masks_stick;
    build_map(m, d, n);
    std::fill(r.writable.begin(), r.writable.end(), 0);
    r.hooks.read = cable_read;
    r.hooks.written = cable_written;
    r.hooks.ctx = &m;
    // An unplugged cable still gets its full memory map and is merely marked absent, so
    // `set_cable_plugged` can bring it back later.
    r.dev.faults.removed = !d.plugged;
    cable_at[n] = &m;
    cpld.fitted = true;
    cpld.external = static_cast<u8>(cpld.external | 1u << n);
    if (d.plugged) cpld.plugged = static_cast<u8>(cpld.plugged | 1u << n);
  }
}

// Null for a connector out of range and for one that was given no external cable.
i2c_cable_model* i2c_fabric::cable(unsigned connector) {
  return connector < 4 ? cable_at[connector] : nullptr;
}

void i2c_fabric::gpio_write(u32 pins) {
  std::lock_guard<std::mutex> g(mu);
  // Compares with the previous pin levels, so it must run before they are overwritten. Holding the
  // strobe high across several writes triggers one access.
  const bool rising = !(cpld.pins & (1u << kPinStrobe)) && (pins & (1u << kPinStrobe));
  cpld.pins = pins;
  if (!cpld.fitted || !rising) return;
  const unsigned reg = (pins >> kPinAddress0) & 0xFu;
  ++cpld.strobes[reg];
  // Registers 12 to 15 toggle power instead of setting it: strobing 13 flips connector 1, and a
  // second strobe flips it back.
  if (reg >= 12) cpld.power = static_cast<u8>(cpld.power ^ (1u << (reg - 12)));
  // Strobing registers 8 to 11 acknowledges the interrupt of connectors 0 to 3.
  if (reg >= 8 && reg < 12) cpld.interrupt = static_cast<u8>(cpld.interrupt & ~(1u << (reg - 8)));
}

u32 i2c_fabric::gpio_read() {
  std::lock_guard<std::mutex> g(mu);
  if (!cpld.fitted) return 0;
  u32 v = cpld.pins | hw::GPIO_IN_CABLE_CPLD;
  // Both pins are driven by the CPLD, so levels the host last wrote to them must not be read back.
  v &= ~((1u << kPinData) | (1u << kPinInterrupt));
  const unsigned reg = (cpld.pins >> kPinAddress0) & 0xFu;
  if (cpld_register(cpld, reg)) v |= 1u << kPinData;
  // The interrupt line is active low: it stays high until a connector with an external cable has
  // an interrupt pending.
  if (!(cpld.interrupt & cpld.external)) v |= 1u << kPinInterrupt;
  return v;
}

// Keeps the device's presence and the CPLD's plugged bit in step. The interrupt is latched even if
// the state did not change, and holds until register 8 plus the connector is strobed.
void i2c_fabric::set_cable_plugged(unsigned connector, bool plugged) {
  std::lock_guard<std::mutex> g(mu);
  if (connector >= 4 || !cable_at[connector]) return;
  cable_at[connector]->dev->dev.faults.removed = !plugged;
  const u8 bit = static_cast<u8>(1u << connector);
  cpld.plugged = static_cast<u8>(plugged ? cpld.plugged | bit : cpld.plugged & ~bit);
  cpld.interrupt = static_cast<u8>(cpld.interrupt | bit);
}

// Also accepts a connector without a cable; its bit can then be read through the register but does
// not pull the interrupt line low.
void i2c_fabric::raise_cable_interrupt(unsigned connector) {
  std::lock_guard<std::mutex> g(mu);
  if (connector < 4) cpld.interrupt = static_cast<u8>(cpld.interrupt | 1u << connector);
}

}  // namespace emu
