// The PCI bus: functions added by device models, their config space and BARs, drivers with id
// tables, probe and removal, lookups, regions and DMA masks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bus_core.h"
#include "core.h"
#include "kernel/errno.h"
#include "kernel/hostmem.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"
#include "kernel/sync.h"

namespace {

// BARs are placed in a window below 4 GiB that the machine's RAM regions stay out of.
constexpr u64 MMIO_BASE = 0xD0000000ull;
constexpr u64 MMIO_LIMIT = 0xF0000000ull;
constexpr u64 IO_BASE = 0x2000;
constexpr u64 IO_LIMIT = 0x10000;
constexpr unsigned FIRST_INTX_LINE = 16;
constexpr unsigned CAP_AREA_START = 0x40;
constexpr int CAP_WALK_MAX = 48;  // a list longer than the space can hold is a loop

// The owner is found from the address of the driver's probe function, and is null when no loaded
// module contains that code. leak_check compares it to learn which drivers an unloading module
// left behind.
struct driver_entry {
  pci_driver* drv;
  kmodule* owner;
};

constexpr lock_rank_class PROBE_RANK = {LOCK_RANK_KERNEL_PCI_PROBE, false, "pci probe mutex"};

// When both are needed, probe is taken before m. Driver and model callbacks run with m released,
// because they call back into functions here that lock m, and a std::mutex cannot be locked twice
// by one thread.
struct bus_state {
  std::mutex m;                            // functions, drivers, config space
  kcore::read_mostly_mutex windows;        // see bus_core.h
  kmutex probe{nullptr, {}, &PROBE_RANK};  // one probe or removal at a time
  std::vector<pci_function*> functions;    // on the bus, in (domain, bus, devfn) order
  std::vector<driver_entry> drivers;       // in registration order
  u64 bind_seq = 0;
};

// Allocated on first use and not destroyed, so the state is usable from static initializers and
// stays valid while the process exits.
bus_state& B() {
  static auto* s = new bus_state;
  return *s;
}

u16 get16(const u8* c, unsigned o) { return static_cast<u16>(c[o] | c[o + 1] << 8); }
void put16(u8* c, unsigned o, u16 v) {
  c[o] = static_cast<u8>(v);
  c[o + 1] = static_cast<u8>(v >> 8);
}
void put32(u8* c, unsigned o, u32 v) {
  put16(c, o, static_cast<u16>(v));
  put16(c, o + 2, static_cast<u16>(v >> 16));
}

// Offset of the first capability with `id` in a config image, 0 when absent.
unsigned find_cap(const u8* c, u8 id) {
  // Without the status bit the list pointer means nothing, so it is not followed. The low two bits
  // of pointers are masked off, and a pointer below CAP_AREA_START, including the usual
  // terminating 0, ends the walk.
  if (!(get16(c, PCI_STATUS) & PCI_STATUS_CAP_LIST)) return 0;
  unsigned pos = c[PCI_CAPABILITY_LIST] & ~3u;
  for (int n = 0; pos >= CAP_AREA_START && pos + 2 <= PCI_CONFIG_SIZE && n < CAP_WALK_MAX; ++n) {
    if (c[pos + PCI_CAP_LIST_ID] == id) return pos;
    pos = c[pos + PCI_CAP_LIST_NEXT] & ~3u;
  }
  return 0;
}

bool is_pow2(u64 v) { return v && !(v & (v - 1)); }
// Works for powers of two in a: align_up(0x2000, 0x8000) gives 0x8000, and an already aligned
// value comes back unchanged.
u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// Compares half-open ranges within one address space, so an I/O BAR never collides with a memory
// BAR. A live memory BAR smaller than a page counts as a full page. Walks the function list, so
// the caller must hold the bus lock.
bool overlaps_live_bar(u64 start, u64 size, bool io) {
  for (pci_function* f : B().functions)
    for (unsigned i = 0; i < PCI_NUM_BARS; ++i) {
      const pci_bar_desc& b = f->desc.bars[i];
      if (!b.size || b.io != io) continue;
      const u64 s = f->bar_addr[i];
      if (start < s + std::max<u64>(b.size, io ? b.size : PAGE_SIZE) && s < start + size)
        return true;
    }
  return false;
}

// First-fit search that moves by whole spans, which keeps candidates naturally aligned: a
// 0x8000-byte I/O BAR starts at 0x2000, is rounded up to 0x8000 and, if that is taken, moves on by
// 0x8000. An answer of 0 means no room, which is unambiguous because both windows start above 0.
u64 place_bar(u64 size, bool io) {
  const u64 span = io ? size : std::max<u64>(size, PAGE_SIZE);
  for (u64 a = io ? IO_BASE : MMIO_BASE; a + span <= (io ? IO_LIMIT : MMIO_LIMIT); a += span) {
    a = align_up(a, span);
    if (!overlaps_live_bar(a, span, io)) return a;
  }
  return 0;
}

// Bits a driver may change through config writes; everything else is read-only (status bits,
// ids, BARs, and the MSI / MSI-X enables, which the interrupt calls own).
void build_write_mask(const u8* c, u8* wmask) {
  // Starts from all zero, so a byte not named below stays read-only. The capability offsets come
  // from the image, so this has to run once its capability list is final.
  std::memset(wmask, 0, PCI_CONFIG_SIZE);
  put16(wmask, PCI_COMMAND, 0x0547);
  wmask[0x0C] = 0xFF;  // cache line size
  wmask[0x0D] = 0xFF;  // latency timer
  wmask[PCI_INTERRUPT_LINE] = 0xFF;
  if (unsigned pm = find_cap(c, PCI_CAP_ID_PM); pm && pm + PCI_PM_SIZEOF <= PCI_CONFIG_SIZE)
    put16(wmask, pm + PCI_PM_CTRL, 0x0103);
  if (unsigned e = find_cap(c, PCI_CAP_ID_EXP); e && e + PCI_EXP_SIZEOF <= PCI_CONFIG_SIZE) {
    put16(wmask, e + PCI_EXP_DEVCTL, 0x7FFF);
    put16(wmask, e + PCI_EXP_LNKCTL, 0x0FFF);
  }
}

std::string function_name(const pci_function_desc& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%u", d.domain, d.bus, PCI_SLOT(d.devfn),
                PCI_FUNC(d.devfn));
  return buf;
}

