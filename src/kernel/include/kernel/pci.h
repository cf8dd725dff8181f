// The PCI bus.
//
// Device side: a model describes a function (ids, config space with its capability list, BARs
// served by mmio_ops, interrupt capabilities) and adds it to the bus; the bus presents it to
// drivers. Hot add and removal are adding and removing at run time. After
// pci_bus_remove_function returns, the bus never calls the model's callbacks again.
//
// Host side: drivers register with id tables; the bus probes matching functions in driver
// registration order, one probe or removal at a time (probes may sleep).
//
// Locking: probe, remove, shutdown, suspend and resume callbacks run under the bus's probe mutex
// (a kernel mutex); lookups and config accesses take only short internal locks and may be made
// from any context, including from a probe.
#pragma once

#include "kernel/mmio.h"
#include "kernel/types.h"

inline constexpr unsigned PCI_NUM_RESOURCES = 12;
inline constexpr unsigned PCI_NUM_BARS = 6;
inline constexpr unsigned PCI_CONFIG_SIZE = 256;

// Config-space header offsets.
inline constexpr unsigned PCI_VENDOR_ID = 0x00;
inline constexpr unsigned PCI_DEVICE_ID = 0x02;
inline constexpr unsigned PCI_COMMAND = 0x04;
inline constexpr unsigned PCI_STATUS = 0x06;
inline constexpr unsigned PCI_REVISION_ID = 0x08;
inline constexpr unsigned PCI_CLASS_PROG = 0x09;
inline constexpr unsigned PCI_CLASS_DEVICE = 0x0A;
inline constexpr unsigned PCI_HEADER_TYPE = 0x0E;
inline constexpr unsigned PCI_BASE_ADDRESS_0 = 0x10;
inline constexpr unsigned PCI_SUBSYSTEM_VENDOR_ID = 0x2C;
inline constexpr unsigned PCI_SUBSYSTEM_ID = 0x2E;
inline constexpr unsigned PCI_CAPABILITY_LIST = 0x34;
inline constexpr unsigned PCI_INTERRUPT_LINE = 0x3C;
inline constexpr unsigned PCI_INTERRUPT_PIN = 0x3D;

inline constexpr u16 PCI_COMMAND_IO = 0x0001;
inline constexpr u16 PCI_COMMAND_MEMORY = 0x0002;
inline constexpr u16 PCI_COMMAND_MASTER = 0x0004;
inline constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x0400;
inline constexpr u16 PCI_STATUS_INTERRUPT = 0x0008;
inline constexpr u16 PCI_STATUS_CAP_LIST = 0x0010;

inline constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x01;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;

// Capability ids and the registers of the ones the bus knows.
inline constexpr u8 PCI_CAP_ID_PM = 0x01;
inline constexpr u8 PCI_CAP_ID_MSI = 0x05;
inline constexpr u8 PCI_CAP_ID_EXP = 0x10;
inline constexpr u8 PCI_CAP_ID_MSIX = 0x11;
inline constexpr unsigned PCI_CAP_LIST_ID = 0;
inline constexpr unsigned PCI_CAP_LIST_NEXT = 1;
inline constexpr unsigned PCI_PM_PMC = 2;
inline constexpr unsigned PCI_PM_CTRL = 4;
inline constexpr unsigned PCI_PM_DATA_REGISTER = 7;
inline constexpr unsigned PCI_PM_SIZEOF = 8;
inline constexpr unsigned PCI_MSI_FLAGS = 2;
inline constexpr u16 PCI_MSI_FLAGS_ENABLE = 0x0001;
inline constexpr u16 PCI_MSI_FLAGS_64BIT = 0x0080;
inline constexpr unsigned PCI_MSIX_FLAGS = 2;
inline constexpr u16 PCI_MSIX_FLAGS_QSIZE = 0x07FF;  // table size - 1
inline constexpr u16 PCI_MSIX_FLAGS_MASKALL = 0x4000;
inline constexpr u16 PCI_MSIX_FLAGS_ENABLE = 0x8000;
inline constexpr unsigned PCI_MSIX_TABLE = 4;  // BIR in bits 0-2, offset in the rest
inline constexpr unsigned PCI_MSIX_PBA = 8;
inline constexpr unsigned PCI_MSIX_SIZEOF = 12;
inline constexpr unsigned PCI_EXP_FLAGS = 2;
inline constexpr unsigned PCI_EXP_DEVCAP = 4;
inline constexpr unsigned PCI_EXP_DEVCTL = 8;
inline constexpr unsigned PCI_EXP_DEVSTA = 0x0A;
inline constexpr unsigned PCI_EXP_LNKCAP = 0x0C;
inline constexpr unsigned PCI_EXP_LNKCTL = 0x10;
inline constexpr unsigned PCI_EXP_LNKSTA = 0x12;
inline constexpr unsigned PCI_EXP_SIZEOF = 0x14;

