// PCI probes of the software-RAID adapter, the AHCI controllers and the cache adapter; interrupt
// set-up and the interrupt handlers; removal and system shutdown.
#include <algorithm>

#include "interface/firmware_entry.h"
#include "glue/internal.h"
#include "glue/proc.h"
#include "glue/zorva.h"
#include "hw/pci_ids.h"
#include "kernel/io.h"
#include "kernel/log.h"
#include "kernel/thread.h"

namespace {

constexpr unsigned ABAR = 5;
constexpr u32 PAGE_MASK_4K = 0xFFF;
constexpr u32 HAL_CHIP = 0;
constexpr u32 PAL_ROOT = 0;
constexpr u32 ALL_VECTORS = 255;
[[maybe_unused]] constexpr u32 CACHE_INTR_STATUS = 0x6400;  // the cache adapter's interrupt status
[[maybe_unused]] constexpr u32 CACHE_INTR_BITS = 0x80FFF;
constexpr u32 IOMMU_PROBE_BYTES = 4096;

bool ahci_removed_once = false;

// The record and vector behind an interrupt cookie (&vector_cookie[i] of a record).
zorva_ctlr_info* cookie_ctlr(void* cookie, u32* vector) {
  auto* p = static_cast<u8*>(cookie);
  for (zorva_ctlr_info* h : zorva_hba) {
    if (h && p >= h->vector_cookie && p < h->vector_cookie + ZORVA_MSIX_MAX) {
      *vector = *p;
      return h;
    }
  }
  return nullptr;
}

void init_vectors(zorva_ctlr_info* h) {
  for (u32 i = 0; i < ZORVA_MSIX_MAX; ++i) {
    h->msix_entries[i] = {0, static_cast<u16>(i)};
    h->vector_cookie[i] = static_cast<u8>(i);
  }
}

// Vectors to ask for: the table size, no more than the CPUs and the record's arrays hold.
int msix_vectors_wanted(zorva_ctlr_info* h, int cap) {
  u16 flags = 0;
  pci_read_config_word(h->pdev, cap + static_cast<int>(PCI_MSIX_FLAGS), &flags);
  const int table = (flags & PCI_MSIX_FLAGS_QSIZE) + 1;
  return std::min({table, num_online_cpus(), static_cast<int>(ZORVA_MSIX_MAX)});
}

// Enables MSI-X, retrying with the count the device offers. 0 on success, else the failure.
int enable_msix(zorva_ctlr_info* h, int n, bool ahci) {
  for (;;) {
    if (ahci)
      printk("%s: ctlr:%d number of msix entries is %d\n", __func__, h->ctlr, n);
    else
      printk("%s: number of msix entries is %d\n", __func__, n);
    const int rc = pci_enable_msix(h->pdev, h->msix_entries, n);
    if (rc > 0 && rc < n) {
      n = rc;
      continue;
    }
    if (rc != 0) return rc > 0 ? -EINVAL : rc;
    h->msix_enabled = 1;
    h->msix_vector_count = static_cast<u32>(n);
    for (int j = 0; j < n; ++j) h->intr[j] = h->msix_entries[j].vector;
    return 0;
  }
}

void select_legacy(zorva_ctlr_info* h) {
  h->msix_vector_count = 0;
  h->msix_enabled = 0;
  h->msi_enabled = 0;
  h->intr[0] = h->pdev->irq;
}

bool map_bar(zorva_ctlr_info* h, u64 start, u64 end) {
  const u64 base = start & ~static_cast<u64>(PAGE_MASK_4K);
  const u64 offset = start - base;
  const u64 len = (start == 0 && end == 0) ? 0 : offset + end - start + 1;
  void* m = ioremap_nocache(base, len);
  if (!m) return false;
  h->mapping_base = m;
  h->vaddr = static_cast<u8*>(m) + offset;
  h->paddr = start;
  return true;
}

void unmap_bar(zorva_ctlr_info* h) {
  if (h->mapping_base) iounmap(h->mapping_base);
  h->mapping_base = nullptr;
  h->vaddr = nullptr;
}

int set_dma_mask(pci_dev* pdev, const char* name64, const char* who) {
  if (pci_set_dma_mask(pdev, DMA_BIT_MASK(64)) == 0 &&
      pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(64)) == 0) {
    printk(name64, who, who);
    return 0;
  }
  if (pci_set_dma_mask(pdev, DMA_BIT_MASK(32)) == 0 &&
      pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(32)) == 0) {
    printk("%s: Using 32bit DMA\n", who);
    return 0;
  }
  printk("no suitable DMA available\n");
  return -1;
}

