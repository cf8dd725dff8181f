// Device kinds on the I2C buses: EEPROM, register device, multiplexer.
#include <algorithm>
#include <stdexcept>

#include "i2c_internal.h"

namespace emu {

namespace {

bool is_pow2(u32 v) { return v && !(v & (v - 1)); }

// ---- EEPROM ---------------------------------------------------------------------------------

i2c_eeprom& eeprom_of(void* self) { return *static_cast<i2c_eeprom*>(self); }

bool eeprom_address(void* self, bool read) {
  i2c_eeprom& e = eeprom_of(self);
  if (e.cycle_left > 0) {
    // Busy with the internal write cycle: the part does not answer its address.
    --e.cycle_left;
    return false;
  }
  e.latched.clear();  // a new address phase abandons an uncommitted page write
  e.state = read ? i2c_eeprom::phase::reading : i2c_eeprom::phase::offset;
  e.offset_got = 0;
  e.offset_acc = 0;
  return true;
}

bool eeprom_write(void* self, u8 byte) {
  i2c_eeprom& e = eeprom_of(self);
  switch (e.state) {
    case i2c_eeprom::phase::offset:
      e.offset_acc = (e.offset_acc << 8) | byte;
      if (++e.offset_got == e.cfg.offset_bytes) {
        e.pointer = e.offset_acc & (e.cfg.size - 1);  // high address bits are not decoded
        e.state = i2c_eeprom::phase::data;
      }
      return true;
    case i2c_eeprom::phase::data: {
      auto it = std::find_if(e.latched.begin(), e.latched.end(),
                             [&](const auto& p) { return p.first == e.pointer; });
      if (it != e.latched.end())
        it->second = byte;  // more than a page: the page buffer rolls over
      else
        e.latched.emplace_back(e.pointer, byte);
      u32 page_base = e.pointer & ~(e.cfg.page - 1);
      e.pointer = page_base | ((e.pointer + 1) & (e.cfg.page - 1));
      return true;
    }
    default:
      return false;
  }
}

u8 eeprom_read(void* self) {
  i2c_eeprom& e = eeprom_of(self);
  u8 v = e.mem[e.pointer];
  e.pointer = (e.pointer + 1) & (e.cfg.size - 1);  // sequential reads wrap at the end
  return v;
}

void eeprom_stop(void* self) {
  i2c_eeprom& e = eeprom_of(self);
  if (e.state == i2c_eeprom::phase::data && !e.latched.empty()) {
    bool stored = false;
    for (const auto& [addr, value] : e.latched) {
      if (addr >= e.cfg.protect_begin && addr < e.cfg.protect_end) {
        ++e.protected_bytes;
        continue;
      }
      e.mem[addr] = value;
      stored = true;
    }
    if (stored) {
      ++e.commits;
      e.cycle_left = e.cfg.write_cycle_probes;
      if (e.committed) e.committed(e.mem);
    }
  }
  e.latched.clear();
  e.state = i2c_eeprom::phase::idle;
}

void eeprom_reset(void* self) {
  i2c_eeprom& e = eeprom_of(self);
  e.latched.clear();
  e.state = i2c_eeprom::phase::idle;
}

constexpr i2c_device_ops kEepromOps{eeprom_address, eeprom_write, eeprom_read, eeprom_stop,
                                    eeprom_reset};

// ---- register device ------------------------------------------------------------------------

i2c_regdev& regdev_of(void* self) { return *static_cast<i2c_regdev*>(self); }

bool regdev_address(void* self, bool read) {
  i2c_regdev& r = regdev_of(self);
  r.state = read ? i2c_regdev::phase::reading : i2c_regdev::phase::offset;
  return true;
}

bool regdev_write(void* self, u8 byte) {
  i2c_regdev& r = regdev_of(self);
  const u32 size = static_cast<u32>(r.regs.size());
  switch (r.state) {
    case i2c_regdev::phase::offset:
      r.pointer = byte % size;
      r.state = i2c_regdev::phase::data;
      if (r.hooks.addressed) r.hooks.addressed(r.hooks.ctx, r, r.pointer);
      return true;
    case i2c_regdev::phase::data: {
      u32 reg = r.pointer;
      u8 mask = r.writable[reg];
      r.regs[reg] = static_cast<u8>((r.regs[reg] & ~mask) | (byte & mask));
      r.pointer = (reg + 1) % size;
      if (r.hooks.written) r.hooks.written(r.hooks.ctx, r, reg, byte);
      return true;
    }
    default:
      return false;
  }
}

u8 regdev_read(void* self) {
  i2c_regdev& r = regdev_of(self);
  u32 reg = r.pointer;
  r.pointer = (reg + 1) % static_cast<u32>(r.regs.size());
  return r.hooks.read ? r.hooks.read(r.hooks.ctx, r, reg) : r.regs[reg];
}

void regdev_end(void* self) { regdev_of(self).state = i2c_regdev::phase::idle; }

constexpr i2c_device_ops kRegdevOps{regdev_address, regdev_write, regdev_read, regdev_end,
                                    regdev_end};

// ---- multiplexer ----------------------------------------------------------------------------

i2c_mux& mux_of(void* self) { return *static_cast<i2c_mux*>(self); }

bool mux_address(void* self, bool read) {
  i2c_mux& m = mux_of(self);
  if (m.in_reset) return false;
  m.addressed_write = !read;
  return true;
}

bool mux_write(void* self, u8 byte) {
  i2c_mux& m = mux_of(self);
  if (!m.addressed_write || m.in_reset) return false;
  m.control = byte;  // every byte written is the new control byte
  return true;
}

u8 mux_read(void* self) { return mux_of(self).control; }

void mux_end(void* self) { mux_of(self).addressed_write = false; }

constexpr i2c_device_ops kMuxOps{mux_address, mux_write, mux_read, mux_end, mux_end};

}  // namespace

void i2c_eeprom_init(i2c_eeprom& e, u8 address, const i2c_eeprom_config& cfg,
                     std::span<const u8> image, std::string name) {
  if (!is_pow2(cfg.size) || !is_pow2(cfg.page) || cfg.page > cfg.size ||
      (cfg.offset_bytes != 1 && cfg.offset_bytes != 2) || cfg.protect_begin > cfg.protect_end ||
      cfg.protect_end > cfg.size || (cfg.offset_bytes == 1 && cfg.size > 256))
    throw std::invalid_argument("bad EEPROM geometry");
  if (image.size() > cfg.size) throw std::invalid_argument("EEPROM image larger than the part");
  e.cfg = cfg;
  e.mem.assign(cfg.size, 0xFF);
  std::copy(image.begin(), image.end(), e.mem.begin());
  e.dev.ops = &kEepromOps;
  e.dev.self = &e;
  e.dev.address = address;
  e.dev.name = std::move(name);
}

void i2c_regdev_init(i2c_regdev& r, u8 address, u32 size, std::string name) {
  if (size == 0 || size > 256) throw std::invalid_argument("bad register device size");
  r.regs.assign(size, 0);
  r.writable.assign(size, 0xFF);
  r.dev.ops = &kRegdevOps;
  r.dev.self = &r;
  r.dev.address = address;
  r.dev.name = std::move(name);
}

void i2c_mux_init(i2c_mux& m) {
  m.dev.ops = &kMuxOps;
  m.dev.self = &m;
  m.dev.address = hw::I2C_ADDR_MUX;
  m.dev.name = "mux";
}

i2c_eeprom* i2c_as_eeprom(i2c_device* d) {
  return d && d->ops == &kEepromOps ? static_cast<i2c_eeprom*>(d->self) : nullptr;
}

i2c_regdev* i2c_as_regdev(i2c_device* d) {
  return d && d->ops == &kRegdevOps ? static_cast<i2c_regdev*>(d->self) : nullptr;
}

}  // namespace emu
