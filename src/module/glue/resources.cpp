// Driver callback interface and host memory resources.
#include "glue/resources.h"

#include <cstring>

#include "interface/firmware_entry.h"
#include "interface/byteorder.h"
#include "kernel/hostmem.h"
#include "kernel/io.h"
#include "kernel/log.h"
#include "kernel/mem.h"

namespace {

using zbytes::le16;
using zbytes::le32;
using zbytes::le64;

// Builds one record of the controller's registers, reserved memory regions and secondary adapters,
// and hands copies of it to the firmware. The first drvr_get_raid_resource_info call runs
// build_record, which looks up memory ranges in the SMBIOS tables, checks and maps them, and
// publishes the result in drvr_raid_resource_inf. The scatter/gather helpers then use region 0 of
// that record to recognise addresses that need no mapping. zorva_release_resources unmaps what the
// record refers to and lets the next request build it anew.
constexpr u64 SMBIOS_SEARCH_START = 0xF0000;
constexpr u64 SMBIOS_SEARCH_END = 0x100000;
constexpr u32 SMBIOS_EP_MIN = 0x1F;
constexpr u32 SMBIOS_EP_LENGTH = 5;
constexpr u32 SMBIOS_EP_DMI = 16;
constexpr u32 SMBIOS_EP_TABLE_LEN = 0x16;
constexpr u32 SMBIOS_EP_TABLE_ADDR = 0x18;
constexpr u32 SMBIOS_219_CACHE_BYTE = 16;
constexpr u8 SMBIOS_219_CACHE_BIT = 0x08;
constexpr u32 PAGE_4K = 4096;
constexpr u32 MGMT_LEN_MAX = 32767;
constexpr u32 SENSOR_LEN_MAX = 255;
constexpr u64 BELOW_4G = 0x100000000ull;
constexpr u8 READ_CACHE_FILL = 0x41;

// True until build_record has finished, and again after zorva_release_resources.
bool first_call = true;
raid_resource_info built;
// Runs parallel to the record's regions: entry i holds the mapping of region i, or null when that
// region was not mapped.
void* region_maps[RAID_RESOURCE_MAX_REGIONS];
void* backed_map = nullptr;  // the board's backed cache memory, when it has one

// Logs and returns, so the caller carries on after a failed check.
void debug_assert(const char* what, const char* func, int line) {
  printk("DEBUG ASSERT: %s file=%s function=%s line=%d\n", what, __FILE__, func, line);
}

// A physical range counts only when memory reserved for the controller holds all of it.
bool in_reserved_region(u64 phys, u64 size) {
  if (phys == 0 || size == 0) return false;
  // The offset into the region is checked first, so the size test compares with what is left and
  // no sum can overflow. In a region at 0x1000 of size 0x3000, a range at 0x2000 has 0x2000 bytes
  // left: size 0x2000 passes and 0x2001 does not.
  for (const hostmem_region_info& r : hostmem_regions())
    if (r.kind == hostmem_kind::reserved && phys >= r.phys && phys - r.phys <= r.size &&
        size <= r.size - (phys - r.phys))
      return true;
  return false;
}

// On a full table or a failed mapping it returns false and leaves the record unchanged. The
// region's index is the count before the call, so call order decides which region gets which
// index.
bool add_region(raid_resource_info& rec, u64 phys, u32 size, u32 type) {
  const u32 i = rec.region_count;
  if (i >= RAID_RESOURCE_MAX_REGIONS) return false;
  void* v = ioremap(phys, size);
  if (!v) return false;
  region_maps[i] = v;
  rec.regions[i] = {reinterpret_cast<u64>(v), size, phys, type};
  rec.region_count = static_cast<u8>(i + 1);
  return true;
}

// An element wholly inside the transfer buffer needs no mapping: the controller reaches it there.
bool in_xfer_buffer(const sg_descriptor& e) {
  const raid_resource_region& r0 = drvr_raid_resource_inf.regions[0];
  // Without a mapped transfer buffer no element qualifies, and each one goes through DMA mapping.
  if (drvr_raid_resource_inf.region_count == 0 || r0.virt == 0) return false;
  const u64 a = e.address;
  return a >= r0.virt && a - r0.virt < r0.size && e.length <= r0.size - (a - r0.virt);
}

void build_record() {
  u32 cache_size = 0;
  // The size variables start at 0 because a failed lookup leaves them untouched.
  u64 cache_loc = zorva_smbios_get_raid_resources("$RAC", &cache_size);
  u32 xfer_size = 0;
  u64 xfer_loc = zorva_smbios_get_raid_resources("$XFB", &xfer_size);
  const bool cache_found = cache_loc != 0 && phys_addr_valid(cache_loc);
  // Clearing the size makes the region test further down treat the cache as absent.
  if (!cache_found) cache_size = 0;
  if (xfer_loc == 0) {
    printk("xfer buffer is not available!!!\n");
    xfer_size = 0;
  }
  raid_resource_info& rec = built;
  rec = {};
  if (zorva_get_iommu_enabled()) {
    printk("%s: Turning on delayed s/g mapping\n", __func__);
    rec.flags |= RAID_RESOURCE_FLAG_DELAYED_SG;
  }
  raid_resource_adapter& a = rec.primary_adapter[0];
  a.register_base = reinterpret_cast<u64>(get_disk_vaddr());
  a.register_phys = get_disk_paddr();
  a.bar_count = 1;
  a.board_id = get_disk_board_id();
  // rec was cleared above, so the copy stays zero if there is no disk controller yet.
  zorva_fill_out_pci_config_space(get_disk_h_ptr(), a.pci_config);
  rec.hal.virt = a.register_base;
  rec.hal.phys = a.register_phys;
  rec.hal.board_id = a.board_id;
  std::memcpy(rec.hal.pci_config, a.pci_config, sizeof a.pci_config);
  rec.controller_count = 1;
  // Region 0 is the transfer buffer. It is used only where reserved memory describes it; a
  // missing one stays without addresses (start-up then reports no shared memory).
  if (xfer_loc != 0 && xfer_size < XFER_BUFFER_MIN) {
    // A listed buffer that is too small is replaced by the default address and minimum size, which
    // must still pass the reserved-memory test below. A buffer that was not listed at all gets no
    // default.
    xfer_loc = XFER_BUFFER_DEFAULT_PHYS;
    xfer_size = XFER_BUFFER_MIN;
  }
  bool xfer_mapped = false;
  if (xfer_loc != 0 && in_reserved_region(xfer_loc, xfer_size)) {
    xfer_mapped = add_region(rec, xfer_loc, xfer_size, RAID_REGION_TYPE_HOST);
  }
  if (!xfer_mapped) {
    if (xfer_loc != 0)
      printk("%s: Invalid address for xfer buffer %llx\n", __func__,
             static_cast<unsigned long long>(xfer_loc));
    rec.regions[0] = {};
    // The empty entry still takes index 0, so the cache region lands at index 1 whether or not the
    // transfer buffer was mapped.
    rec.region_count = 1;
  }
  if (cache_size != 0 && in_reserved_region(cache_loc, cache_size)) {
    add_region(rec, cache_loc, cache_size, RAID_REGION_TYPE_HOST);
  } else {
    rec.flags |= RAID_RESOURCE_FLAG_NO_CACHE_REGION;
  }
  if (xfer_mapped) {
    // The buffer's own header can name two more regions. It can be read just when region 0 is
    // mapped, and it counts only if the signature matches.
    const auto* hdr = reinterpret_cast<const u8*>(rec.regions[0].virt);
    if (le32(hdr) == OROM_SIGNATURE) {
      const u64 mgmt = le64(hdr + OROM_MGMT_ADDR);
      const u32 mgmt_len = le32(hdr + OROM_MGMT_LEN);
      // A length of 0 or above 32767, or an address of 0 or at 4 GiB and beyond, leaves the region
      // out. The sensor region follows the same pattern with a limit of 255.
      if (mgmt_len >= 1 && mgmt_len <= MGMT_LEN_MAX && mgmt != 0 && mgmt < BELOW_4G)
        add_region(rec, mgmt, mgmt_len, RAID_REGION_TYPE_MGMT);
      const u64 sensor = le64(hdr + OROM_SENSOR_ADDR);
      const u32 sensor_len = le32(hdr + OROM_SENSOR_LEN);
      if (sensor_len >= 1 && sensor_len <= SENSOR_LEN_MAX && sensor != 0 && sensor < BELOW_4G)
        add_region(rec, sensor, sensor_len, RAID_REGION_TYPE_SENSOR);
    }
  }
  // A board with backed cache memory lists it in the platform's resources; it is the cache
  // region the controller's hand-off sizes, used only where reserved memory holds all of it.
  u32 backed_size = 0;
  const u64 backed_loc = zorva_smbios_get_raid_resources("$BWC", &backed_size);
  if (backed_size != 0 && in_reserved_region(backed_loc, backed_size)) {
    // This mapping is kept in backed_map, not region_maps, because it goes in cache_adapter and
    // takes no region index.
    if (void* v = ioremap(backed_loc, backed_size)) {
      backed_map = v;
      rec.cache_adapter.mem_size = backed_size;
      rec.cache_adapter.phys = backed_loc;
      rec.cache_adapter.meta_size = backed_size;
      rec.cache_adapter.virt = reinterpret_cast<u64>(v);
      rec.flags |= RAID_RESOURCE_FLAG_WRITE_CACHE;
    }
  }
  found_cache_adapter = 0;
  // Must run before the count is read, as it fills the list that get_num_secondary_adapters and
  // get_secondary_adapter_ssid report from.
  initialize_storage_adapters();
  rec.secondary_adapter_count = get_num_secondary_adapters();
  // The reported count can be larger than the id array, so the loop stops at whichever limit comes
  // first.
  for (u32 i = 0; i < RAID_RESOURCE_SECONDARY_MAX && i < rec.secondary_adapter_count; ++i) {
    rec.secondary_adapter_ids[i] = get_secondary_adapter_ssid(i);
    printk("%s: Adapter[%d]: SSID=0x%x.\n", __func__, i, get_secondary_adapter_ssid(i));
  }
  // Published in one copy at the end, so in_xfer_buffer does not look at a half-built record.
  drvr_raid_resource_inf = rec;
  first_call = false;
}

}  // namespace