// Orders functions by domain, then bus, then devfn: domain 0, bus 2, devfn 0x18 gives 0x218. Equal
// keys mean the same slot.
u64 slot_key(const pci_function_desc& d) {
  return static_cast<u64>(d.domain) << 16 | static_cast<u64>(d.bus) << 8 | d.devfn;
}

// The device field is not looked at, so an entry that sets nothing but device ends the table. A
// class-only entry has a nonzero class_mask and does not.
bool is_terminator(const pci_device_id& id) {
  return id.vendor == 0 && id.subvendor == 0 && id.class_mask == 0;
}

// The class comparison ignores bits outside class_mask: class 0x020000 with mask 0xFFFF00 accepts
// 0x020010, since the differing bit 0x10 is masked away. A mask of 0 accepts any class.
bool id_matches(const pci_device_id& id, const pci_dev& d) {
  auto eq = [](u32 want, u32 have) { return want == PCI_ANY_ID || want == have; };
  return eq(id.vendor, d.vendor) && eq(id.device, d.device) &&
         eq(id.subvendor, d.subsystem_vendor) && eq(id.subdevice, d.subsystem_device) &&
         ((id.class_ ^ d.class_) & id.class_mask) == 0;
}

bool alive(const pci_dev* dev) { return dev && dev->fn && !dev->fn->removed.load(); }

// Config writes through the mask; the caller holds the bus lock.
void config_store_locked(pci_function* fn, unsigned where, unsigned width, u32 val) {
  // Bytes go in little-endian order, and bits outside the mask keep their old value. With the
  // command mask 0x0547, writing 0xFFFF over a command of 0 stores 0x0547. The range must already
  // have been checked by the caller.
  for (unsigned i = 0; i < width; ++i) {
    const u8 m = fn->wmask[where + i];
    const u8 v = static_cast<u8>(val >> (8 * i));
    fn->config[where + i] = static_cast<u8>((fn->config[where + i] & ~m) | (v & m));
  }
  // True when the write touches either command byte, so a dword write at PCI_COMMAND counts and a
  // word write just after it does not. The atomic copy has to follow the config bytes, because
  // pci_function_command reads it without the bus lock.
  if (where < PCI_COMMAND + 2 && where + width > PCI_COMMAND)
    fn->command.store(get16(fn->config, PCI_COMMAND));
}

void notify_config_written(pci_function* fn, unsigned where, unsigned width) {
  if (!fn->desc.config_written) return;
  // Removal sets the flag while holding this lock exclusively. A callback therefore either
  // finishes before removal goes on, or sees the flag and is skipped.
  std::shared_lock<kcore::read_mostly_mutex> wl(B().windows);
  if (!fn->removed.load()) fn->desc.config_written(fn->desc.config_opaque, where, width);
}

// Changes the command register on behalf of the kernel, so the driver write mask does not apply. A
// bit present in both set and clear ends up clear. The model is told after the bus lock is
// dropped, so it may read config space from its callback.
void command_update(pci_function* fn, u16 set, u16 clear) {
  {
    std::lock_guard<std::mutex> g(B().m);
    const u16 cmd = static_cast<u16>((get16(fn->config, PCI_COMMAND) | set) & ~clear);
    put16(fn->config, PCI_COMMAND, cmd);
    fn->command.store(cmd);
  }
  notify_config_written(fn, PCI_COMMAND, 2);
}

// Unbinds after the driver's remove ran (or, on reclaim, without it).
void unbind(pci_function* fn) {
  fn->dev.driver = nullptr;
  fn->dev.driver_data = nullptr;
}