void zorva_cleanup_irq(zorva_ctlr_info* h) {
  h->interrupts_on = 0;
  if (h->msix_enabled) {
    for (u32 i = 0; i < h->msix_vector_count; ++i) free_irq(h->intr[i], &h->vector_cookie[i]);
  } else if (h->intr_requested) {
    free_irq(h->intr[0], &h->vector_cookie[0]);
  }
  h->intr_requested = 0;
}

void disable_interrupt_mode(zorva_ctlr_info* h) {
  if (h->msix_enabled && h->pdev->msix_enabled) {
    pci_disable_msix(h->pdev);
    h->pdev->msix_enabled = false;
  } else if (h->msi_enabled && h->pdev->msi_enabled) {
    pci_disable_msi(h->pdev);
    h->pdev->msi_enabled = false;
  }
}

// Forgets every registry pointer to a record that goes away.
void forget_record(zorva_ctlr_info* h) {
  for (zorva_ctlr_info** p :
       {&disk_h_ptr, &tarnc_ctlr_info, &ahci_8_ctlr_info, &ahci_6_ctlr_info, &ahci_4_ctlr_info})
    if (*p == h) *p = nullptr;
  if (ahci_8_pdev == h->pdev && !ahci_8_ctlr_info) ahci_8_pdev = nullptr;
  if (ahci_6_pdev == h->pdev && !ahci_6_ctlr_info) ahci_6_pdev = nullptr;
  if (ahci_4_pdev == h->pdev && !ahci_4_ctlr_info) ahci_4_pdev = nullptr;
  for (u32 i = 0; i < adapters.count; ++i) {
    if (adapters.adapter[i] == h) {
      for (u32 j = i; j + 1 < adapters.count; ++j) adapters.adapter[j] = adapters.adapter[j + 1];
      adapters.adapter[--adapters.count] = nullptr;
      break;
    }
  }
}

// Releases what a probe took of the function (interrupts, MSI, mapping, regions) and the record.
void release_function(zorva_ctlr_info* h) {
  zorva_cleanup_irq(h);
  disable_interrupt_mode(h);
  unmap_bar(h);
  pci_set_drvdata(h->pdev, nullptr);
  if (h->regions_requested) pci_release_regions(h->pdev);
  h->regions_requested = 0;
  // The function goes back as it was found.
  if (h->pdev->is_enabled) pci_disable_device(h->pdev);
  forget_record(h);
  free_hba_structure(h);
}

void zorva_init_error_cleanup(pci_dev* pdev, zorva_ctlr_info* h) {
  (void)pdev;
  zorva_shutdown_raidstack_and_cleanup(h);
  if (h->cache_pdev) {
    pci_release_regions(h->cache_pdev);
    h->cache_pdev = nullptr;
  }
  zorva_cleanup_procfs_for(h);
  zorva_cleanup_memory(h);
  release_function(h);
}

