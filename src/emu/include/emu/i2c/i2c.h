// The controller's I2C buses as test equipment: bus 0 on the platform chip's engine, the
// downstream buses 5, 6 and 7 behind the in-band multiplexer (or bus 5 behind the FET switch),
// the devices on them, line faults, and a transaction log that tests read.
//
// Layers:
//  - i2c_device: one device as a bus sees it, behind an operations table (address phase, byte
//    written, byte read, stop, reset). EEPROMs, register devices and the multiplexer are kinds.
//  - i2c_bus: the devices on one bus and the bus's line faults.
//  - i2c_fabric: the four buses, which of them are joined to bus 0 now, the master side
//    (start, write, read, stop, clock pulse, abort) used by the chip's engine and block-transfer
//    unit, per-device fault rules, and the log.
//
// Locking: every i2c_fabric call takes the fabric's mutex. Device records may be read or changed
// directly only under `lock()` (tests) or before the machine runs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <mutex>
#include <span>
#include <string>
#include <map>
#include <vector>

#include "hw/i2c_addresses.h"
#include "kernel/types.h"

namespace emu {

// ---- devices ---------------------------------------------------------------------------------

// What a device does on each phase of a transaction. `self` is the device record's `self`.
struct i2c_device_ops {
  // A start or repeated start carried this device's address; answers the acknowledge.
  bool (*address)(void* self, bool read);
  // A byte the master wrote after a write address; answers the acknowledge.
  bool (*write)(void* self, u8 byte);
  // The next byte the device drives for the master after a read address.
  u8 (*read)(void* self);
  // A stop condition ended the transaction addressed to this device.
  void (*stop)(void* self);
  // The bus was reset or the master gave up mid-transaction: drop it without committing.
  void (*reset)(void* self);
};

// Fault rules the bus applies in front of a device's own behaviour.
struct i2c_device_faults {
  bool removed = false;       // answers nothing, as if pulled
  unsigned nack_address = 0;  // the next N address phases are not acknowledged ("busy")
  // Not acknowledge written byte `nack_write_index` (0 = the first byte after the address, so
  // the offset byte(s) come first) in the next `nack_write_times` write transactions.
  unsigned nack_write_index = 0;
  unsigned nack_write_times = 0;
  unsigned nack_read_address = 0;  // the next N read-address phases are not acknowledged
};

struct i2c_device {
  const i2c_device_ops* ops = nullptr;
  void* self = nullptr;
  u8 address = 0;  // 8-bit write form
  std::string name;
  i2c_device_faults faults;
  // bus-private: bytes written since the last address phase of this transaction
  unsigned written_in_transaction_ = 0;
};

// EEPROM behaviour: an auto-incrementing pointer, writes latched into a page and committed at
// the stop (the pointer wraps inside the page, so a write crossing a page boundary lands at the
// page start), reads that wrap at the end of the device, offsets taken modulo the size, a write
// cycle after each committed write during which the address is not acknowledged, and an optional
// write-protected range that acknowledges data but keeps it unchanged.
struct i2c_eeprom_config {
  u32 size = 256;                   // power of two
  u32 page = 8;                     // power of two, at most size
  u8 offset_bytes = 1;              // 1 or 2 (high byte first)
  unsigned write_cycle_probes = 3;  // address phases refused after each committed write
  u32 protect_begin = 0;            // write-protected range [begin, end); empty when equal
  u32 protect_end = 0;
};

struct i2c_eeprom {
  i2c_device dev;
  i2c_eeprom_config cfg;
  std::vector<u8> mem;
  // transaction state
  enum class phase : u8 { idle, offset, data, reading } state = phase::idle;
  unsigned offset_got = 0;
  u32 offset_acc = 0;
  u32 pointer = 0;
  std::vector<std::pair<u32, u8>> latched;  // page buffer of the write in progress
  unsigned cycle_left = 0;
  // Called (under the fabric's lock) after each committed page write with the whole contents,
  // so a part's backing file can follow every write the part acknowledged.
  std::function<void(const std::vector<u8>& mem)> committed;
  // counters for tests
  u64 commits = 0;          // committed page writes
  u64 protected_bytes = 0;  // data bytes dropped by the write protection
};

// Register device (controller registers: cache-module PIC, carriers, backplane PIC, sensors,
// power devices): one offset byte selects a register, the pointer increments and wraps at the
// size, writes take effect at once through a per-register writable mask. Optional hooks let a
// test or a later model give registers behaviour.
struct i2c_regdev;
struct i2c_regdev_hooks {
  // After a byte was stored in register `reg`.
  void (*written)(void* ctx, i2c_regdev& dev, u32 reg, u8 value) = nullptr;
  // Value to drive for register `reg` (default: the stored value).
  u8 (*read)(void* ctx, i2c_regdev& dev, u32 reg) = nullptr;
  void* ctx = nullptr;
  // After an offset byte set the register pointer to `reg` (a write's or a read's).
  void (*addressed)(void* ctx, i2c_regdev& dev, u32 reg) = nullptr;
  std::shared_ptr<void> owner;  // keeps ctx alive with the device, when the hooks own it
};

struct i2c_regdev {
  i2c_device dev;
  std::vector<u8> regs;
  std::vector<u8> writable;  // per register: bits a write may change
  i2c_regdev_hooks hooks;
  enum class phase : u8 { idle, offset, data, reading } state = phase::idle;
  u32 pointer = 0;
};

// The bootloader side of a cage controller's flash port (register 58): once the bootloader
// keyword put the controller in bootloader mode, each write transfer to the port carries one
// Intel HEX record in bytes (count, address high and low, type, data, checksum). A record whose
// bytes sum to 0 is accepted (the port reads 0xAA), another is not (0x55). Data records are
// staged; the end record (type 01, or FF on a carrier) takes the staged bytes as the program,
// reports the program's byte at `version_address` as the application version and leaves the
// bootloader. `refuse_address` / `refuse_times` make that many attempts of the data record at
// that address fail; `refuse_keyword` keeps the controller out of its bootloader.
struct i2c_flash_port {
  std::vector<std::vector<u8>> records;  // every record received whole, in order, retries too
  std::map<u32, u8> staged;
  std::map<u32, u8> program;  // what the last completed flash programmed
  u32 version_address = 0x1800;
  u32 flashes = 0;  // completed flashes
  bool refuse_keyword = false;
  u32 refuse_address = 0;
  u32 refuse_times = 0;
  // transfer state
  bool collecting = false;
  std::vector<u8> current;
};

// Drive-carrier controller behaviour over a register device: the authentication exchange
// (challenge in registers 16..31, the keyword and key index written to register 4, the answer in
// registers 32..47), the bay LEDs in register 3, the 256-byte tray-data EEPROM seen through the
// window at registers 128..255 with its half chosen by register 7 and writes refused while
// register 11 is non-zero, and the bootloader keyword on register 4 (which then reads 0x50).
struct i2c_carrier_model {
  i2c_regdev* dev = nullptr;
  u8 key[16] = {};            // the carrier's secret; a genuine carrier has the maker's
  bool echo_wrong = false;    // reads the challenge back altered
  std::vector<u8> tray = std::vector<u8>(256, 0);
  std::vector<u8> control2;   // bytes written to register 4, newest last (at most 9 kept)
  bool bootloader = false;
  u64 tray_writes_refused = 0;
  u64 led_writes = 0;
  i2c_flash_port flash;
};

// Backplane-PIC behaviour over a register device: install bits (register 8), activity
// one-shot (9, cleared by writing 2 to register 4), bay LEDs (40..43), the bootloader keyword on
// register 5 (which then reads 0x50) and status bit 0 in bootloader mode.
struct i2c_backplane_pic_model {
  i2c_regdev* dev = nullptr;
  std::vector<u8> control2;
  u64 led_writes = 0;
  i2c_flash_port flash;
};

// The response of a carrier with `key` to `challenge` under `key_index`.
void i2c_carrier_response(const u8 key[16], const u8 challenge[16], u8 key_index, u8 out[16]);
// The maker's key that genuine carriers hold.
extern const u8 i2c_carrier_maker_key[16];

// A managed cable in an external connector (test boards only): its memory map in the SFF-8636
// layout behind 0xA0 on the connector's cable bus (5 + n): the lower page (bytes 0-127) and
// upper pages 00-03 chosen by byte 127 (page 00 only with flat memory). Writable are the
// interrupt masks (bytes 100-106), the page select and the page-03 masks (bytes 242-253); the
// rest reads as built. With `masks_stick` the mask writes are acknowledged and dropped.
struct i2c_cable_desc {
  bool external = false;  // the connector is an external signal group
  bool plugged = false;
  u8 technology = 0xA0;   // byte 147 (its high nibble: 0xA/0xB passive, 0xC-0xF active)
  bool flat = false;      // byte 2 bit 2: no upper pages besides 00
  bool rate_12g = true;   // byte 133 bit 6
  bool foreign = false;   // another vendor's OUI than the maker's
  bool masks_stick = false;
  u8 length_m = 2;
  bool page01 = false, page02 = false;  // byte 195 bits 6 and 7
};
struct i2c_cable_model {
  i2c_regdev* dev = nullptr;
  u8 lower[128] = {};
  u8 pages[4][128] = {};
  u64 mask_writes = 0;  // bytes written into the mask ranges
  bool masks_stick = false;
};
// The maker's OUI of an authentic cable (bytes 165-167).
inline constexpr u8 I2C_CABLE_MAKER_OUI[3] = {0x5A, 0x4F, 0x52};

// The board CPLD of the cable connectors, on the chip's GPIO pins: address pins 19-22, strobe 23,
// data out on 24, the cable interrupt line on 18 (low while an external connector has its
// interrupt latched: a plug, a pull, or the cable's own alarm). Registers 0-3 external, 4-7 plugged, 8-11 interrupt latched, 12-15
// cable power; a rising strobe toggles a power register and clears a latched interrupt, and does
// nothing to the others (they follow the connectors).
struct i2c_cable_cpld {
  bool fitted = false;
  u32 pins = 0;  // the chip's output pins as last written
  u8 external = 0, plugged = 0, interrupt = 0, power = 0;
  u64 strobes[16] = {};
};

// The in-band multiplexer: one control byte (bit n joins bus 5 + n to bus 0), written after its
// own address phase, read back the same way; held in reset by the chip's output register.
struct i2c_mux {
  i2c_device dev;
  u8 control = 0;
  bool in_reset = false;
  bool addressed_write = false;
};

// ---- buses -----------------------------------------------------------------------------------

// A line held low by a device, and what frees it.
struct i2c_stuck_line {
  bool sda = false;
  bool scl = false;
  unsigned pulses_to_free = 0;  // clock pulses that free it (0: pulses do not)
  bool freed_by_engine_reset = false;
  bool freed_by_bus_reset = true;  // the bus's reset line (or the multiplexer's reset)
};

struct i2c_bus {
  u8 number = 0;
  std::vector<i2c_device*> devices;
  i2c_stuck_line stuck;
  bool in_reset = false;  // the output register holds the bus's reset line
};

enum class i2c_topology : u8 { mux, fet };

// ---- log -------------------------------------------------------------------------------------

enum class i2c_event : u8 {
  start,    // start condition (byte: 0)
  restart,  // repeated start
  address,  // byte: 8-bit address with R/W; ack: acknowledged; bus: the answering bus
  write,    // byte written by the master; ack: acknowledged by the device
  read,     // byte read; ack: acknowledged by the master
  stop,
  clock_pulse,
  engine_reset,  // the master dropped the bus without a stop
  bus_reset,     // bus: the bus whose reset line was pulsed
  mux_reset,
};

struct i2c_log_entry {
  u64 seq = 0;
  i2c_event kind = i2c_event::start;
  u8 byte = 0;
  bool ack = false;
  u8 bus = hw::I2C_BUS_NONE;
};

// One addressed segment of the log: from a start or repeated start to the next one or a stop.
struct i2c_transfer {
  u8 address = 0;  // 8-bit form with the R/W bit
  bool read = false;
  bool acked = false;  // the address was acknowledged
  u8 bus = hw::I2C_BUS_NONE;
  std::vector<u8> bytes;  // bytes written or read after the address
  std::vector<bool> byte_acks;
  bool stopped = false;  // ended by a stop (not a repeated start or an abort)
};

std::vector<i2c_transfer> i2c_transfers(std::span<const i2c_log_entry> log);
// Only the write transfers that carried data to `address` (probes and address-only
// transactions removed); the usual view of "what reached the device".
std::vector<i2c_transfer> i2c_data_writes(std::span<const i2c_log_entry> log, u8 address);

// ---- fabric ----------------------------------------------------------------------------------

// Results of the master's bus operations.
struct i2c_result {
  bool ack = false;
  bool bus_error = false;    // a line is held low: start or stop could not be made
  bool arbitration = false;  // SDA held low while the master sent a 1
  bool clock_held = false;   // SCL held low by a device
  bool responder = false;    // some device drove the data (reads)
  u8 byte = 0;
};

struct i2c_fabric {
  i2c_fabric();
  i2c_fabric(const i2c_fabric&) = delete;
  i2c_fabric& operator=(const i2c_fabric&) = delete;