// Tries `only` (or every driver in registration order) on an unbound function. Called with the
// probe mutex held and the bus lock not held.
void try_probe(pci_function* fn, pci_driver* only) {
  // A function that already has a driver is left alone, which makes it harmless to offer the same
  // function twice, as can happen when adding a function and registering a driver overlap.
  if (fn->dev.driver || fn->removed.load()) return;
  std::vector<pci_driver*> order;
  {
    // The list is copied so that probe runs without the bus lock. The probe mutex keeps
    // pci_unregister_driver from taking a driver away in the meantime.
    std::lock_guard<std::mutex> g(B().m);
    if (only)
      order.push_back(only);
    else
      for (const driver_entry& e : B().drivers) order.push_back(e.drv);
  }
  for (pci_driver* drv : order) {
    const pci_device_id* id = pci_match_id(drv->id_table, &fn->dev);
    if (!id) continue;
    fn->dev.driver = drv;
    const int r = drv->probe(&fn->dev, id);
    if (r == 0) {
      // The sequence number is given after a successful probe, so it records the order in which
      // bindings completed. Shutdown, suspend and unregistering walk it backwards.
      std::lock_guard<std::mutex> g(B().m);
      fn->bind_seq = ++B().bind_seq;
      return;
    }
    printk(KERN_DEBUG "pci %s: probe of driver %s answered %d\n", fn->name.c_str(), drv->name, r);
    // Also clears driver_data, so the next driver tried does not inherit a pointer from the one
    // that declined.
    unbind(fn);
  }
}

void remove_driver_from(pci_function* fn) {
  pci_driver* drv = fn->dev.driver;
  if (!drv) return;
  if (drv->remove) drv->remove(&fn->dev);
  unbind(fn);
}

// The returned pointers carry no reference. The caller must hold the probe mutex, which
// pci_bus_remove_function needs before it can take a function off the bus.
std::vector<pci_function*> bound_in_bind_order(pci_driver* only) {
  std::vector<pci_function*> v;
  std::lock_guard<std::mutex> g(B().m);
  for (pci_function* f : B().functions)
    if (f->dev.driver && (!only || f->dev.driver == only)) v.push_back(f);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->bind_seq < b->bind_seq; });
  return v;
}

int config_check(pci_dev* dev, int where, unsigned width) {
  if (!dev || !dev->fn) return PCIBIOS_DEVICE_NOT_FOUND;
  // The alignment test relies on width being 1, 2 or 4: a dword at offset 6 gives 6 & 3 = 2 and is
  // refused. The sign is tested first, since the cast would turn a negative offset into a huge
  // one.
  if (where < 0 || static_cast<unsigned>(where) + width > PCI_CONFIG_SIZE || (where & (width - 1)))
    return PCIBIOS_BAD_REGISTER_NUMBER;
  return PCIBIOS_SUCCESSFUL;
}

int config_read(pci_dev* dev, int where, unsigned width, u32* val) {
  const int r = config_check(dev, where, width);
  // Failed reads still set the value, to all ones of the access width as on a real bus: width 1
  // gives 0xFF, width 2 gives 0xFFFF, and width 4 shifts by 0 and gives 0xFFFFFFFF.
  if (r != PCIBIOS_SUCCESSFUL) {
    *val = 0xFFFFFFFFu >> (32 - 8 * width);
    return r;
  }
  pci_function* fn = dev->fn;
  std::lock_guard<std::mutex> g(B().m);
  if (fn->removed.load()) {
    *val = 0xFFFFFFFFu >> (32 - 8 * width);
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  u32 v = 0;
  // Builds the value from little-endian bytes: 0x34 followed by 0x12 reads as 0x1234.
  for (unsigned i = 0; i < width; ++i) v |= static_cast<u32>(fn->config[where + i]) << (8 * i);
  *val = v;
  return PCIBIOS_SUCCESSFUL;
}

int config_write(pci_dev* dev, int where, unsigned width, u32 val) {
  const int r = config_check(dev, where, width);
  if (r != PCIBIOS_SUCCESSFUL) return r;
  pci_function* fn = dev->fn;
  {
    std::lock_guard<std::mutex> g(B().m);
    if (fn->removed.load()) return PCIBIOS_DEVICE_NOT_FOUND;
    config_store_locked(fn, static_cast<unsigned>(where), width, val);
  }
  notify_config_written(fn, static_cast<unsigned>(where), width);
  return PCIBIOS_SUCCESSFUL;
}

// Collects what the module holds under the bus lock and acts on it after unlocking, because the
// release calls lock it themselves. With reclaim false it just reports.
void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<pci_driver*> drivers;
  std::vector<pci_function*> enabled, claimed;
  {
    std::lock_guard<std::mutex> g(B().m);
    for (const driver_entry& e : B().drivers)
      if (e.owner == owner) drivers.push_back(e.drv);
    for (pci_function* f : B().functions) {
      if (f->enable_count > 0 && f->enable_owner == owner) enabled.push_back(f);
      if (f->regions_claimed && f->regions_owner == owner) claimed.push_back(f);
    }
  }
  for (pci_driver* d : drivers) {
    out->push_back(std::string("PCI driver ") + (d->name ? d->name : "?"));
    if (!reclaim) continue;
    // The module's code is going away: its functions are unbound without calling it.
    kmutex_guard pg(&B().probe);
    // Runs before the bus lock is taken below, because bound_in_bind_order locks it too.
    for (pci_function* f : bound_in_bind_order(d)) unbind(f);
    std::lock_guard<std::mutex> g(B().m);
    std::erase_if(B().drivers, [d](const driver_entry& e) { return e.drv == d; });
  }
  for (pci_function* f : claimed) {
    out->push_back("PCI regions of " + f->name + " (" + (f->regions_name ? f->regions_name : "") +
                   ")");
    if (reclaim) pci_release_regions(&f->dev);
  }
  for (pci_function* f : enabled) {
    out->push_back("PCI function " + f->name + " left enabled");
    if (reclaim) {
      {
        std::lock_guard<std::mutex> g(B().m);
        // Enables nest, so a module that enabled three times would need three disables. Setting
        // the count to 1 makes the single call below the last one, which clears the command bits
        // and the owner.
        f->enable_count = 1;
      }
      pci_disable_device(&f->dev);
    }
  }
}

}  // namespace