void determine_if_iommu_is_enabled(zorva_ctlr_info* h) {
  iommu_is_enabled = 0;
  zorva_ctlr_info* first = nullptr;
  if (tarnc_ctlr_info) {
    printk("%s: using KTZ4\n", __func__);
    first = tarnc_ctlr_info;
  } else if (ahci_8_ctlr_info) {
    printk("%s: using VE6\n", __func__);
    first = ahci_8_ctlr_info;
  }
  if (ahci_4_ctlr_info)
    printk("%s: using ZI4\n", __func__);
  else if (ahci_6_ctlr_info)
    printk("%s: using VE6\n", __func__);
  else
    printk("%s: using NULL\n", __func__);
  zorva_ctlr_info* second = ahci_4_ctlr_info ? ahci_4_ctlr_info : h;
  if (!first || !second) {
    printk("%s: Could not tell if IOMMU was enabled/disabled.\n", "zorva");
    return;
  }
  void* buf = kzalloc(IOMMU_PROBE_BYTES, GFP_KERNEL);
  if (!buf) return;
  const dma_addr_t a1 = dma_map_single(first->pdev, buf, IOMMU_PROBE_BYTES, DMA_BIDIRECTIONAL);
  const dma_addr_t a2 = dma_map_single(second->pdev, buf, IOMMU_PROBE_BYTES, DMA_BIDIRECTIONAL);
  const u64 va = reinterpret_cast<u64>(buf);
  printk("%s: buf=%llx addr1=%llx, addr2=%llx %llx/%llx\n", __func__,
         static_cast<unsigned long long>(va), static_cast<unsigned long long>(a1),
         static_cast<unsigned long long>(a2), static_cast<unsigned long long>(a2 & 0xFFFFFFFFFull),
         static_cast<unsigned long long>(va & 0xFFFFFFFFull));
  const bool differs =
      !dma_mapping_error(second->pdev, a2) && (a2 & 0xFFFFFFFFFull) != (va & 0xFFFFFFFFull);
  if (!dma_mapping_error(first->pdev, a1))
    dma_unmap_single(first->pdev, a1, IOMMU_PROBE_BYTES, DMA_BIDIRECTIONAL);
  if (!dma_mapping_error(second->pdev, a2))
    dma_unmap_single(second->pdev, a2, IOMMU_PROBE_BYTES, DMA_BIDIRECTIONAL);
  kfree(buf);
  if (!differs) printk("%s: IOMMU is not enabled.\n", __func__);
}

// ---- software-RAID adapter
// -------------------------------------------------------------------------

int zorva_tarnc_adapter_pci_init(zorva_ctlr_info* h) {
  pci_dev* pdev = h->pdev;
  if (pci_enable_device(pdev) != 0) {
    printk("%s: pci_enable_device failure on board %x\n", __func__, h->board_id);
    return -1;
  }
  pci_set_master(pdev);
  if (pci_request_regions(pdev, ZORVA_BANNER) != 0) {
    printk("%s: pci_request_regions failure\n", __func__);
    return -1;
  }
  h->regions_requested = 1;
  init_vectors(h);
  return 0;
}

void zorva_tarnc_interrupt_mode(zorva_ctlr_info* h) {
  printk("%s: Calling pci_find_capability\n", __func__);
  const int cap = pci_find_capability(h->pdev, PCI_CAP_ID_MSIX);
  if (cap) {
    printk("%s: Iniializing MSIX\n", __func__);
    const int rc = enable_msix(h, msix_vectors_wanted(h, cap), false);
    if (rc == 0) return;
    printk("%s: MSI-X init failed, err %d, using IOAPIC\n", __func__, rc);
    printk("%s: Falling back to IOAPIC\n", __func__);
  } else {
    printk("%s: MSIX not supported on 0x%x, using IOAPIC\n", __func__, h->board_id);
  }
  select_legacy(h);
}

bool zorva_get_tarnc_memory_BAR(zorva_ctlr_info* h) {
  for (unsigned i = 0; i < PCI_NUM_RESOURCES; ++i) {
    if (!(pci_resource_flags(h->pdev, i) & IORESOURCE_MEM)) continue;
    if (!map_bar(h, pci_resource_start(h->pdev, i), pci_resource_end(h->pdev, i))) {
      printk("%s: Could not map memory BAR\n", __func__);
      printk("%s: could not get memory bar\n", __func__);
      return false;
    }
    return true;
  }
  printk("%s: no memory BAR found for Tarnc adapter.\n", __func__);
  printk("%s: could not get memory bar\n", __func__);
  return false;
}