// Config-access answers.
inline constexpr int PCIBIOS_SUCCESSFUL = 0x00;
inline constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
inline constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;

inline constexpr u32 PCI_ANY_ID = 0xFFFFFFFFu;

inline constexpr unsigned PCI_SLOT(unsigned devfn) { return (devfn >> 3) & 0x1F; }
inline constexpr unsigned PCI_FUNC(unsigned devfn) { return devfn & 0x07; }
inline constexpr unsigned PCI_DEVFN(unsigned slot, unsigned func) {
  return ((slot & 0x1F) << 3) | (func & 0x07);
}

// ---------------------------------------------------------------------------------------------
// Device side

struct pci_bar_desc {
  u64 size;  // 0: no BAR; otherwise a power of two, at least 16 bytes
  bool io;   // I/O space rather than memory
  bool is64;
  bool prefetchable;
  const mmio_ops* ops;
  void* opaque;
};

struct pci_function;  // the bus's record of one function
struct pci_dev;

struct pci_function_desc {
  u16 vendor, device, subvendor, subdevice;
  u32 class_code;  // 24 bits: base class, subclass, programming interface
  u8 revision;
  u16 domain;
  u8 bus, devfn;
  // Initial config space as the model defines it. The bus fills in the ids, class, revision,
  // BAR registers, interrupt line and pin from the other fields; the capability list (status
  // bit 4, pointer 0x34 and the capabilities themselves) is the model's, best built with the
  // pci_cap_add_* helpers below.
  u8 config[PCI_CONFIG_SIZE];
  pci_bar_desc bars[PCI_NUM_BARS];
  unsigned msix_vectors;  // 0: no MSI-X; else its capability's table size
  bool msi;
  bool intx;
  int intx_line;  // legacy interrupt line, shared by functions that name the same; 0 or < 0: the
                  // bus picks
  // Optional: called after a driver writes config space (offset, width).
  void (*config_written)(void* opaque, unsigned offset, unsigned width);
  void* config_opaque;
  // Optional: receives the function before any driver is offered it (a probe may already make
  // the model raise interrupts or do DMA, which need it).
  pci_function** self;
};

// Adds the function and offers it to the registered drivers. Answers null when the description
// is invalid (a BAR size that is not a power of two, a slot already taken) after logging why.
KAPI pci_function* pci_bus_add_function(const pci_function_desc* desc);
// Unbinds the driver (its remove runs), then detaches the model. May sleep.
KAPI void pci_bus_remove_function(pci_function* fn);
KAPI pci_dev* pci_function_dev(pci_function* fn);
// Bus address assigned to a BAR (0 when absent).
KAPI u64 pci_function_bar_address(pci_function* fn, unsigned bar);
// The command register as the driver left it (memory, bus master, INTx disable).
KAPI u16 pci_function_command(pci_function* fn);

// Capability-list building for models: each helper appends a capability in the first free place
// after the standard header (or after the previous capability), links it into the list, sets
// status bit 4 and answers its offset (0 when the space is full).
KAPI u8 pci_cap_add(u8* config, u8 cap_id, unsigned length);
KAPI u8 pci_cap_add_pm(u8* config, u16 pmc);
KAPI u8 pci_cap_add_msi(u8* config, bool is64);
KAPI u8 pci_cap_add_msix(u8* config, unsigned table_size, unsigned table_bar, u32 table_offset,
                         unsigned pba_bar, u32 pba_offset);
KAPI u8 pci_cap_add_pcie(u8* config, u16 flags, u32 devcap, u32 linkcap, u16 linkstatus);

// Fault injection for tests, per function.
struct pci_faults {
  bool refuse_dma64;   // pci_set_dma_mask with more than 32 bits fails
  bool refuse_dma32;   // ... and with 32 bits too
  int msix_available;  // < 0: the whole table; else pci_enable_msix offers at most this many
  bool refuse_msi;
  bool refuse_enable;  // pci_enable_device fails
};
KAPI void pci_function_set_faults(pci_function* fn, const pci_faults& f);

// ---------------------------------------------------------------------------------------------
// Host side

inline constexpr unsigned long IORESOURCE_IO = 0x00000100;
inline constexpr unsigned long IORESOURCE_MEM = 0x00000200;
inline constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
inline constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
inline constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

struct resource {
  u64 start;
  u64 end;  // inclusive; start = end = 0 for an unused resource
  unsigned long flags;
  const char* name;
};

