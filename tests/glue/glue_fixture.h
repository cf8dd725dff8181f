// Test bench for the driver glue: PCI functions with the ids of the adapter, the AHCI
// controllers and the cache adapter, the driver linked in, and the firmware double behind the
// hook record. Everything runs on the virtual clock.
#pragma once

#include <string>
#include <vector>

#include "fw_double.h"
#include "glue/zorva.h"
#include "kernel/pci.h"
#include "ztest.h"

namespace gtest_glue {

struct function_options {
  unsigned msix = 4;
  int msix_available = -1;  // < 0: all
  bool msi = true;
  u8 slot = 4;
};

class glue_test : public ztest::virtual_clock_test {
 protected:
  void SetUp() override;
  void TearDown() override;

  pci_function* add_adapter(const function_options& o = {});
  pci_function* add_ahci(u16 subdevice, const function_options& o = {});
  pci_function* add_cache_adapter();
  // Loads the driver (init_module): the drivers probe the functions added so far. The double
  // answers from the start of each test.
  void load_driver();
  void unload_driver();
  // Adapter + 6-port + 4-port, then the driver; scan done.
  void boot_standard();
  void wait_scan();

  Scsi_Host* host() const;
  scsi_device* device_at(unsigned channel, unsigned id, unsigned lun) const;
  // Runs one command through the mid-layer; answers the result.
  int run(scsi_device* sdev, std::vector<u8> cdb, dma_data_direction dir, std::vector<u8>* data,
          u8* sense = nullptr, unsigned* resid = nullptr);
  bool log_has(const std::string& re) const { return klog_contains(re, log_mark_); }
  size_t log_count(const std::string& re) const { return klog_count(re, log_mark_); }

  fwd::firmware fw;
  bool loaded_ = false;
  std::vector<pci_function*> functions_;
};

}  // namespace gtest_glue