int zorva_tarnc_request_irq(zorva_ctlr_info* h) {
  if (h->msix_enabled) {
    u32 granted = 0;
    for (u32 j = 0; j < h->msix_vector_count; ++j) {
      printk("%s: Got msix interrupt for h->devname = %s\n", __func__, h->devname);
      if (request_irq(h->intr[j], do_zorva_tarnc_hw_intr, 0, h->devname, &h->vector_cookie[j]) !=
          0) {
        printk("%s: Unable to get irq %d for board id 0x%x\n", __func__, h->intr[j], h->board_id);
        break;
      }
      ++granted;
    }
    h->msix_vector_count = granted;
    return granted ? 0 : -19;
  }
  printk("%s: Setting up IOAPIC interrupts\n", __func__);
  if (request_irq(h->intr[0], do_zorva_tarnc_hw_intr, IRQF_SHARED | IRQF_SAMPLE_RANDOM, h->devname,
                  &h->vector_cookie[0]) != 0) {
    printk("%s: Unable to get irq %d for board id 0x%x\n", __func__, h->intr[0], h->board_id);
    return -19;
  }
  h->intr_requested = 1;
  return 0;
}

// ---- AHCI controllers
// ----------------------------------------------------------------------------

void ahci_interrupt_mode(zorva_ctlr_info* h) {
  const int cap = pci_find_capability(h->pdev, PCI_CAP_ID_MSIX);
  if (cap) {
    const int rc = enable_msix(h, msix_vectors_wanted(h, cap), true);
    if (rc == 0) {
      printk("zorva: using MSIX\n");
      return;
    }
    printk("zorva: MSI-X init failed %d\n", rc);
    h->msix_enabled = 0;
    h->msix_vector_count = 0;
  }
  if (pci_find_capability(h->pdev, PCI_CAP_ID_MSI)) {
    if (pci_enable_msi(h->pdev) == 0) {
      printk("zorva: Using MSI\n");
      h->msi_enabled = 1;
      h->intr[0] = h->pdev->irq;
      return;
    }
    printk("zorva: MSI init failed\n");
  }
  printk("zorva%d using IOAPIC\n", h->ctlr);
  select_legacy(h);
}

int zorva_ahci_request_irq(zorva_ctlr_info* h) {
  if (h->msix_enabled) {
    printk("%s: Setting msix interrupts\n", __func__);
    for (u32 i = 0; i < h->msix_vector_count; ++i) {
      if (request_irq(h->intr[i], do_zorva_hw_intr, IRQF_DISABLED, h->devname,
                      &h->vector_cookie[i]) != 0) {
        printk("zorva: Unable to get msix irq %d for %s\n", h->intr[i], h->devname);
        for (u32 j = 0; j < i; ++j) free_irq(h->intr[j], &h->vector_cookie[j]);
        h->msix_vector_count = 0;
        return -19;
      }
      printk("%s: h:%p Got msix irq %d for board id 0x%x name=%s\n", __func__,
             static_cast<void*>(h), h->intr[i], h->board_id, h->devname);
    }
    return 0;
  }
  if (h->msi_enabled) {
    printk("%s: Setting msi interrupts\n", __func__);
    if (request_irq(h->intr[0], do_zorva_hw_intr, 0, h->devname, &h->vector_cookie[0]) != 0) {
      printk("zorva: Unable to get msi irq %d for %s\n", h->intr[0], h->devname);
      return -19;
    }
    printk("%s: h:%p Got msi irq %d for board id 0x%x name=%s\n", __func__, static_cast<void*>(h),
           h->intr[0], h->board_id, h->devname);
    h->intr_requested = 1;
    return 0;
  }
  printk("zorva%d: Setting IOAPIC interrupts %d board_id=0x%x\n", h->ctlr, h->intr[0], h->board_id);
  if (request_irq(h->intr[0], do_zorva_ioapic_hw_intr, IRQF_SHARED | IRQF_SAMPLE_RANDOM, h->devname,
                  &h->vector_cookie[0]) != 0) {
    printk("zorvaUnable to get irq\n");
    return -19;
  }
  printk("%s: h:%p Got legacy irq %d for board id 0x%x name=%s\n", __func__, static_cast<void*>(h),
         h->intr[0], h->board_id, h->devname);
  h->intr_requested = 1;
  return 0;
}

