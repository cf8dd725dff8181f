// The maker's two PCI functions as test equipment:
//  - the software-RAID adapter: BAR 0 (8 KiB) serves the platform chip; MSI-X (the chip signals
//    on vector 0) and a shared INTx; a config space with the PM, MSI-X and PCI Express
//    capabilities (device and link registers);
//  - the cache adapter: BAR 2 holds its interrupt status register at 0x6400; the driver refuses
//    it, so it only has to be present with the right ids.
//
// Locking: the adapter's chip and fabric lock themselves (platform_chip.h, i2c.h); create and
// destroy the functions from one thread (the machine's boot and shutdown).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "emu/adapter/platform_chip.h"
#include "emu/i2c/i2c.h"
#include "kernel/pci.h"

namespace emu {

struct swraid_adapter_desc {
  u8 bus = 2;
  u8 devfn = 0;
  u8 revision = 1;
  unsigned msix_vectors = 4;  // table size; the chip uses vector 0
  int intx_line = -1;         // a line shared with other functions, or < 0: the bus picks
  u8 link_speed = 2;          // PCI Express link status: speed code
  u8 link_width = 4;          //   and negotiated width
  bool deemphasis_3_5db = true;
};

struct swraid_adapter {
  swraid_adapter() = default;
  swraid_adapter(const swraid_adapter&) = delete;
  swraid_adapter& operator=(const swraid_adapter&) = delete;
  ~swraid_adapter();

  i2c_fabric fabric;  // populate before plugging
  platform_chip chip{fabric};
  // Set once the bus took the function. A driver probing inside the bus's add (hot add with the
  // module loaded) sees no interrupts until the add has returned.
  std::atomic<pci_function*> fn{nullptr};
  bool msix_in_use();  // the driver enabled MSI-X on the function
};

// Adds the function to the PCI bus (the bus offers it to drivers at once). Answers false when the
// bus refuses the description.
bool swraid_adapter_plug(swraid_adapter& a, const swraid_adapter_desc& d);
// Removes the function (its driver's remove runs first); a no-op when not plugged.
void swraid_adapter_unplug(swraid_adapter& a);
// The config space the adapter presents (before the bus fills ids and BARs), for tests.
void swraid_adapter_config(const swraid_adapter_desc& d, u8* config);

inline constexpr u32 CACHE_ADAPTER_BAR = 2;
inline constexpr u32 CACHE_ADAPTER_BAR_SIZE = 0x8000;
inline constexpr u32 CACHE_ADAPTER_INT_STATUS = 0x6400;  // u32
inline constexpr u32 CACHE_ADAPTER_INT_MASK = 0x80FFF;   // bits that mean "pending"

struct cache_adapter_desc {
  u8 bus = 3;
  u8 devfn = 0;
  u8 revision = 1;
  int intx_line = -1;
};

struct cache_adapter {
  cache_adapter() = default;
  cache_adapter(const cache_adapter&) = delete;
  cache_adapter& operator=(const cache_adapter&) = delete;
  ~cache_adapter();

  // Sets the interrupt status register (tests); any bit of the mask asserts INTx.
  void set_int_status(u32 v);
  u32 int_status();

  std::atomic<pci_function*> fn{nullptr};
  std::mutex mu;
  u32 status = 0;
  u64 other_accesses = 0;  // accesses outside the status register
};

bool cache_adapter_plug(cache_adapter& c, const cache_adapter_desc& d);
void cache_adapter_unplug(cache_adapter& c);

}  // namespace emu
