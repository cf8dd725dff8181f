// A toy PCI device model for the bus tests: a register BAR with an id, a scratch register, a
// doorbell that raises interrupts, a level INTx control, and a DMA engine that moves data between
// host memory and the device's own buffer (its "medium").
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "kernel/pci.h"

namespace toy {

inline constexpr u16 VENDOR = 0x1af5;
inline constexpr u16 DEVICE = 0x7011;
inline constexpr u32 ID_VALUE = 0x70E51234;
inline constexpr u64 BAR0_SIZE = 0x4000;

// Registers of BAR 0.
inline constexpr u64 REG_ID = 0x00;        // RO
inline constexpr u64 REG_SCRATCH = 0x04;   // RW
inline constexpr u64 REG_DOORBELL = 0x08;  // WO: raise MSI-X vector (value) or MSI
inline constexpr u64 REG_INTX = 0x0C;      // RW: 1 asserts INTx, 0 deasserts
inline constexpr u64 REG_DMA_ADDR = 0x10;  // RW, 64 bits
inline constexpr u64 REG_DMA_LEN = 0x18;   // RW
inline constexpr u64 REG_DMA_CTRL = 0x1C;  // WO: DMA_* below
inline constexpr u64 REG_STATUS = 0x20;    // RO: STATUS_* below; reading clears DONE and BUS_ERROR
inline constexpr u64 REG_DMA_OFFSET = 0x24;  // RW: offset into the medium
inline constexpr u64 REG_WIDE = 0x28;        // RW, 64 bits

inline constexpr u32 DMA_TO_HOST = 1u << 0;    // medium -> host memory (a device write)
inline constexpr u32 DMA_FROM_HOST = 1u << 1;  // host memory -> medium (a device read)
inline constexpr u32 DMA_IRQ = 1u << 8;        // raise vector 0 when done
inline constexpr u32 STATUS_DONE = 1u << 0;
inline constexpr u32 STATUS_BUS_ERROR = 1u << 1;

struct device {
  pci_function* fn = nullptr;
  std::mutex m;
  u32 scratch = 0;
  u64 dma_addr = 0;
  u64 wide = 0;
  u32 dma_len = 0;
  u32 dma_offset = 0;
  u32 status = 0;
  std::vector<u8> medium = std::vector<u8>(1 << 20);
  std::atomic<u64> reads{0}, writes{0}, config_writes{0};
};

struct options {
  u16 vendor = VENDOR, device = DEVICE, subvendor = VENDOR, subdevice = 0x0001;
  u8 bus = 0, devfn = PCI_DEVFN(3, 0);
  unsigned msix = 8;
  bool msi = true;
  int intx_line = 0;  // 0: the bus picks
};

// Adds the function (probing drivers) and answers the model; remove() takes it off the bus.
device* add(const options& o = {});
void remove(device* d);

}  // namespace toy