namespace kbus {

std::mutex& bus_lock() { return B().m; }
kcore::read_mostly_mutex& window_lock() { return B().windows; }

void function_put(pci_function* fn) {
  // fetch_sub returns the count before the drop, so 1 means this was the last reference. The
  // caller must not touch fn afterwards.
  if (fn && fn->refs.fetch_sub(1) == 1) delete fn;
}

pci_function* find_bar(u64 phys, u64 size, unsigned* bar, u64* offset) {
  std::lock_guard<std::mutex> g(B().m);
  for (pci_function* f : B().functions) {
    if (f->removed.load()) continue;
    for (unsigned i = 0; i < PCI_NUM_BARS; ++i) {
      const pci_bar_desc& b = f->desc.bars[i];
      if (!b.size || b.io) continue;
      const u64 s = f->bar_addr[i];
      // The whole range must lie in one BAR. Testing size first keeps b.size - size from wrapping,
      // and no sum of phys and size is formed that could overflow. For a 0x4000-byte BAR, 0x1000
      // bytes at offset 0x3000 fit (0x3000 <= 0x3000), but 0x2000 bytes there do not (0x3000 <=
      // 0x2000 fails).
      if (phys >= s && size <= b.size && phys - s <= b.size - size) {
        // The reference keeps the function alive after the bus lock is dropped; the caller gives
        // it back with function_put.
        f->refs.fetch_add(1);
        *bar = i;
        *offset = phys - s;
        return f;
      }
    }
  }
  return nullptr;
}

}  // namespace kbus

// ---- capability building ----------------------------------------------------------------------

u8 pci_cap_add(u8* c, u8 cap_id, unsigned length) {
  // The two header bytes, id and next pointer, are the least a capability can have. Failure
  // answers 0, which cannot be mistaken for an offset because capabilities start at 0x40.
  if (!c || length < 2) return 0;
  // Append after the last capability of the list.
  unsigned last = 0, end = CAP_AREA_START;
  if (get16(c, PCI_STATUS) & PCI_STATUS_CAP_LIST) {
    unsigned pos = c[PCI_CAPABILITY_LIST] & ~3u;
    for (int n = 0; pos >= CAP_AREA_START && pos + 2 <= PCI_CONFIG_SIZE && n < CAP_WALK_MAX; ++n) {
      last = pos;
      pos = c[pos + PCI_CAP_LIST_NEXT] & ~3u;
    }
    if (last) {
      // The end of the last capability is not recorded; leave room for the largest we build.
      end = std::max<unsigned>(end, last + 0x18);
    }
  }
  const unsigned at = align_up(end, 4);
  if (at + length > PCI_CONFIG_SIZE) return 0;
  std::memset(c + at, 0, length);
  c[at + PCI_CAP_LIST_ID] = cap_id;
  c[at + PCI_CAP_LIST_NEXT] = 0;
  if (last)
    c[last + PCI_CAP_LIST_NEXT] = static_cast<u8>(at);
  else
    c[PCI_CAPABILITY_LIST] = static_cast<u8>(at);
  put16(c, PCI_STATUS, get16(c, PCI_STATUS) | PCI_STATUS_CAP_LIST);
  return static_cast<u8>(at);
}

u8 pci_cap_add_pm(u8* c, u16 pmc) {
  const u8 at = pci_cap_add(c, PCI_CAP_ID_PM, PCI_PM_SIZEOF);
  if (at) put16(c, at + PCI_PM_PMC, pmc);
  return at;
}

u8 pci_cap_add_msi(u8* c, bool is64) {
  // The 64-bit form is four bytes longer because it has an upper address word.
  const u8 at = pci_cap_add(c, PCI_CAP_ID_MSI, is64 ? 14 : 10);
  if (at) put16(c, at + PCI_MSI_FLAGS, is64 ? PCI_MSI_FLAGS_64BIT : 0);
  return at;
}

u8 pci_cap_add_msix(u8* c, unsigned table_size, unsigned table_bar, u32 table_offset,
                    unsigned pba_bar, u32 pba_offset) {
  if (table_size < 1 || table_size > 2048) return 0;
  const u8 at = pci_cap_add(c, PCI_CAP_ID_MSIX, PCI_MSIX_SIZEOF);
  if (!at) return 0;
  // The size field holds the count minus one, so 8 vectors are stored as 7. In the two registers
  // below, the low three bits select the BAR and the rest is an 8-byte aligned offset: offset
  // 0x2000 in BAR 2 is stored as 0x2002.
  put16(c, at + PCI_MSIX_FLAGS, static_cast<u16>((table_size - 1) & PCI_MSIX_FLAGS_QSIZE));
  put32(c, at + PCI_MSIX_TABLE, (table_offset & ~7u) | (table_bar & 7));
  put32(c, at + PCI_MSIX_PBA, (pba_offset & ~7u) | (pba_bar & 7));
  return at;
}