// Clears the whole table first, so callbacks not set here stay null.
void initialize_pal() {
  g_DrvrCallbackInterface = {};
  g_DrvrCallbackInterface.pal_init = pal_init;
  g_DrvrCallbackInterface.get_raid_resource_info = pal_get_raid_resource_info;
  g_DrvrCallbackInterface.get_cache_info = pal_get_cache_info;
}

void pal_init(void* parent_root, u32) {
  for (u32 i = 0; i < adapters.count; ++i) {
    void* child = firmware_entry.VmDriver_AddDevice(parent_root);
    zorva_ctlr_info* h = adapters.adapter[i];
    if (!h) continue;
    // The child root is stored before VmDriver_InitDevice, so it is already available as the
    // interrupt argument if the firmware registers its routine during that call.
    set_virtual_pal_root(h, child);
    firmware_entry.VmDriver_InitDevice(child, h, get_controller_board_id(h));
  }
}

// Logs the call and delivers nothing; the record itself is handed out by
// drvr_get_raid_resource_info.
void pal_get_raid_resource_info() { printk("<4>%s called\n", __func__); }
void pal_get_cache_info() { printk("<4>%s called\n", __func__); }

void drvr_get_raid_resource_info(raid_resource_info* out) {
  // The build comes before the null check, so a call with a null pointer still prepares the
  // record.
  if (first_call) build_record();
  if (!out) return;
  *out = drvr_raid_resource_inf;
  // Read afresh on each call, so the copy follows the current vector count while the shared record
  // is left alone. Counts of 0 and 1 are both reported as 0, and 8 stays 8.
  const u32 v = get_disk_num_msix_vectors();
  out->primary_adapter[0].msix_vectors = static_cast<u8>(v < 2 ? 0 : v);
}

