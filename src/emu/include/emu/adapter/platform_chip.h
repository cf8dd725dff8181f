// The software-RAID adapter's platform chip as plain code: the register file of its memory BAR
// (I2C engine, block-transfer unit, host interrupt status and enable, output register) over the
// I2C fabric. The PCI function (adapter.h) serves this register file in its BAR and turns the
// chip's interrupt signal into MSI-X vector 0 or the INTx line.
//
// Behaviour, register by register (layout in hw/platform_chip.h):
//  - engine 0 command: performs the step on the bus at once, updates ACK, the error bits and the
//    data byte, and latches host interrupt status bit 0. Steps never take bus time; the bus busy
//    bit shows the master holding the bus (start .. stop) or a line held low.
//  - line register: reads 3 idle, 2 while the master holds SCL after an address or byte; writes
//    drive the engine's reset (0xB0 .. 0x30) and its own SCL (0x20 .. 0x30 is one clock pulse).
//  - block-transfer unit: writing control byte 1 with bit 0 set runs a one-byte register read
//    or write on bus 0; its status shows busy, error and not-acknowledged until cleared with 2.
//  - host interrupt status reads clear it; the enable register is 0 at reset; the interrupt is
//    signalled while status & enable, so a completion latched before enabling is delivered the
//    moment the enable is written.
//  - output register: passed to the fabric (bus reset lines, multiplexer reset, FET switch).
// Accesses the chip does not decode (width, offset, write to a read-only register) read 0 or do
// nothing and are counted in `stats().bad_accesses`.
//
// Locking: one mutex guards the register file; fabric calls are made under it (order: chip,
// then fabric). The interrupt sink is called without the chip's mutex.
#pragma once

#include <mutex>

#include "emu/i2c/i2c.h"
#include "hw/platform_chip.h"
#include "kernel/types.h"

namespace emu {

struct chip_irq_sink {
  void (*message)(void* ctx, unsigned vector) = nullptr;  // a rising edge: one MSI-X message
  void (*level)(void* ctx, bool asserted) = nullptr;      // the INTx line follows the level
  void* ctx = nullptr;
};

struct chip_stats {
  u64 commands = 0;  // engine 0 commands executed
  u64 bte_operations = 0;
  u64 interrupts = 0;  // rising edges signalled
  u64 swallowed = 0;   // rising edges dropped by fault injection
  u64 bad_accesses = 0;
  u64 engine1_accesses = 0;  // accesses to engine 1's (busless) register block
};

struct platform_chip {
  explicit platform_chip(i2c_fabric& fabric);
  platform_chip(const platform_chip&) = delete;
  platform_chip& operator=(const platform_chip&) = delete;

  u64 mmio_read(u64 offset, unsigned width);
  void mmio_write(u64 offset, u64 value, unsigned width);
  void set_irq_sink(const chip_irq_sink& sink);
  void power_on_reset();

  // -- fault injection --
  void inject_status_errors(u16 bits);        // error bits set now (sticky until cleared)
  void error_on_next_command(u16 bits);       // error bits set by the next engine command
  void swallow_interrupts(unsigned count);    // the next `count` rising edges are never signalled
  void hold_busy_after_stop(unsigned polls);  // after the next stop, busy reads 1 for N polls
  void bte_error_on_next(bool nack);          // the next block transfer fails (error or NACK)

  // -- inspection --
  chip_stats stats();
  u32 interrupt_enable();
  u32 interrupt_status_peek();  // without clearing
  u32 output_register();
  u16 engine_status_peek();  // without side effects
  u8 divider();

  i2c_fabric& fabric;

  // ---- state (under mu) ----
  std::mutex mu;
  std::mutex sink_mu;  // orders level changes delivered to the sink
  chip_irq_sink sink;
  u16 eng_status = 0;  // ACK and error bits (busy is computed)
  u8 eng_data = 0;
  u16 eng_command = 0;  // last command word written (reads back)
  u8 eng_line_ctrl = hw::I2C_LINE_RELEASE;
  u8 eng_setup[16] = {};
  bool eng_in_reset = false;
  u8 bte_data[2] = {};
  u8 bte_ctrl[4] = {};
  u32 int_status = 0;
  u32 int_enable = 0;
  u32 gpo = 0;
  u32 gpio_out = 0;  // the GPIO output pins as last written
  // interrupt signal
  bool irq_pending = false;
  bool irq_swallowed = false;
  bool level_now = false;
  bool level_delivered = false;
  // faults
  u16 fault_next_errors = 0;
  unsigned fault_swallow = 0;
  unsigned fault_busy_arm = 0;
  unsigned busy_polls_left = 0;
  int fault_bte = 0;  // 0 none, 1 error, 2 NACK
  chip_stats st;
};

}  // namespace emu