u8 pci_cap_add_pcie(u8* c, u16 flags, u32 devcap, u32 linkcap, u16 linkstatus) {
  const u8 at = pci_cap_add(c, PCI_CAP_ID_EXP, PCI_EXP_SIZEOF);
  if (!at) return 0;
  put16(c, at + PCI_EXP_FLAGS, flags);
  put32(c, at + PCI_EXP_DEVCAP, devcap);
  put32(c, at + PCI_EXP_LNKCAP, linkcap);
  put16(c, at + PCI_EXP_LNKSTA, linkstatus);
  return at;
}

// ---- device side ------------------------------------------------------------------------------

pci_function* pci_bus_add_function(const pci_function_desc* d) {
  if (!d) return nullptr;
  auto* fn = new pci_function;
  fn->desc = *d;
  fn->name = function_name(*d);
  std::memcpy(fn->config, d->config, PCI_CONFIG_SIZE);
  u8* c = fn->config;
  if (d->msix_vectors && !find_cap(c, PCI_CAP_ID_MSIX))
    pci_cap_add_msix(c, d->msix_vectors, 0, 0, 0, 0x800);
  if (d->msi && !find_cap(c, PCI_CAP_ID_MSI)) pci_cap_add_msi(c, true);
  // When the description gives no vector count but its image has an MSI-X capability, the count is
  // taken from there: a size field of 7 yields 8.
  if (const unsigned x = find_cap(c, PCI_CAP_ID_MSIX); x && !fn->desc.msix_vectors)
    fn->desc.msix_vectors = (get16(c, x + PCI_MSIX_FLAGS) & PCI_MSIX_FLAGS_QSIZE) + 1u;
  // These fields overwrite whatever the supplied image had, so config space agrees with the
  // description. The command starts at 0, which leaves decoding and bus mastering off until a
  // driver enables them.
  put16(c, PCI_VENDOR_ID, d->vendor);
  put16(c, PCI_DEVICE_ID, d->device);
  put16(c, PCI_COMMAND, 0);
  c[PCI_REVISION_ID] = d->revision;
  c[PCI_CLASS_PROG] = static_cast<u8>(d->class_code);
  put16(c, PCI_CLASS_DEVICE, static_cast<u16>(d->class_code >> 8));
  c[PCI_HEADER_TYPE] = 0;
  put16(c, PCI_SUBSYSTEM_VENDOR_ID, d->subvendor);
  put16(c, PCI_SUBSYSTEM_ID, d->subdevice);

  pci_dev& dev = fn->dev;
  dev.vendor = d->vendor;
  dev.device = d->device;
  dev.subsystem_vendor = d->subvendor;
  dev.subsystem_device = d->subdevice;
  dev.class_ = d->class_code & 0xFFFFFF;
  dev.revision = d->revision;
  dev.domain = d->domain;
  dev.bus_number = d->bus;
  dev.devfn = d->devfn;
  dev.fn = fn;
  dev.dma_mask = DMA_BIT_MASK(32);
  dev.coherent_dma_mask = DMA_BIT_MASK(32);

  {
    // The slot check, BAR placement and insertion share one lock hold, so two functions added at
    // once cannot get the same slot. Until the insertion nobody else has the pointer, which is why
    // the error paths can delete it directly.
    std::lock_guard<std::mutex> g(B().m);
    for (pci_function* f : B().functions)
      if (slot_key(f->desc) == slot_key(*d)) {
        printk(KERN_ERR "pci %s: slot already taken\n", fn->name.c_str());
        delete fn;
        return nullptr;
      }
    for (unsigned i = 0; i < PCI_NUM_BARS; ++i) {
      const pci_bar_desc& b = d->bars[i];
      if (!b.size) continue;
      // A 64-bit BAR also uses the next register for its upper half, so it cannot be the last one
      // and the next must be unused. Sizes below 16 are refused because the low four bits of a
      // memory BAR register carry flags, not address.
      const bool bad = !is_pow2(b.size) || b.size < 16 ||
                       (b.is64 && (i + 1 >= PCI_NUM_BARS || d->bars[i + 1].size)) ||
                       (!b.io && !b.ops);
      const u64 at = bad ? 0 : place_bar(b.size, b.io);
      if (!at) {
        printk(KERN_ERR "pci %s: BAR %u of 0x%llx bytes cannot be placed\n", fn->name.c_str(), i,
               static_cast<unsigned long long>(b.size));
        delete fn;
        return nullptr;
      }
      fn->bar_addr[i] = at;
      // The flags fit into address bits that alignment leaves at zero: a 64-bit prefetchable BAR
      // at 0xD0000000 reads as 0xD000000C, an I/O BAR at 0x2000 as 0x2001.
      u32 low = static_cast<u32>(at);
      if (b.io) low |= PCI_BASE_ADDRESS_SPACE_IO;
      if (b.is64) low |= PCI_BASE_ADDRESS_MEM_TYPE_64;
      if (b.prefetchable) low |= PCI_BASE_ADDRESS_MEM_PREFETCH;
      put32(c, PCI_BASE_ADDRESS_0 + 4 * i, low);
      if (b.is64) put32(c, PCI_BASE_ADDRESS_0 + 4 * (i + 1), static_cast<u32>(at >> 32));
      resource& r = dev.resource[i];
      r.start = at;
      // The end is inclusive: 0x4000 bytes at 0xD0000000 end at 0xD0003FFF.
      r.end = at + b.size - 1;
      r.flags = b.io ? IORESOURCE_IO : IORESOURCE_MEM;
      if (b.is64) r.flags |= IORESOURCE_MEM_64;
      if (b.prefetchable) r.flags |= IORESOURCE_PREFETCH;
    }
    if (d->intx) {
      // A line of 0 or less asks for a default from 16 to 23: slot 3, function 1 gives 16 + 4 =
      // 20. Several functions can end up on the same line.
      fn->intx_line = d->intx_line > 0
                          ? static_cast<unsigned>(d->intx_line)
                          : FIRST_INTX_LINE + (PCI_SLOT(d->devfn) + PCI_FUNC(d->devfn)) % 8;
      dev.irq = fn->intx_line;
      c[PCI_INTERRUPT_PIN] = 1;
      c[PCI_INTERRUPT_LINE] = static_cast<u8>(fn->intx_line);
    }
    build_write_mask(c, fn->wmask);
    fn->on_bus = true;
    // Inserting before the first larger key keeps the list sorted, which pci_get_subsys relies on
    // to continue after a function that has left.
    auto pos = std::find_if(B().functions.begin(), B().functions.end(),
                            [&](pci_function* f) { return slot_key(f->desc) > slot_key(*d); });
    B().functions.insert(pos, fn);
    // Interrupt lines exist before any driver can ask for them.
    kbus::irq_function_added(fn);
  }
  // Stored before probing, since a probe that enables the device already calls into the model.
  if (d->self) *d->self = fn;
  printk(KERN_INFO "pci %s: [%04x:%04x] subsystem [%04x:%04x] added\n", fn->name.c_str(), d->vendor,
         d->device, d->subvendor, d->subdevice);
  kmutex_guard pg(&B().probe);
  try_probe(fn, nullptr);
  return fn;
}