  // -- population, before the machine runs (these take the lock themselves) --
  void set_topology(i2c_topology t);
  i2c_eeprom& add_eeprom(u8 bus, u8 address, const i2c_eeprom_config& cfg,
                         std::span<const u8> image, std::string name);
  i2c_regdev& add_regdev(u8 bus, u8 address, u32 size, std::string name);
  // A carrier controller in `slot` (address 0xD0 + 2 slot) and a backplane PIC (0xC0).
  i2c_carrier_model& add_carrier(u8 bus, unsigned slot, std::string name);
  i2c_backplane_pic_model& add_backplane_pic(u8 bus, std::string name);
  // The models on a bus (null when none sits there); hold lock() while the machine runs.
  i2c_carrier_model* carrier(u8 bus, unsigned slot);
  i2c_backplane_pic_model* backplane_pic(u8 bus);
  // Lookups without the lock: hold lock() while the machine runs.
  i2c_bus& bus(u8 number);  // 0, 5, 6, 7 or 8; any other number throws std::out_of_range
  i2c_device* find(u8 bus, u8 address);

  // The cables of a test board's external connectors 0-3 and their CPLD (before the machine
  // runs); the model of connector n (null when none), under lock() while the machine runs.
  void add_cables(const i2c_cable_desc (&cables)[4]);
  i2c_cable_model* cable(unsigned connector);
  // The chip's GPIO pins: outputs written, inputs read (bit n = pin n; bit 31 set while a cable
  // CPLD serves the pins).
  void gpio_write(u32 pins);
  u32 gpio_read();
  // Plug or pull the cable of a connector, or latch its interrupt (takes the lock).
  void set_cable_plugged(unsigned connector, bool plugged);
  void raise_cable_interrupt(unsigned connector);

