// Test programs that link the firmware's objects get its interface tables installed before their
// first case, as start-up installs them in the module: a case that calls a lower floor directly
// then reaches the upper floor's functions.
#include <gtest/gtest.h>

#include "firmware/bringup/install_tables.h"

namespace {

class firmware_tables : public ::testing::Environment {
 public:
  void SetUp() override { install_every_table(); }
};

[[maybe_unused]] ::testing::Environment* const installed =
    ::testing::AddGlobalTestEnvironment(new firmware_tables);

}  // namespace
