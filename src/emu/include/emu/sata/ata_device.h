// The boundary between a SATA host port (the AHCI model) and a device on its link (a SATA drive
// or an ATAPI device): the command as the device receives it from a register H2D FIS, the path
// the device moves data over, what it answers, and the operations table every device kind fills.
//
// Locking: a device is driven by one port at a time. Each device kind guards its own state with
// a lock of its own that it never holds while moving data through an ata_data_path, so a port may
// call any operation while holding the port's lock (the only order is port lock -> device lock).
#pragma once

#include <array>
#include <cstddef>

#include "kernel/types.h"

namespace emu {

// One command from a register H2D FIS, with 48-bit fields already assembled.
struct ata_command {
  u8 command = 0;
  u8 device = 0;
  u16 features = 0;  // 15:8 from the FIS's features (exp)
  u16 count = 0;     // 15:8 from the FIS's count (exp)
  u64 lba = 0;       // 47:0
  u8 icc = 0;
  u8 control = 0;
  std::array<u8, 16> packet{};  // ATAPI command (for PACKET)
};

// Answer of the data path to one move.
enum class ata_xfer_status {
  ok,
  overflow,   // the host buffers are smaller than the device's data: nothing beyond them moved
  bus_error,  // host memory not reachable
  aborted,    // the host stopped the command (engine stopped, reset, link lost)
};

// How a device moves its data: each call continues where the previous one stopped.
struct ata_data_path {
  ata_xfer_status (*to_host)(void* ctx, const void* src, size_t len);
  ata_xfer_status (*from_host)(void* ctx, void* dst, size_t len);
  void* ctx;
};

// How a command ended, as the device reports it in its last FIS.
enum class ata_end {
  done,       // status and error below are final (ERR may be set)
  transport,  // the data path failed (xfer holds why); the command is abandoned
  hang,       // the device never answers this command (until reset or power loss)
};

struct ata_result {
  ata_end end = ata_end::done;
  ata_xfer_status xfer = ata_xfer_status::ok;
  u8 status = 0;
  u8 error = 0;
  u8 device = 0;
  u16 count = 0;
  u64 lba = 0;
  bool pio = false;      // data moved by PIO: the device ends with a PIO setup FIS
  bool pio_out = false;  // PIO data-out: a register FIS with the ending status follows the data
  bool d2h_after_pio = false;  // PACKET: a register FIS follows the PIO data
  bool ncq_abort_all = false;  // a queued error: every queued command of the device is aborted
};

// Timing the device chooses for a command before it runs (its own speed and injected faults).
struct ata_plan {
  u64 ready_at_ns = 0;     // the device's own service time: not before this clock time (0: none)
  u32 delay_ms = 0;        // the command completes this much later
  u32 delay_us = 0;        // and this many microseconds more
  bool serial = false;     // after the device's previous serial command, not from its arrival
  bool hang = false;       // it never completes
  bool busy = false;       // and the device stays busy (BSY) on it, without accepting a queued one
  bool link_drop = false;  // the link goes down instead of answering
};

// Queued-command admission answers.
enum class ata_queue_answer { accepted, not_queued, refused };

struct ata_device_ops {
  // Signature sent in the first D2H register FIS after a reset.
  u32 (*signature)(void* dev);
  // True while the device has power and takes part in the link.
  bool (*powered)(void* dev);
  // Will the link come up after a COMRESET or power-on? (false: injected dead link).
  bool (*link_trainable)(void* dev);
  // Will the device send its signature FIS after reset? (false: BSY stuck).
  bool (*ready_after_reset)(void* dev);
  // COMRESET or power-on: drops every queued command and latched error.
  void (*reset)(void* dev);
  // Power to the device switched off (everything volatile is lost) or on.
  void (*set_power)(void* dev, bool on);
  // Is this a first-party DMA queued command, and may it be queued now?
  ata_queue_answer (*queue)(void* dev, const ata_command& cmd, unsigned tag);
  ata_plan (*plan)(void* dev, const ata_command& cmd);
  // Runs one command to its end, moving data through `data`.
  void (*execute)(void* dev, const ata_command& cmd, unsigned tag, const ata_data_path& data,
                  ata_result* res);
  // A non-queued command arrived while queued commands were outstanding: the device aborts them
  // all and answers the command with an error.
  void (*ncq_violation)(void* dev, ata_result* res);
};

struct ata_device {
  const ata_device_ops* ops = nullptr;
  void* self = nullptr;
  explicit operator bool() const { return ops != nullptr; }
};

}  // namespace emu