  // -- the chip's side: one master (the engine and the block-transfer unit take turns) --
  void set_output_register(u32 gpo);  // bus resets, multiplexer reset, FET switch
  // Line levels (bit 1 SDA, bit 0 SCL) with the master's own outputs.
  u8 lines(bool master_scl_low, bool master_sda_low);
  bool held();                    // the master owns the bus (between start and stop)
  bool reading();                 // the last address phase was a read
  i2c_result start(u8 address8);  // start, or repeated start while held
  i2c_result write(u8 byte);
  i2c_result read(bool master_ack);
  i2c_result stop();
  void abort();  // engine reset: drop the bus without a stop
  void clock_pulse();
  bool downstream_joined(u8 bus);  // is bus 5/6/7 joined to bus 0 now

  // -- tests --
  // Holds the fabric still; call no other fabric function while holding it.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu); }
  std::vector<i2c_log_entry> log_since(u64 after_seq = 0);
  u64 log_last_seq();
  void log_clear();

  // ---- state (under mu) ----
  std::mutex mu;
  i2c_topology topo = i2c_topology::mux;
  i2c_bus buses[5];  // 0, 5, 6, 7, 8
  std::deque<i2c_eeprom> eeproms;
  std::deque<i2c_regdev> regdevs;
  std::deque<i2c_carrier_model> carriers;
  std::deque<i2c_backplane_pic_model> pics;
  i2c_mux mux;
  std::deque<i2c_cable_model> cables;
  i2c_cable_model* cable_at[4] = {};
  i2c_cable_cpld cpld;
  u32 gpo = 0;
  // master
  bool held_ = false;
  bool reading_ = false;
  std::vector<i2c_device*> addressed_;  // devices that acknowledged the current address
  // log: a bounded ring
  std::deque<i2c_log_entry> log_;
  size_t log_capacity = 1u << 16;
  u64 log_seq_ = 0;

  // internal, called with mu held
  void log_locked(i2c_event kind, u8 byte = 0, bool ack = false, u8 bus = hw::I2C_BUS_NONE);
  bool visible_locked(const i2c_bus& b) const;
  void end_transaction_locked(bool stop);
};

// Fault injection that takes the fabric's lock, so a test may use it while the machine runs.
// The device forms answer false when no device sits at that address.
bool i2c_set_faults(i2c_fabric& f, u8 bus, u8 address, const i2c_device_faults& faults);
bool i2c_set_write_cycle(i2c_fabric& f, u8 bus, u8 address, unsigned probes);  // EEPROMs only
bool i2c_set_commit_hook(i2c_fabric& f, u8 bus, u8 address,
                         std::function<void(const std::vector<u8>&)> hook);  // EEPROMs only
void i2c_set_stuck(i2c_fabric& f, u8 bus, const i2c_stuck_line& stuck);

// Contents helpers that take the fabric's lock.
std::vector<u8> i2c_device_contents(i2c_fabric& f, u8 bus, u8 address);
void i2c_device_fill(i2c_fabric& f, u8 bus, u8 address, u32 offset, std::span<const u8> bytes);

}  // namespace emu
