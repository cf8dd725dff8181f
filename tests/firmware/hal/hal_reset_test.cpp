// Controller reset, memory ECC and PCI Express bridge error call-outs.
#include <string>

#include "firmware/hal/cache_errors.h"
#include "firmware/hal/hal_reset.h"
#include "hal_test.h"

namespace {

using haltest::hal_test;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

hal_ecc_error_info ecc(u32 address, u8 bit = 5) { return {address, 0x3, 0xDEADBEEFull, bit}; }

TEST_F(hal_test, corrected_errors_print_1000_before_start_up_then_9_after) {
  startup_complete = 0;
  for (int i = 0; i < 1001; ++i) HAL_CO_RAM_ECC_Error(1, ecc(0x1000));
  std::string out = output();
  EXPECT_EQ(count_of(out, "Corrected ECC Error, Status=0x00000001 Addr=0x00001000"), 1000u);
  EXPECT_EQ(rt_corrected_ecc_messages, 1u);
  startup_complete = 1;
  for (int i = 0; i < 20; ++i) HAL_CO_RAM_ECC_Error(4, ecc(0x2000));
  out = output();
  EXPECT_EQ(count_of(out, "Corrected ECC Error, Status=0x00000004 Addr=0x00002000"), 9u);
  EXPECT_EQ(corrected_ecc_messages, 1021u);
}

TEST_F(hal_test, corrected_errors_after_start_up_print_10_and_log_at_doubling_thresholds) {
  startup_complete = 1;
  for (int i = 0; i < 255; ++i) HAL_CO_RAM_ECC_Error(6, ecc(0x10));
  EXPECT_EQ(log_ecc_error, 0);
  HAL_CO_RAM_ECC_Error(6, ecc(0x10));
  EXPECT_EQ(log_ecc_error, 1);
  EXPECT_EQ(next_log_threshold, 512u);
  log_ecc_error = 0;
  for (int i = 256; i < 512; ++i) HAL_CO_RAM_ECC_Error(1, ecc(0x10));
  EXPECT_EQ(log_ecc_error, 1);
  EXPECT_EQ(next_log_threshold, 1024u);
  EXPECT_EQ(count_of(output(), "Corrected ECC Error"), 10u);
}

TEST_F(hal_test, uncorrectable_errors_by_severity_and_unknown_severities) {
  startup_complete = 0;
  HAL_CO_RAM_ECC_Error(3, ecc(0xA0));
  HAL_CO_RAM_ECC_Error(5, ecc(0xB0));
  HAL_CO_RAM_ECC_Error(0, ecc(0xC0));
  HAL_CO_RAM_ECC_Error(8, ecc(0xC0));
  const std::string out = output();
  EXPECT_NE(out.find("ALERT: Multiple Uncorrectable ECC Error: Status=0x00000003 Addr=0x000000A0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ALERT: Single Uncorrectable ECC Error: Status=0x00000005 Addr=0x000000B0"),
            std::string::npos);
  EXPECT_NE(out.find("dump_hw_specific_ecc_error_info not supported!\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "called with unknown severity value"), 2u);
  EXPECT_EQ(uncorrectable_ecc_messages, 2u);
  EXPECT_EQ(corrected_ecc_messages, 0u);
  EXPECT_EQ(mem_ecc_test_status & 1, 1) << "noted for the start-up memory check";
  EXPECT_EQ(wcxc_cache_error_status, 0);
}

TEST_F(hal_test, an_uncorrectable_error_after_start_up_stops_the_firmware_with_17) {
  startup_complete = 1;
  EXPECT_FALSE(run_may_lock_up([] { HAL_CO_RAM_ECC_Error(2, ecc(0x40, 42)); }));
  EXPECT_EQ(current_lockup_code.load(), 0x11u);
  EXPECT_EQ(current_lockup_detail.load(), 42u);
  EXPECT_EQ(wcxc_cache_error_status & 1, 1);
}

TEST_F(hal_test, bridge_errors_print_in_table_order_and_a_fatal_one_stops_with_18) {
  HAL_CO_Bridge_Error(0, 0x80, 0x40000 | 0x1000);
  std::string out = output();
  const size_t a = out.find("PCIe Error: Malformed TLP\n");
  const size_t b = out.find("PCIe Error: Poisoned TLP received\n");
  const size_t c = out.find("PCIe Error: BAD DLLP\n");
  const size_t d = out.find("ll_status: 0x00000080   tl_status:0x00041000\n");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(count_of(out, "PCIe Error"), 3u);
  EXPECT_FALSE(run_may_lock_up([] { HAL_CO_Bridge_Error(1, 0x10, 0); }));
  EXPECT_EQ(current_lockup_code.load(), 0x12u);
  EXPECT_EQ(current_lockup_detail.load(), 0x10u);
}

TEST_F(hal_test, ecc_record_printer_and_reason_texts) {
  struct row {
    u8 bit;
    const char* text;
  } rows[] = {{63, "DATA[63]\n"}, {70, "ECC[06]\n"}, {71, "ECC[07]\n"}, {72, "??\n"}};
  for (const row& r : rows) {
    print_ecc_error_info(ecc(0, r.bit));
    const std::string out = output();
    EXPECT_NE(out.find(std::string("...Incorr. Bit = ") + r.text), std::string::npos) << out;
  }
  EXPECT_NE(output().find("...Data        = 0x000000deadbeef\n"), std::string::npos);
  EXPECT_STREQ(decode_hal_bad_mem_reason(5), "Does not require full speed");
  EXPECT_STREQ(decode_hal_bad_mem_reason(0), "Normal");
  EXPECT_STREQ(decode_hal_bad_mem_reason(6), "Unknown");
  EXPECT_EQ(get_memory_bandwidth_MBs(), 0u);
  for (u32 s : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) EXPECT_EQ(HAL_CO_PowerStateChange(s), 0u);
}

TEST_F(hal_test, a_host_ordered_reset_shuts_down_and_parks_until_the_stop) {
  EXPECT_FALSE(run_may_lock_up([] { reset_controller(1, 0); }));
  EXPECT_NE(output().find("\nHAL_API_ResetController! Type=0x1\n"), std::string::npos);
  EXPECT_NE(output().find("DBGBREAKPOINT"), std::string::npos);
  // The stop releases it (the fixture's teardown sets threads_should_stop and joins it).
}

}  // namespace