void pci_bus_remove_function(pci_function* fn) {
  if (!fn) return;
  {
    kmutex_guard pg(&B().probe);
    // The driver goes first, while the function is still on the bus and not marked removed, so its
    // remove callback can still use config space.
    remove_driver_from(fn);
    std::lock_guard<std::mutex> g(B().m);
    std::erase(B().functions, fn);
    fn->on_bus = false;
  }
  {
    // Waits for every model call in progress on a register window; none starts afterwards.
    std::unique_lock<kcore::read_mostly_mutex> wl(B().windows);
    fn->removed.store(true);
  }
  kbus::irq_function_removed(fn);
  {
    std::lock_guard<std::mutex> g(B().m);
    if (fn->regions_claimed) {
      printk(KERN_WARNING "pci %s: removed with its regions still claimed by %s\n",
             fn->name.c_str(), fn->regions_name ? fn->regions_name : "?");
    }
  }
  printk(KERN_INFO "pci %s: removed\n", fn->name.c_str());
  // Drops the bus's reference. The object lives on while someone else, such as a pci_get_device
  // caller, still holds one.
  kbus::function_put(fn);
}

pci_dev* pci_function_dev(pci_function* fn) { return fn ? &fn->dev : nullptr; }

u64 pci_function_bar_address(pci_function* fn, unsigned bar) {
  return fn && bar < PCI_NUM_BARS && fn->desc.bars[bar].size ? fn->bar_addr[bar] : 0;
}

u16 pci_function_command(pci_function* fn) { return fn ? fn->command.load() : 0; }

void pci_function_set_faults(pci_function* fn, const pci_faults& f) {
  if (!fn) return;
  std::lock_guard<std::mutex> g(B().m);
  fn->faults = f;
}

// ---- drivers ----------------------------------------------------------------------------------

const pci_device_id* pci_match_id(const pci_device_id* ids, const pci_dev* dev) {
  if (!ids || !dev) return nullptr;
  for (const pci_device_id* id = ids; !is_terminator(*id); ++id)
    if (id_matches(*id, *dev)) return id;
  return nullptr;
}

int pci_register_driver(pci_driver* drv) {
  if (!drv || !drv->name || !drv->probe) return -EINVAL;
  kmutex_guard pg(&B().probe);
  std::vector<pci_function*> fns;
  {
    std::lock_guard<std::mutex> g(B().m);
    for (const driver_entry& e : B().drivers)
      if (e.drv == drv) return -EBUSY;
    B().drivers.push_back({drv, kcore::owner_of_code(reinterpret_cast<const void*>(drv->probe))});
    // The driver is listed and the functions are copied under one lock hold. A function inserted
    // later therefore finds this driver in its own try_probe, so neither side misses the other.
    // The references keep the copied functions alive while the bus lock is released for probing.
    fns = B().functions;
    for (pci_function* f : fns) f->refs.fetch_add(1);
  }
  for (pci_function* f : fns) {
    try_probe(f, drv);
    kbus::function_put(f);
  }
  return 0;
}

