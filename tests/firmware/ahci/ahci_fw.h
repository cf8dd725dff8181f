// The AHCI layer's test fixture: the bench of ahci_env.h on the virtual clock of the test.
#pragma once

#include "ahci_env.h"
#include "ztest.h"

namespace ahcitest {

class ahci_fw_test : public ztest::virtual_clock_test, public ahci_env {
 protected:
  void SetUp() override;
  void TearDown() override;
  void bring_up(u32 board_id, u32 arch) { ASSERT_TRUE(ahci_env::bring_up(board_id, arch)); }
  void scan() { ASSERT_TRUE(ahci_env::scan()); }
  void send(physical_request* r, pal_root* root = &PALRoot[0]) {
    ASSERT_TRUE(ahci_env::send(r, root));
  }
  bool log_has(const std::string& re) const { return klog_contains(re, log_mark_); }
  size_t log_count(const std::string& re) const { return klog_count(re, log_mark_); }
  ztest::temp_dir tmp_;
};

}  // namespace ahcitest
