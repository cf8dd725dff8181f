#include "ahci_fw.h"

namespace ahcitest {

void ahci_fw_test::SetUp() {
  virtual_clock_test::SetUp();
  start();
}

void ahci_fw_test::TearDown() {
  shutdown();
  virtual_clock_test::TearDown();
}

}  // namespace ahcitest