int zorva_ahci_pci_init(zorva_ctlr_info* h) {
  const char* who = h->devname;
  if (!h->pdev) {
    printk("zorva %s: Could not get a pdev.\n", who);
    return -19;
  }
  if (pci_enable_device(h->pdev) != 0) {
    printk("zorva %s: Could not enable device.\n", who);
    return -19;
  }
  pci_set_master(h->pdev);
  if (pci_request_regions(h->pdev, "zorvaw") != 0) {
    printk("zorva%s: pci_request_regions failure\n", who);
    pci_disable_device(h->pdev);
    return -19;
  }
  h->regions_requested = 1;
  h->busy = 1;
  h->board_name = "Tarnc";
  h->access = zorva_access;
  printk("zorva: subsystem vendor id[%x]\n", h->pdev->subsystem_vendor);
  printk("zorva: subsystem device[%x]\n", h->pdev->subsystem_device);
  init_vectors(h);
  ahci_interrupt_mode(h);
  const u64 start = pci_resource_start(h->pdev, ABAR);
  const u64 end = pci_resource_end(h->pdev, ABAR);
  if (start == 0 || end == 0) {
    printk("zorva%d: Cannot get ABAR\n", h->ctlr);
    return -1;
  }
  if (!map_bar(h, start, end)) {
    printk("zorva%d: Cannot map pci memory start[0x%08x] end[0x%08x]\n", h->ctlr,
           static_cast<u32>(start), static_cast<u32>(end));
    return -1;
  }
  if (zorva_ahci_request_irq(h) < 0) return -1;
  char name[20];
  std::snprintf(name, sizeof name, "zorva%01d", h->ctlr);
  if (set_dma_mask(h->pdev, "%s: Using 64bit DMA for %s\n", name) != 0) return -1;
  pci_set_drvdata(h->pdev, h);
  found_ahci_adapter = 1;
  return 0;
}

void zorva_remove_ctlr(zorva_ctlr_info* h) {
  if (!h->pdev) {
    printk("%s: no pdev.\n", __func__);
    return;
  }
  // Only the disk controller carries the firmware and the SCSI host.
  const bool carries_firmware = !found_tarnc && h == disk_h_ptr;
  if (carries_firmware) {
    printk("%s: shutting down raidstack\n", __func__);
    zorva_shutdown_raidstack_and_cleanup(h);
  }
  if (!found_tarnc) {
    zorva_cleanup_memory(h);
    zorva_cleanup_procfs_for(h);
  }
  release_function(h);
}

}  // namespace

// ---- interrupt handlers
// ---------------------------------------------------------------------------

irqreturn_t do_zorva_hw_intr(int, void* cookie) {
  if (!raid_application_loaded.load()) return IRQ_NONE;
  u32 i = 0;
  zorva_ctlr_info* h = cookie_ctlr(cookie, &i);
  const zorva_isr_t isr = h ? zorva_registered_isr(h) : nullptr;
  if (!isr) return IRQ_NONE;
  return isr(zorva_isr_arg(h), i) ? IRQ_HANDLED : IRQ_NONE;
}

irqreturn_t do_zorva_ioapic_hw_intr(int, void* cookie) {
  if (!raid_application_loaded.load()) return IRQ_NONE;
  u32 i = 0;
  zorva_ctlr_info* h = cookie_ctlr(cookie, &i);
  const zorva_isr_t isr = h ? zorva_registered_isr(h) : nullptr;
  if (!isr) return IRQ_NONE;
  return isr(zorva_isr_arg(h), ALL_VECTORS) ? IRQ_HANDLED : IRQ_NONE;
}

irqreturn_t do_zorva_tarnc_hw_intr(int, void* cookie) {
  u32 i = 0;
  zorva_ctlr_info* h = cookie_ctlr(cookie, &i);
  // The HAL serves its interrupts only once the firmware has started it.
  if (!h || !raid_application_loaded.load()) return IRQ_NONE;
  const u32 r = h->msix_enabled ? firmware_entry.HAL_LISR_MSIX(HAL_CHIP, i)
                                : firmware_entry.HAL_LISR_LEGACY(HAL_CHIP, i);
  if (r == 0) {
    printk("%s: Got here 11\n", __func__);
    return IRQ_NONE;
  }
  return IRQ_HANDLED;
}