void pci_unregister_driver(pci_driver* drv) {
  if (!drv) return;
  kmutex_guard pg(&B().probe);
  auto bound = bound_in_bind_order(drv);
  // Unbinds the most recently bound function first. The driver stays listed until its remove
  // callbacks are done, and the held probe mutex prevents new bindings meanwhile.
  for (auto it = bound.rbegin(); it != bound.rend(); ++it) remove_driver_from(*it);
  std::lock_guard<std::mutex> g(B().m);
  std::erase_if(B().drivers, [drv](const driver_entry& e) { return e.drv == drv; });
}

void pci_bus_shutdown() {
  kmutex_guard pg(&B().probe);
  auto bound = bound_in_bind_order(nullptr);
  for (auto it = bound.rbegin(); it != bound.rend(); ++it)
    if ((*it)->dev.driver->shutdown) (*it)->dev.driver->shutdown(&(*it)->dev);
}

int pci_bus_suspend(pm_message_t state) {
  kmutex_guard pg(&B().probe);
  auto bound = bound_in_bind_order(nullptr);
  std::vector<pci_function*> done;
  for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
    pci_driver* drv = (*it)->dev.driver;
    if (!drv->suspend) continue;
    const int r = drv->suspend(&(*it)->dev, state);
    if (r != 0) {
      printk(KERN_WARNING "pci %s: suspend answered %d\n", (*it)->name.c_str(), r);
      // Undoes the suspends in reverse: with A, B, C bound in that order, C and B suspend, A
      // fails, then B and C are resumed. The driver that failed is not resumed, nor are those
      // without a suspend callback.
      for (auto d = done.rbegin(); d != done.rend(); ++d)
        if ((*d)->dev.driver->resume) (*d)->dev.driver->resume(&(*d)->dev);
      return r;
    }
    done.push_back(*it);
  }
  return 0;
}

void pci_bus_resume() {
  kmutex_guard pg(&B().probe);
  for (pci_function* f : bound_in_bind_order(nullptr))
    if (f->dev.driver->resume) f->dev.driver->resume(&f->dev);
}

// ---- function control -------------------------------------------------------------------------

int pci_enable_device(pci_dev* dev) {
  if (!alive(dev)) return -ENODEV;
  pci_function* fn = dev->fn;
  u16 bits = 0;
  {
    std::lock_guard<std::mutex> g(B().m);
    if (fn->faults.refuse_enable) return -EIO;
    // The first enable decides the owner, and nested ones just raise the count. The return address
    // has to be read in this function, since a helper would see its own caller here instead of the
    // driver.
    if (fn->enable_count++ == 0)
      fn->enable_owner = kcore::owner_of_code(__builtin_return_address(0));
    for (unsigned i = 0; i < PCI_NUM_BARS; ++i)
      if (fn->desc.bars[i].size) bits |= fn->desc.bars[i].io ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
  }
  dev->is_enabled = true;
  command_update(fn, bits, 0);
  return 0;
}