// Walks the structures from the start of the table and returns 1 once the buffer has been filled.
// The buffer must hold length bytes. signature matters just for SMBIOS_TYPE_RESOURCES, where null
// means not found.
u8 smbios_find_in_table(const u8* t, u32 table_len, u8 type, const char* signature, u8* buffer,
                        u32 length) {
  u32 pos = 0;
  while (pos + 4 <= table_len) {
    const u32 flen = t[pos + 1];
    // A length below the 4-byte header or beyond the end of the table marks the data as damaged,
    // so the walk stops. The loop condition keeps the subtraction from wrapping.
    if (flen < 4 || flen > table_len - pos) return 0;
    if (t[pos] == type) {
      if (type == SMBIOS_TYPE_PLATFORM) {
        // Clearing first means that bytes the table cannot supply read as zero.
        std::memset(buffer, 0, length);
        std::memcpy(buffer, t + pos, std::min(length, table_len - pos));
        return 1;
      }
      if (type != SMBIOS_TYPE_RESOURCES || !signature) return 0;
      const u32 sig_len = static_cast<u32>(std::strlen(signature));
      const u32 entries = (flen >> 4) - 1;
      for (u32 k = 0; k < entries; ++k) {
        const u32 off = SMBIOS_229_HEAD + k * SMBIOS_229_ENTRY;
        // Stops at the first entry that would pass the structure's end. This also ends the loop
        // for a length below 16, where the unsigned count above wraps to a very large number.
        if (off + SMBIOS_229_ENTRY > flen) break;
        // Compares at most four bytes, so signatures that differ later are treated as equal.
        if (std::memcmp(t + pos + off, signature, std::min<u32>(sig_len, 4)) == 0) {
          std::memcpy(buffer, t + pos + off, std::min(length, SMBIOS_229_ENTRY));
          return 1;
        }
      }
      // The search ends with the first structure of this type, even if another one follows.
      return 0;
    }
    // The string set ends with two zero bytes; a table cut short ends the walk.
    u32 s = pos + flen;
    while (s + 1 < table_len && !(t[s] == 0 && t[s + 1] == 0)) ++s;
    if (s + 1 >= table_len) return 0;
    // Steps over the two zero bytes to the next structure. A 20-byte structure at 0 without
    // strings has its zeros at 20 and 21, so the next one starts at 22.
    pos = s + 2;
  }
  return 0;
}

