// The four I2C buses, the master's side of a transaction, fault rules and the log.
#include <algorithm>
#include <stdexcept>

#include "emu/i2c/i2c.h"
#include "hw/platform_chip.h"
#include "i2c_internal.h"

namespace emu {

namespace {

constexpr u8 kBusNumbers[5] = {hw::I2C_BUS_ENGINE, 5, 6, 7, hw::I2C_BUS_CABLE_LAST};
constexpr int kBuses = 5;

int bus_index(u8 number) {
  for (int i = 0; i < kBuses; ++i)
    if (kBusNumbers[i] == number) return i;
  return -1;
}

bool same_device(u8 a, u8 b) { return (a & 0xFE) == (b & 0xFE); }

}  // namespace

i2c_fabric::i2c_fabric() {
  for (int i = 0; i < kBuses; ++i) buses[i].number = kBusNumbers[i];
  i2c_mux_init(mux);
  buses[0].devices.push_back(&mux.dev);
}

void i2c_fabric::set_topology(i2c_topology t) {
  std::lock_guard<std::mutex> g(mu);
  topo = t;
  auto& devs = buses[0].devices;
  devs.erase(std::remove(devs.begin(), devs.end(), &mux.dev), devs.end());
  if (t == i2c_topology::mux) devs.push_back(&mux.dev);
}

i2c_bus& i2c_fabric::bus(u8 number) {
  int i = bus_index(number);
  if (i < 0) throw std::out_of_range("no such I2C bus");
  return buses[i];
}

i2c_device* i2c_fabric::find(u8 bus_number, u8 address) {
  int i = bus_index(bus_number);
  if (i < 0) return nullptr;
  for (i2c_device* d : buses[i].devices)
    if (same_device(d->address, address)) return d;
  return nullptr;
}

i2c_eeprom& i2c_fabric::add_eeprom(u8 bus_number, u8 address, const i2c_eeprom_config& cfg,
                                   std::span<const u8> image, std::string name) {
  i2c_bus& b = bus(bus_number);
  std::lock_guard<std::mutex> g(mu);
  i2c_eeprom& e = eeproms.emplace_back();
  i2c_eeprom_init(e, address, cfg, image, std::move(name));
  b.devices.push_back(&e.dev);
  return e;
}

i2c_regdev& i2c_fabric::add_regdev(u8 bus_number, u8 address, u32 size, std::string name) {
  i2c_bus& b = bus(bus_number);
  std::lock_guard<std::mutex> g(mu);
  i2c_regdev& r = regdevs.emplace_back();
  i2c_regdev_init(r, address, size, std::move(name));
  b.devices.push_back(&r.dev);
  return r;
}

// ---- topology -------------------------------------------------------------------------------

bool i2c_fabric::visible_locked(const i2c_bus& b) const {
  if (b.number == hw::I2C_BUS_ENGINE) return true;
  if (topo == i2c_topology::fet) return b.number == 5 && (gpo & hw::GPO_FET_CONNECT_BUS5);
  if (mux.in_reset) return false;
  return mux.control & (1u << (b.number - hw::I2C_BUS_DOWNSTREAM_FIRST));
}

bool i2c_fabric::downstream_joined(u8 number) {
  std::lock_guard<std::mutex> g(mu);
  int i = bus_index(number);
  return i > 0 && visible_locked(buses[i]);
}

void i2c_fabric::set_output_register(u32 value) {
  std::lock_guard<std::mutex> g(mu);
  auto reset_line = [&](i2c_bus& b, bool asserted) {
    if (asserted && !b.in_reset) {
      b.in_reset = true;
      if (b.stuck.freed_by_bus_reset) b.stuck = {};
      for (i2c_device* d : b.devices) {
        addressed_.erase(std::remove(addressed_.begin(), addressed_.end(), d), addressed_.end());
        d->ops->reset(d->self);
      }
      log_locked(i2c_event::bus_reset, 0, false, b.number);
    } else if (!asserted) {
      b.in_reset = false;
    }
  };
  if (topo == i2c_topology::mux) {
    reset_line(buses[1], value & hw::GPO_MUX_RESET_BUS5);
    reset_line(buses[2], value & hw::GPO_MUX_RESET_BUS6);
    reset_line(buses[3], value & hw::GPO_MUX_RESET_BUS7);
    bool mux_reset = value & hw::GPO_MUX_RESET_LINE;
    if (mux_reset && !mux.in_reset) {
      mux.in_reset = true;
      mux.control = 0;
      addressed_.erase(std::remove(addressed_.begin(), addressed_.end(), &mux.dev),
                       addressed_.end());
      log_locked(i2c_event::mux_reset);
    } else if (!mux_reset) {
      mux.in_reset = false;
    }
  } else {
    reset_line(buses[1], value & hw::GPO_FET_RESET_BUS5);
  }
  gpo = value;
}

// ---- master ---------------------------------------------------------------------------------

bool i2c_fabric::held() {
  std::lock_guard<std::mutex> g(mu);
  return held_;
}

bool i2c_fabric::reading() {
  std::lock_guard<std::mutex> g(mu);
  return reading_;
}

namespace {

struct stuck_state {
  bool sda = false, scl = false;
};

// Lines held low on bus 0 or on a downstream bus joined to it now (fabric lock held).
stuck_state visible_stuck(const i2c_fabric& f) {
  stuck_state s;
  for (const i2c_bus& b : f.buses) {
    if (!f.visible_locked(b)) continue;
    s.sda |= b.stuck.sda;
    s.scl |= b.stuck.scl;
  }
  return s;
}

}  // namespace

u8 i2c_fabric::lines(bool master_scl_low, bool master_sda_low) {
  std::lock_guard<std::mutex> g(mu);
  const stuck_state st = visible_stuck(*this);
  const bool sda = !master_sda_low && !st.sda;
  const bool scl = !master_scl_low && !held_ && !st.scl;  // the master holds SCL between bytes
  return static_cast<u8>((sda ? hw::I2C_LINES_SDA : 0) | (scl ? hw::I2C_LINES_SCL : 0));
}

i2c_result i2c_fabric::start(u8 address8) {
  std::lock_guard<std::mutex> g(mu);
  i2c_result r;
  stuck_state st = visible_stuck(*this);
  bool restart = held_;
  log_locked(restart ? i2c_event::restart : i2c_event::start);
  if (st.sda || st.scl) {
    // A start needs both lines high; a repeated start needs SDA to rise with SCL high.
    r.bus_error = true;
    r.clock_held = st.scl;
    log_locked(i2c_event::address, address8, false);
    return r;
  }
  std::vector<i2c_device*> before = std::move(addressed_);
  addressed_.clear();
  held_ = true;
  reading_ = address8 & 1;
  u8 answered_bus = hw::I2C_BUS_NONE;
  for (i2c_bus& b : buses) {
    if (!visible_locked(b) || b.in_reset) continue;
    for (i2c_device* d : b.devices) {
      if (!same_device(d->address, address8) || d->faults.removed) continue;
      bool ack;
      if (reading_ && d->faults.nack_read_address > 0) {
        --d->faults.nack_read_address;
        ack = false;
      } else if (d->faults.nack_address > 0) {
        --d->faults.nack_address;
        ack = false;
      } else {
        ack = d->ops->address(d->self, reading_);
      }
      if (ack) {
        d->written_in_transaction_ = 0;
        addressed_.push_back(d);
        if (answered_bus == hw::I2C_BUS_NONE) answered_bus = b.number;
      }
    }
  }
  // A repeated start ends the earlier segment for any device it no longer addresses.
  for (i2c_device* d : before)
    if (std::find(addressed_.begin(), addressed_.end(), d) == addressed_.end())
      d->ops->reset(d->self);
  r.ack = !addressed_.empty();
  log_locked(i2c_event::address, address8, r.ack, answered_bus);
  return r;
}

i2c_result i2c_fabric::write(u8 byte) {
  std::lock_guard<std::mutex> g(mu);
  i2c_result r;
  if (!held_ || reading_) return r;
  stuck_state st = visible_stuck(*this);
  if (st.sda || st.scl) {
    r.arbitration = st.sda && byte != 0;
    r.clock_held = st.scl;
    log_locked(i2c_event::write, byte, false);
    return r;
  }
  for (i2c_device* d : addressed_) {
    unsigned idx = d->written_in_transaction_++;
    bool ack;
    if (d->faults.nack_write_times > 0 && idx == d->faults.nack_write_index) {
      --d->faults.nack_write_times;
      ack = false;
    } else {
      ack = d->ops->write(d->self, byte);
    }
    r.ack |= ack;
  }
  log_locked(i2c_event::write, byte, r.ack);
  return r;
}

i2c_result i2c_fabric::read(bool master_ack) {
  std::lock_guard<std::mutex> g(mu);
  i2c_result r;
  r.byte = 0xFF;
  if (!held_ || !reading_) return r;
  stuck_state st = visible_stuck(*this);
  if (st.scl) {
    r.clock_held = true;
    log_locked(i2c_event::read, r.byte, master_ack);
    return r;
  }
  for (i2c_device* d : addressed_) r.byte &= d->ops->read(d->self);  // wired-AND
  r.responder = !addressed_.empty();
  if (st.sda) r.byte = 0;
  r.ack = master_ack;
  log_locked(i2c_event::read, r.byte, master_ack);
  return r;
}

void i2c_fabric::end_transaction_locked(bool stop) {
  for (i2c_device* d : addressed_) {
    if (stop)
      d->ops->stop(d->self);
    else
      d->ops->reset(d->self);
  }
  addressed_.clear();
  held_ = false;
  reading_ = false;
}

i2c_result i2c_fabric::stop() {
  std::lock_guard<std::mutex> g(mu);
  i2c_result r;
  stuck_state st = visible_stuck(*this);
  if (st.sda || st.scl) {
    // No stop condition reaches the devices; the master lets go of its side all the same.
    r.bus_error = true;
    r.clock_held = st.scl;
    end_transaction_locked(false);
    log_locked(i2c_event::stop, 0, false);
    return r;
  }
  end_transaction_locked(true);
  r.ack = true;
  log_locked(i2c_event::stop, 0, true);
  return r;
}

void i2c_fabric::abort() {
  std::lock_guard<std::mutex> g(mu);
  end_transaction_locked(false);
  for (i2c_bus& b : buses)
    if (visible_locked(b) && b.stuck.freed_by_engine_reset) b.stuck = {};
  log_locked(i2c_event::engine_reset);
}

void i2c_fabric::clock_pulse() {
  std::lock_guard<std::mutex> g(mu);
  for (i2c_bus& b : buses) {
    if (!visible_locked(b) || !(b.stuck.sda || b.stuck.scl) || b.stuck.pulses_to_free == 0)
      continue;
    if (--b.stuck.pulses_to_free == 0) b.stuck = {};
  }
  log_locked(i2c_event::clock_pulse);
}

// ---- log ------------------------------------------------------------------------------------

void i2c_fabric::log_locked(i2c_event kind, u8 byte, bool ack, u8 bus_number) {
  if (log_capacity == 0) return;
  if (log_.size() >= log_capacity) log_.pop_front();
  log_.push_back({++log_seq_, kind, byte, ack, bus_number});
}

std::vector<i2c_log_entry> i2c_fabric::log_since(u64 after_seq) {
  std::lock_guard<std::mutex> g(mu);
  std::vector<i2c_log_entry> out;
  for (const i2c_log_entry& e : log_)
    if (e.seq > after_seq) out.push_back(e);
  return out;
}

u64 i2c_fabric::log_last_seq() {
  std::lock_guard<std::mutex> g(mu);
  return log_seq_;
}

void i2c_fabric::log_clear() {
  std::lock_guard<std::mutex> g(mu);
  log_.clear();
}

std::vector<i2c_transfer> i2c_transfers(std::span<const i2c_log_entry> log) {
  std::vector<i2c_transfer> out;
  bool open = false;
  auto close = [&](bool stopped) {
    if (open) out.back().stopped = stopped;
    open = false;
  };
  for (const i2c_log_entry& e : log) {
    switch (e.kind) {
      case i2c_event::address: {
        close(false);
        i2c_transfer t;
        t.address = e.byte;
        t.read = e.byte & 1;
        t.acked = e.ack;
        t.bus = e.bus;
        out.push_back(std::move(t));
        open = true;
        break;
      }
      case i2c_event::write:
      case i2c_event::read:
        if (open) {
          out.back().bytes.push_back(e.byte);
          out.back().byte_acks.push_back(e.ack);
        }
        break;
      case i2c_event::stop:
        close(true);
        break;
      case i2c_event::engine_reset:
      case i2c_event::bus_reset:
      case i2c_event::mux_reset:
        close(false);
        break;
      default:
        break;
    }
  }
  return out;
}

std::vector<i2c_transfer> i2c_data_writes(std::span<const i2c_log_entry> log, u8 address) {
  std::vector<i2c_transfer> out;
  for (i2c_transfer& t : i2c_transfers(log))
    if (!t.read && t.acked && t.stopped && !t.bytes.empty() && same_device(t.address, address))
      out.push_back(std::move(t));
  return out;
}

// ---- fault helpers --------------------------------------------------------------------------

bool i2c_set_faults(i2c_fabric& f, u8 bus_number, u8 address, const i2c_device_faults& faults) {
  std::lock_guard<std::mutex> g(f.mu);
  i2c_device* d = f.find(bus_number, address);
  if (!d) return false;
  d->faults = faults;
  return true;
}

bool i2c_set_write_cycle(i2c_fabric& f, u8 bus_number, u8 address, unsigned probes) {
  std::lock_guard<std::mutex> g(f.mu);
  i2c_eeprom* e = i2c_as_eeprom(f.find(bus_number, address));
  if (!e) return false;
  e->cfg.write_cycle_probes = probes;
  return true;
}

bool i2c_set_commit_hook(i2c_fabric& f, u8 bus_number, u8 address,
                         std::function<void(const std::vector<u8>&)> hook) {
  std::lock_guard<std::mutex> g(f.mu);
  i2c_eeprom* e = i2c_as_eeprom(f.find(bus_number, address));
  if (!e) return false;
  e->committed = std::move(hook);
  return true;
}

void i2c_set_stuck(i2c_fabric& f, u8 bus_number, const i2c_stuck_line& stuck) {
  i2c_bus& b = f.bus(bus_number);
  std::lock_guard<std::mutex> g(f.mu);
  b.stuck = stuck;
}

// ---- contents helpers -------------------------------------------------------------------------

std::vector<u8> i2c_device_contents(i2c_fabric& f, u8 bus_number, u8 address) {
  std::lock_guard<std::mutex> g(f.mu);
  i2c_device* d = f.find(bus_number, address);
  if (!d) return {};
  if (i2c_eeprom* e = i2c_as_eeprom(d)) return e->mem;
  if (i2c_regdev* r = i2c_as_regdev(d)) return r->regs;
  if (d == &f.mux.dev) return {f.mux.control};
  return {};
}

void i2c_device_fill(i2c_fabric& f, u8 bus_number, u8 address, u32 offset,
                     std::span<const u8> bytes) {
  std::lock_guard<std::mutex> g(f.mu);
  i2c_device* d = f.find(bus_number, address);
  std::vector<u8>* mem = nullptr;
  if (i2c_eeprom* e = i2c_as_eeprom(d)) mem = &e->mem;
  if (i2c_regdev* r = i2c_as_regdev(d)) mem = &r->regs;
  if (!mem) throw std::invalid_argument("no memory device at that address");
  if (offset > mem->size() || bytes.size() > mem->size() - offset)
    throw std::out_of_range("fill past the end of the device");
  std::copy(bytes.begin(), bytes.end(), mem->begin() + offset);
}

}  // namespace emu