irq_handler_t zorva_interrupt_handler_for(zorva_ctlr_info* h) {
  if (!h) return nullptr;
  if (h->is_tarnc) return do_zorva_tarnc_hw_intr;
  return (h->msix_enabled || h->msi_enabled) ? do_zorva_hw_intr : do_zorva_ioapic_hw_intr;
}

void interrupt_control(u32 type, u32 vector) {
  switch (type) {
    case 0:
      os_services.OS_int_global_disable();
      break;
    case 1:
      os_services.OS_int_global_enable();
      break;
    case 2:
      firmware_entry.PAL_LISR(PAL_ROOT, vector);
      break;
    case 3:
      break;
    case 4:
      firmware_entry.PAL_LISR(PAL_ROOT, ALL_VECTORS);
      break;
    default:
      printk("zorva: interrupt_control: Unknown flag of %d\n", type);
  }
}

// ---- probes
// -----------------------------------------------------------------------------------------

int zorva_ctlr_init_one(pci_dev* pdev, const pci_device_id*) {
  zorva_ctlr_info* h = alloc_hba_structure(pdev);
  if (!h) {
    printk("%s: Could not get hba pointer\n", __func__);
    return -12;
  }
  tarnc_ctlr_info = disk_h_ptr = h;
  h->is_tarnc = 1;
  determine_if_iommu_is_enabled(h);
  zorva_init_ctlr_variables_and_waitqueue(h);
  os_services.OS_AcquireSpinLock(&h->lock);
  h->busy = 1;
  os_services.OS_ReleaseSpinLock(&h->lock);
  bool ok = zorva_tarnc_adapter_pci_init(h) == 0;
  if (ok) {
    zorva_tarnc_interrupt_mode(h);
    ok = zorva_get_tarnc_memory_BAR(h);
  }
  if (ok) {
    h->board_name = "Tarnc";
    h->access = zorva_access;
    ok = set_dma_mask(pdev, "%s: Using 64bit DMA\n", __func__) == 0;
  }
  if (ok) {
    pci_set_drvdata(pdev, h);
    ok = zorva_tarnc_request_irq(h) == 0;
  }
  if (ok) {
    printk("%s: ====>Done with setting up board id 0x%x<====\n", __func__, h->board_id);
    os_services.OS_AcquireSpinLock(&h->lock);
    h->busy = 0;
    os_services.OS_ReleaseSpinLock(&h->lock);
    const int rc = zorva_init_raidstack(h);
    if (rc >= 0 && raid_application_loaded.load()) {
      found_tarnc = 1;
      found_disk_adapter = 1;
      if (zorva_init_scsi_driver(pdev, h) == 1) return 0;
    } else if (rc >= 0) {
      printk("zorva: raidstack did not load\n");
    }
  }
  zorva_init_error_cleanup(pdev, h);
  return -1;
}

int zorva_ahci_init_one(pci_dev* pdev, const pci_device_id*) {
  const hw::pci_id_row& a = hw::PCI_ROW_SWRAID_ADAPTER;
  pci_dev* tarnc = pci_discovery_storage_adapter(a.vendor, a.device, a.subvendor, a.subdevice);
  zorva_ctlr_info* h = alloc_hba_structure(pdev);
  if (!h) {
    printk("%s: Could not get hba pointer\n", __func__);
    return -12;
  }
  if (zorva_ahci_pci_init(h) != 0) {
    zorva_init_error_cleanup(pdev, h);
    return -19;
  }
  h->is_tarnc = 0;
  if (is_ahci_4(h->board_id)) {
    ahci_4_ctlr_info = h;
    ahci_4_pdev = pdev;
    found_ahci_4 = 1;
    printk("%s: Initialized ahci 4 port adapter\n", __func__);
  } else if (is_ahci_6(h->board_id)) {
    ahci_6_ctlr_info = h;
    ahci_6_pdev = pdev;
    found_ahci_6 = 1;
    printk("%s: Initialized ahci 6 port adapter\n", __func__);
  } else {
    ahci_8_ctlr_info = h;
    ahci_8_pdev = pdev;
    found_ahci_8 = 1;
    printk("%s: Initialized ahci 8 port adapter\n", __func__);
  }
  if (tarnc) {
    printk("%s: Tarnc found, allowing it to control ahci devices.\n", __func__);
    return 0;
  }
  if (h == ahci_4_ctlr_info) {
    printk("zorva: Need a AHCI6 or AHCI8 when no Tarnc is present\n");
    // The function stays unclaimed: nothing of it is kept.
    found_ahci_4 = 0;
    release_function(h);
    return -19;
  }
  disk_h_ptr = h;
  zorva_init_ctlr_variables_and_waitqueue(h);
  determine_if_iommu_is_enabled(h);
  if (zorva_init_raidstack(h) < 0) {
    zorva_init_error_cleanup(pdev, h);
    return -19;
  }
  printk("%s: Calling zorva_init_scsi_driver with board_id = %d\n", __func__, h->board_id);
  if (zorva_init_scsi_driver(pdev, h) == 1) {
    found_disk_adapter = 1;
    return 0;
  }
  zorva_init_error_cleanup(pdev, h);
  return -19;
}