u8 get_SMBIOS_record(u8 type, const char* signature, u8* buffer, u32 length) {
  u64 table_addr = 0;
  u32 table_len = 0;
  bool found = false;
  for (u64 page = SMBIOS_SEARCH_START; page < SMBIOS_SEARCH_END && !found; page += PAGE_4K) {
    // Pages already claimed are skipped rather than mapped, and so are pages that fail to map.
    if (phys_page_claimed(page)) continue;
    auto* m = static_cast<const u8*>(ioremap(page, PAGE_4K));
    if (!m) continue;
    // The entry point starts on a 16-byte boundary. The last offset tried is 4064, since 4064 + 31
    // = 4095 still fits in the page.
    for (u32 off = 0; off + SMBIOS_EP_MIN <= PAGE_4K && !found; off += 16) {
      const u8* ep = m + off;
      if (std::memcmp(ep, "_SM_", 4) != 0 || std::memcmp(ep + SMBIOS_EP_DMI, "_DMI_", 5) != 0)
        continue;
      const u32 ep_len = ep[SMBIOS_EP_LENGTH];
      if (ep_len < SMBIOS_EP_MIN || off + ep_len > PAGE_4K) continue;
      // All bytes of the entry point must add up to 0 modulo 256. A chance match of the two
      // anchors is normally rejected here, and the search goes on.
      u8 sum = 0;
      for (u32 i = 0; i < ep_len; ++i) sum = static_cast<u8>(sum + ep[i]);
      if (sum != 0) continue;
      table_len = le16(ep + SMBIOS_EP_TABLE_LEN);
      table_addr = le32(ep + SMBIOS_EP_TABLE_ADDR);
      // Ends both loops through their conditions instead of returning, so the page is still
      // unmapped below. The table's address and length have been copied out by then.
      found = true;
    }
    iounmap(const_cast<u8*>(m));
  }
  if (!found) {
    printk("zorva: Could not ioremap memeory region for ROM\n");
    return 0;
  }
  // A zero-length table is not mapped and takes the same failure path as a mapping error.
  auto* t = static_cast<const u8*>(table_len ? ioremap(table_addr, table_len) : nullptr);
  if (!t) {
    printk("zorva: Could not get start of smbios\n");
    return 0;
  }
  const u8 r = smbios_find_in_table(t, table_len, type, signature, buffer, length);
  iounmap(const_cast<u8*>(t));
  return r;
}

// Returns the physical address of the named range, or 0 if it is not listed. An entry holds a
// 4-byte signature, an 8-byte address and a 4-byte size.
u64 zorva_smbios_get_raid_resources(const char* signature, u32* size) {
  u8 e[SMBIOS_229_ENTRY] = {};
  if (!get_SMBIOS_record(SMBIOS_TYPE_RESOURCES, signature, e, sizeof e)) return 0;
  u32 s = le32(e + 12);
  // Sizes flagged as KiB are converted to bytes by the shift: 64 KiB becomes 65536.
  if (s & SMBIOS_SIZE_IN_KIB) s = s << 10;
  if (size) *size = s;
  return le64(e + 4);
}

// Answers 0 both when the platform structure is missing and when its bit is clear, so callers
// cannot tell the two apart.
u8 zorva_smbios_check_cache_module_support() {
  u8 rec[SMBIOS_219_COPY] = {};
  if (!get_SMBIOS_record(SMBIOS_TYPE_PLATFORM, nullptr, rec, sizeof rec)) return 0;
  return (rec[SMBIOS_219_CACHE_BYTE] & SMBIOS_219_CACHE_BIT) ? 1 : 0;
}