struct pci_device_id {
  u32 vendor, device;        // PCI_ANY_ID matches any
  u32 subvendor, subdevice;  // PCI_ANY_ID matches any
  u32 class_, class_mask;    // matches when (class & class_mask) == class_
  unsigned long driver_data;
};

struct pm_message_t {
  int event;
};
inline constexpr int PM_EVENT_SUSPEND = 0x0002;

struct pci_driver {
  const char* name;
  const pci_device_id* id_table;  // ends with a row whose vendor, subvendor and class_mask are 0
  int (*probe)(pci_dev* dev, const pci_device_id* id);
  void (*remove)(pci_dev* dev);
  void (*shutdown)(pci_dev* dev);
  int (*suspend)(pci_dev* dev, pm_message_t state);
  int (*resume)(pci_dev* dev);
};

struct pci_dev {
  u16 vendor, device;
  u16 subsystem_vendor, subsystem_device;
  u32 class_;  // 24 bits
  u8 revision;
  u16 domain;
  u8 bus_number;
  u8 devfn;
  unsigned irq;  // the INTx line; the MSI vector while MSI is enabled
  struct resource resource[PCI_NUM_RESOURCES];
  u64 dma_mask;
  u64 coherent_dma_mask;
  bool msi_enabled;
  bool msix_enabled;
  bool is_busmaster;
  bool is_enabled;
  pci_driver* driver;  // bound driver, null when none
  void* driver_data;
  pci_function* fn;  // the bus's record
};

inline constexpr u64 DMA_BIT_MASK(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

inline u64 pci_resource_start(const pci_dev* d, unsigned bar) { return d->resource[bar].start; }
inline u64 pci_resource_end(const pci_dev* d, unsigned bar) { return d->resource[bar].end; }
inline unsigned long pci_resource_flags(const pci_dev* d, unsigned bar) {
  return d->resource[bar].flags;
}
inline u64 pci_resource_len(const pci_dev* d, unsigned bar) {
  const struct resource& r = d->resource[bar];
  return (r.start == 0 && r.end == 0) ? 0 : r.end - r.start + 1;
}
inline void pci_set_drvdata(pci_dev* d, void* data) { d->driver_data = data; }
inline void* pci_get_drvdata(const pci_dev* d) { return d->driver_data; }

// Registration probes every unbound matching function at once, in function order. Answers 0,
// or -EINVAL for a driver without a name or probe, -EBUSY when already registered.
KAPI int pci_register_driver(pci_driver* drv);
// Removes the driver from every function it is bound to (its remove runs for each).
KAPI void pci_unregister_driver(pci_driver* drv);
// The row of ids that matches the function, or null.
KAPI const pci_device_id* pci_match_id(const pci_device_id* ids, const pci_dev* dev);

KAPI int pci_enable_device(pci_dev* dev);  // 0, -EIO (injected), -ENODEV (removed)
KAPI void pci_disable_device(pci_dev* dev);
KAPI void pci_set_master(pci_dev* dev);
KAPI void pci_clear_master(pci_dev* dev);
// Claims every memory and I/O resource of the function for `owner`; -EBUSY when one is taken.
KAPI int pci_request_regions(pci_dev* dev, const char* owner);
KAPI void pci_release_regions(pci_dev* dev);

// Config access; offsets must lie inside the 256 bytes and be aligned to the width.
KAPI int pci_read_config_byte(pci_dev* dev, int where, u8* val);
KAPI int pci_read_config_word(pci_dev* dev, int where, u16* val);
KAPI int pci_read_config_dword(pci_dev* dev, int where, u32* val);
KAPI int pci_write_config_byte(pci_dev* dev, int where, u8 val);
KAPI int pci_write_config_word(pci_dev* dev, int where, u16 val);
KAPI int pci_write_config_dword(pci_dev* dev, int where, u32 val);
// Offset of the first capability with that id, 0 when absent or without a capability list.
KAPI int pci_find_capability(pci_dev* dev, int cap_id);

// DMA masks: 0, or -EIO when the platform cannot address through that mask.
KAPI int pci_set_dma_mask(pci_dev* dev, u64 mask);
KAPI int pci_set_consistent_dma_mask(pci_dev* dev, u64 mask);

// Lookup by ids (PCI_ANY_ID matches any). Continues after `from` (whose reference it drops)
// and answers the next match with a reference held, or null. pci_dev_put drops a reference.
KAPI pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev* from);
KAPI pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from);
KAPI pci_dev* pci_dev_get(pci_dev* dev);
KAPI void pci_dev_put(pci_dev* dev);

// System-wide events the server triggers: shutdown callbacks of every bound driver (in reverse
// order of binding), suspend (first failure answered) and resume.
KAPI void pci_bus_shutdown();
KAPI int pci_bus_suspend(pm_message_t state);
KAPI void pci_bus_resume();