int zorva_cache_init_one(pci_dev* pdev, const pci_device_id*) {
  initialized_cache_adapter = 0;
  if (!alloc_hba_structure(pdev)) {
    printk("%s: Could not get hba pointer\n", __func__);
    return -12;
  }
  return -12;  // not reached: the cache adapter's board id has no controller number
}

// ---- removal and shutdown
// ---------------------------------------------------------------------------

void zorva_ctlr_remove_one(pci_dev* pdev) {
  auto* h = static_cast<zorva_ctlr_info*>(pci_get_drvdata(pdev));
  printk("%s: Starting. board_id = 0x%x\n", __func__, h ? h->board_id : 0);
  printk("%s: pdev_disk = %p\n", __func__, static_cast<void*>(pdev));
  printk("%s: h=%p\n", __func__, static_cast<void*>(h));
  if (!h) return;
  zorva_shutdown_raidstack_and_cleanup(h);
  zorva_cleanup_memory(h);
  zorva_cleanup_procfs_for(h);
  release_function(h);
}

void zorva_ctlr_shutdown(pci_dev* pdev) {
  auto* h = static_cast<zorva_ctlr_info*>(pci_get_drvdata(pdev));
  printk("%s: Starting board_id=0x%x.\n", __func__, h ? h->board_id : 0);
  printk("%s: 0x%x - Shutting down raidstack.\n", __func__, h ? h->board_id : 0);
  flag_zorva_shutdown_started = 1;
  zorva_ctlr_remove_one(pdev);
}

void zorva_ahci_remove_one(pci_dev*) {
  if (ahci_removed_once) return;
  ahci_removed_once = true;
  for (zorva_ctlr_info* h : {ahci_8_ctlr_info, ahci_6_ctlr_info, ahci_4_ctlr_info})
    if (h) zorva_remove_ctlr(h);
}

void zorva_ahci_shutdown(pci_dev* pdev) {
  if (found_tarnc) return;
  flag_zorva_shutdown_started = 1;
  zorva_ahci_remove_one(pdev);
}

void zorva_cache_shutdown(pci_dev* pdev) {
  os_services.OS_AcquireSpinLock(&cache_flush_lock);
  const bool flush = !cache_flushed && raid_application_loaded.load() && found_cache_adapter;
  os_services.OS_ReleaseSpinLock(&cache_flush_lock);
  if (flush) {
    // The flush waits for the firmware: it is not made under the spinlock.
    zorva_flush_cache(disk_h_ptr);
    os_services.OS_AcquireSpinLock(&cache_flush_lock);
    cache_flushed = 1;
    os_services.OS_ReleaseSpinLock(&cache_flush_lock);
  }
  if (zorva_remove_one_calls_cache_shutdown) zorva_cache_remove_one(pdev);
}

void zorva_cache_remove_one(pci_dev* pdev) {
  if (disk_h_ptr && cache_ctlr_info && pdev) {
    if (!zorva_remove_one_calls_cache_shutdown) return;
  } else {
    cache_flushed = 1;
  }
}

int zorva_suspend(pci_dev*, pm_message_t) { return -38; }
int zorva_resume(pci_dev*) { return -38; }

void zorva_probe_reset() { ahci_removed_once = false; }