// Maps and fills whole pages, dropping any remainder: a size of 10000 gives 2 pages, or 8192
// bytes. The mapping is not recorded here, so zorva_release_resources does not undo it and the
// caller has to.
void* zorva_map_read_cache(u64 phys, u32 size) {
  if (size / PAGE_4K == 0) {
    printk("%s: Could not get page memory\n", __func__);
    return nullptr;
  }
  void* v = ioremap(phys, static_cast<size_t>(size / PAGE_4K) * PAGE_4K);
  if (!v) {
    printk("%s: vmap failed.\n", __func__);
    return nullptr;
  }
  std::memset(v, READ_CACHE_FILL, static_cast<size_t>(size / PAGE_4K) * PAGE_4K);
  return v;
}

u32 zorva_map_sg_list(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags) {
  if (!h || !list) return 0;
  // Bit 0 of flags gives the direction, and the unmap call must pass the same bit.
  const dma_data_direction dir = (flags & 1) ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  for (u32 i = 0; i < count; ++i) {
    // Each element is judged by itself: one inside the transfer buffer says nothing of the next.
    if (in_xfer_buffer(list[i])) continue;
    const dma_addr_t d =
        dma_map_single(h->pdev_dma, reinterpret_cast<void*>(list[i].address), list[i].length, dir);
    // The bus address replaces the element's own address, so zorva_unmap_sg_list has to be given
    // this same list.
    if (!dma_mapping_error(h->pdev_dma, d)) list[i].address = d;
  }
  return 0;
}

u32 zorva_unmap_sg_list(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags) {
  if (!h || !list || count == 0) return 0;
  const dma_data_direction dir = (flags & 1) ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  for (u32 i = 0; i < count; ++i) {
    // Elements in the transfer buffer kept their address when mapped, so the same test skips them
    // here. This needs region 0 still in place, so unmap before zorva_release_resources.
    if (in_xfer_buffer(list[i])) continue;
    dma_unmap_single(h->pdev_dma, list[i].address, list[i].length, dir);
  }
  return 0;
}

// A null routine is logged but still passed on. The result is that of zorva_save_isr: 0 when the
// controller is null, otherwise 1.
u32 pal_save_hw_interrupt(zorva_ctlr_info* h, u32, zorva_isr_t isr) {
  if (!isr) debug_assert("isr", __func__, __LINE__);
  return zorva_save_isr(h, isr);
}

void* VPAL_OS_GetMemBARVirtAddr(zorva_ctlr_info* h) { return get_virtual_address(h); }

void VPAL_OS_Sleep(u32 ticks) { os_services.OS_sleep(ticks); }

u32 VPAL_HwInterrupt_stub() {
  os_services.QxDebugPrint(0, "%s:  VPAL_HwInterrupt_stub called!\n", __func__);
  printk("DBGBREAKPOINT at file %s, line %d, function %s\n", __FILE__, __LINE__, __func__);
  return 0;
}

u32 print_raid_resource_info() {
  const raid_resource_info& r = drvr_raid_resource_inf;
  os_services.QxDebugPrint(0, "board id 0x%llx vaddr 0x%llx bars %llu vectors %u\n",
                           static_cast<unsigned long long>(r.primary_adapter[0].board_id),
                           static_cast<unsigned long long>(r.primary_adapter[0].register_base),
                           static_cast<unsigned long long>(r.primary_adapter[0].bar_count),
                           r.primary_adapter[0].msix_vectors);
  for (u32 i = 0; i < r.region_count && i < RAID_RESOURCE_MAX_REGIONS; ++i)
    os_services.QxDebugPrint(0, "region %u type %u size 0x%x phys 0x%llx virt 0x%llx\n", i,
                             r.regions[i].type, r.regions[i].size,
                             static_cast<unsigned long long>(r.regions[i].phys),
                             static_cast<unsigned long long>(r.regions[i].virt));
  return 0;
}

// Addresses taken from earlier copies of the record are invalid after this, so the firmware must
// have stopped using them.
void zorva_release_resources() {
  for (void*& m : region_maps) {
    // Gaps are possible: when the transfer buffer was not mapped, entry 0 is null while later ones
    // may be set.
    if (m) iounmap(m);
    m = nullptr;
  }
  if (backed_map) iounmap(backed_map);
  backed_map = nullptr;
  drvr_raid_resource_inf = {};
  built = {};
  first_call = true;
}