void pci_disable_device(pci_dev* dev) {
  // Does not ask whether the function is still on the bus, so a driver holding a reference can
  // balance its enable after removal.
  if (!dev || !dev->fn) return;
  pci_function* fn = dev->fn;
  {
    std::lock_guard<std::mutex> g(B().m);
    if (fn->enable_count == 0) {
      printk(KERN_WARNING "pci %s: disabling a device that is not enabled\n", fn->name.c_str());
      return;
    }
    if (--fn->enable_count > 0) return;
    fn->enable_owner = nullptr;
  }
  dev->is_enabled = false;
  dev->is_busmaster = false;
  command_update(fn, 0, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
}

void pci_set_master(pci_dev* dev) {
  if (!alive(dev)) return;
  dev->is_busmaster = true;
  command_update(dev->fn, PCI_COMMAND_MASTER, 0);
}

void pci_clear_master(pci_dev* dev) {
  if (!alive(dev)) return;
  dev->is_busmaster = false;
  command_update(dev->fn, 0, PCI_COMMAND_MASTER);
}

int pci_request_regions(pci_dev* dev, const char* owner_name) {
  if (!alive(dev)) return -ENODEV;
  pci_function* fn = dev->fn;
  kmodule* owner = kcore::owner_of_code(__builtin_return_address(0));
  std::lock_guard<std::mutex> g(B().m);
  if (fn->regions_claimed) return -EBUSY;
  unsigned done = 0;
  // All or nothing: if the claim for BAR 2 fails, done stays at 2 and BARs 0 and 1 are given back.
  // I/O BARs are not claimed as memory, though they are marked busy below.
  for (; done < PCI_NUM_BARS; ++done) {
    resource& r = dev->resource[done];
    if (!(r.flags & IORESOURCE_MEM) || !pci_resource_len(dev, done)) continue;
    if (!kbus::iomem_claim(r.start, pci_resource_len(dev, done), owner_name, nullptr)) break;
  }
  if (done < PCI_NUM_BARS) {
    for (unsigned i = 0; i < done; ++i)
      if ((dev->resource[i].flags & IORESOURCE_MEM) && pci_resource_len(dev, i))
        kbus::iomem_release(dev->resource[i].start, pci_resource_len(dev, i));
    return -EBUSY;
  }
  for (unsigned i = 0; i < PCI_NUM_BARS; ++i)
    if (pci_resource_len(dev, i)) {
      dev->resource[i].flags |= IORESOURCE_BUSY;
      dev->resource[i].name = owner_name;
    }
  fn->regions_claimed = true;
  fn->regions_owner = owner;
  // Keeps the pointer, not a copy of the text, so the string must live until the regions are
  // released.
  fn->regions_name = owner_name;
  return 0;
}

void pci_release_regions(pci_dev* dev) {
  if (!dev || !dev->fn) return;
  pci_function* fn = dev->fn;
  std::lock_guard<std::mutex> g(B().m);
  // Releasing twice, or without a claim, does nothing. leak_check uses this same path to take
  // regions back.
  if (!fn->regions_claimed) return;
  for (unsigned i = 0; i < PCI_NUM_BARS; ++i) {
    if (!pci_resource_len(dev, i)) continue;
    if (dev->resource[i].flags & IORESOURCE_MEM)
      kbus::iomem_release(dev->resource[i].start, pci_resource_len(dev, i));
    dev->resource[i].flags &= ~IORESOURCE_BUSY;
    dev->resource[i].name = nullptr;
  }
  fn->regions_claimed = false;
  fn->regions_owner = nullptr;
  fn->regions_name = nullptr;
}

// ---- config space -----------------------------------------------------------------------------

int pci_read_config_byte(pci_dev* dev, int where, u8* val) {
  u32 v = 0;
  // The all-ones value of a failed read is passed on to the caller along with the error code.
  const int r = config_read(dev, where, 1, &v);
  *val = static_cast<u8>(v);
  return r;
}
int pci_read_config_word(pci_dev* dev, int where, u16* val) {
  u32 v = 0;
  const int r = config_read(dev, where, 2, &v);
  *val = static_cast<u16>(v);
  return r;
}
int pci_read_config_dword(pci_dev* dev, int where, u32* val) {
  return config_read(dev, where, 4, val);
}
int pci_write_config_byte(pci_dev* dev, int where, u8 val) {
  return config_write(dev, where, 1, val);
}
int pci_write_config_word(pci_dev* dev, int where, u16 val) {
  return config_write(dev, where, 2, val);
}
int pci_write_config_dword(pci_dev* dev, int where, u32 val) {
  return config_write(dev, where, 4, val);
}

int pci_find_capability(pci_dev* dev, int cap_id) {
  if (!alive(dev) || cap_id < 0 || cap_id > 0xFF) return 0;
  std::lock_guard<std::mutex> g(B().m);
  return static_cast<int>(find_cap(dev->fn->config, static_cast<u8>(cap_id)));
}

// ---- DMA masks --------------------------------------------------------------------------------

namespace {

int check_mask(pci_dev* dev, u64 mask) {
  if (!alive(dev)) return -ENODEV;
  std::lock_guard<std::mutex> g(B().m);
  const pci_faults& f = dev->fn->faults;
  if (mask < DMA_BIT_MASK(32)) return -EIO;  // host memory is not reachable below 4 GiB
  // This fault refuses every mask, wide ones included, while the next one refuses just masks above
  // 32 bits, so a driver can fall back from 64 to 32.
  if (f.refuse_dma32) return -EIO;
  if (mask > DMA_BIT_MASK(32) && f.refuse_dma64) return -EIO;
  return 0;
}

}  // namespace

int pci_set_dma_mask(pci_dev* dev, u64 mask) {
  const int r = check_mask(dev, mask);
  // A refused mask leaves the earlier one in force, initially 32 bits.
  if (r == 0) dev->dma_mask = mask;
  return r;
}

int pci_set_consistent_dma_mask(pci_dev* dev, u64 mask) {
  const int r = check_mask(dev, mask);
  if (r == 0) dev->coherent_dma_mask = mask;
  return r;
}

// ---- lookups ----------------------------------------------------------------------------------

pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev* from) {
  pci_dev* found = nullptr;
  {
    std::lock_guard<std::mutex> g(B().m);
    auto& fns = B().functions;
    auto it = fns.begin();
    if (from && from->fn) {
      it = std::find(fns.begin(), fns.end(), from->fn);
      if (it != fns.end())
        ++it;
      else {
        // `from` left the bus: continue after its slot.
        it = std::find_if(fns.begin(), fns.end(), [&](pci_function* f) {
          return slot_key(f->desc) > slot_key(from->fn->desc);
        });
      }
    }
    const pci_device_id id{vendor, device, ss_vendor, ss_device, 0, 0, 0};
    for (; it != fns.end(); ++it)
      if (!(*it)->removed.load() && id_matches(id, (*it)->dev)) {
        (*it)->refs.fetch_add(1);
        found = &(*it)->dev;
        break;
      }
  }
  // Consumes the caller's reference, so a loop that runs until null leaks nothing. It comes after
  // the search because it may delete the function whose slot key the search uses.
  pci_dev_put(from);
  return found;
}

pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from) {
  return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

pci_dev* pci_dev_get(pci_dev* dev) {
  if (dev && dev->fn) dev->fn->refs.fetch_add(1);
  return dev;
}

void pci_dev_put(pci_dev* dev) {
  if (dev && dev->fn) kbus::function_put(dev->fn);
}

namespace {
[[maybe_unused]] const bool registered = [] {
  // Runs during static initialization. The name is neither "threads" nor "heap", so
  // check_leftovers runs this check after threads are stopped and before heap blocks are freed.
  kernel_register_leak_checker("pci", leak_check);
  return true;
}();
}  // namespace
