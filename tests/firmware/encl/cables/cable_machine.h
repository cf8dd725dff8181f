// A test board with managed cables in its external connectors: the machine described by the
// given `i2c.cableN` lines (and a formatted local NVRAM) booted, its external connectors taken
// by the test board's installer and the cable layer started; and a copy of a cable model's
// memory map as the model serves it.
#pragma once

#include <string>
#include <vector>

#include "emu/i2c/i2c.h"
#include "firmware/board/board.h"
#include "firmware/encl/managed_cable.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/host_services.h"
#include "i2c_test.h"
#include "kernel/time.h"

namespace cabletest {

class cable_machine : public i2ctest::i2c_machine {
 protected:
  void boot_cables(const std::vector<std::string>& cables) {
    std::vector<std::string> lines = cables;
    lines.push_back("i2c.local_nvram = formatted");
    ASSERT_EQ(start({.lines = lines}), 0u);
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
    // The test board's installer of its external connectors, then the cable layer's start.
    ASSERT_EQ(board_take_stored_external_connectors(), 0);
    ASSERT_EQ(board_is_managed_cable_supported(), 1);
    managed_cable_init();
  }
  emu::i2c_cable_model cable_copy(unsigned n) {
    auto l = fabric().lock();
    return *fabric().cable(n);
  }
};

}  // namespace cabletest
