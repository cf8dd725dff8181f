// The probe of the SAS controller: the function is enabled, its register window mapped and its
// record listed among the storage adapters, whose physical layers the firmware starts with its
// own. The controller raises no interrupt: each command it is given is finished when the
// doorbell write returns.
#include "glue/internal.h"
#include "glue/zorva.h"
#include "hw/pci_ids.h"
#include "hw/sas_ctl.h"
#include "kernel/io.h"
#include "kernel/log.h"

zorva_ctlr_info* sas_ctlr_info = nullptr;

namespace {

void release_sas(zorva_ctlr_info* h) {
  if (h->mapping_base) iounmap(h->mapping_base);
  h->mapping_base = nullptr;
  h->vaddr = nullptr;
  pci_set_drvdata(h->pdev, nullptr);
  if (h->regions_requested) pci_release_regions(h->pdev);
  h->regions_requested = 0;
  if (h->pdev->is_enabled) pci_disable_device(h->pdev);
  for (u32 i = 0; i < adapters.count; ++i) {
    if (adapters.adapter[i] != h) continue;
    for (u32 j = i; j + 1 < adapters.count; ++j) adapters.adapter[j] = adapters.adapter[j + 1];
    adapters.adapter[--adapters.count] = nullptr;
    break;
  }
  if (sas_ctlr_info == h) sas_ctlr_info = nullptr;
  free_hba_structure(h);
}

}  // namespace

int zorva_sas_init_one(pci_dev* pdev, const pci_device_id*) {
  zorva_ctlr_info* h = alloc_hba_structure(pdev);
  if (!h) return -12;
  if (pci_enable_device(pdev) != 0) {
    printk("zorva: Could not enable the SAS controller.\n");
    free_hba_structure(h);
    return -19;
  }
  pci_set_master(pdev);
  if (pci_request_regions(pdev, "zorvas") != 0) {
    printk("zorva: pci_request_regions failure on the SAS controller\n");
    release_sas(h);
    return -19;
  }
  h->regions_requested = 1;
  const u64 start = pci_resource_start(pdev, hw::SASC_BAR);
  const u64 end = pci_resource_end(pdev, hw::SASC_BAR);
  void* m = start && end > start ? ioremap_nocache(start, end - start + 1) : nullptr;
  if (!m || pci_set_dma_mask(pdev, DMA_BIT_MASK(64)) != 0 ||
      pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(64)) != 0) {
    printk("zorva: Cannot set up the SAS controller's registers\n");
    if (m) iounmap(m);
    release_sas(h);
    return -19;
  }
  h->mapping_base = m;
  h->vaddr = static_cast<u8*>(m);
  h->paddr = start;
  h->board_name = "SAS";
  h->adapter_type = ADAPTER_TYPE_SAS;
  pci_set_drvdata(pdev, h);
  sas_ctlr_info = h;
  printk("%s: SAS controller at 0x%llx\n", __func__, static_cast<unsigned long long>(start));
  return 0;
}

void zorva_sas_remove_one(pci_dev*) {
  if (sas_ctlr_info) release_sas(sas_ctlr_info);
}

void zorva_sas_shutdown(pci_dev* pdev) { zorva_sas_remove_one(pdev); }
