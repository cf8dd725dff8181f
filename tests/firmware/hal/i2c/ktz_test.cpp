// The platform chip's entries that need no bus: the fixed GPIO pin table, the interrupt entries
// before a chip is set up, and the online-flash refusal.
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/runtime/print.h"
#include "ztest.h"

namespace {

// Calls the HAL's GPIO, interrupt, flash and I2C entries directly and judges them by their return
// values and the text they print. drain() takes all waiting output and drops carriage returns, so
// expected lines can end in a plain newline. Draining consumes the text: SetUp empties it before
// each test, and a test that checks several calls drains between them so that one call's message
// cannot satisfy the next check. Tests that depend on the global gen_hal_reg assign it first,
// because SetUp here does not reset it.
std::string drain() {
  std::string out;
  char buf[512];
  for (u32 n; (n = sob_consume_message(0, buf, sizeof buf)) != 0;) out.append(buf, n);
  std::string plain;
  for (char c : out)
    if (c != '\r') plain += c;
  return plain;
}

struct ktz_test : ztest::virtual_clock_test {
  void SetUp() override {
    virtual_clock_test::SetUp();
    drain();
  }
};

struct pin_case {
  u32 pin;
  u32 kind;
  s32 result;
  u32 value;
  const char* message;
};

TEST_F(ktz_test, gpio_reads_answer_from_the_pin_table) {
  const pin_case cases[] = {
      {11, HAL_KIND_KTZ, 0, 0, nullptr},
      {12, HAL_KIND_KTZ, 0, 0, nullptr},
      {12, HAL_KIND_NONE, 0, GPIO_PLATFORM_NO_CHIP, nullptr},
      {10, HAL_KIND_KTZ, -1, 0, nullptr},
      {17, HAL_KIND_KTZ, -1, 0, "Unknown GPIO request 17\n"},
      {18, HAL_KIND_NONE, -1, 0, "Unknown GPIO request 18\n"},
  };
  for (const pin_case& c : cases) {
    gen_hal_reg.kind = c.kind;
    // No row expects this value, so a read that leaves the output unwritten is caught. The refused
    // rows expect 0, so a failing read must store its result too.
    u32 v = 0xDEAD;
    EXPECT_EQ(HAL_API_GPIO_Read_Pin(c.pin, &v), c.result) << c.pin;
    EXPECT_EQ(v, c.value) << c.pin;
    const std::string out = drain();
    // A row with a message needs it at the very start of the output (position 0). A row without
    // one needs "Unknown" to be absent, so pin 10 must fail silently.
    EXPECT_EQ(out.find(c.message ? c.message : "Unknown"), c.message ? 0u : std::string::npos)
        << c.pin << ": " << out;
  }
  EXPECT_EQ(HAL_API_GPIO_Read_Pin(11, nullptr), -1);
}

TEST_F(ktz_test, gpio_writes_refuse_backup_power_and_unknown_pins) {
  EXPECT_EQ(HAL_API_GPIO_Write_Pin(GPIO_PIN_BATTERY_ENABLE, 0), 0);
  EXPECT_EQ(drain(), "");
  EXPECT_EQ(HAL_API_GPIO_Write_Pin(GPIO_PIN_BATTERY_ENABLE, 1), -1);
  EXPECT_NE(drain().find("Unexpected battery enable!\n"), std::string::npos);
  EXPECT_EQ(HAL_API_GPIO_Write_Pin(19, 1), -1);
  EXPECT_NE(drain().find("Unknown GPIO write request 19, value=1\n"), std::string::npos);
  EXPECT_EQ(HAL_API_GPIO_Write_Pin(20, 0), -1);
  EXPECT_NE(drain().find("Unknown GPIO write request 20, value=0\n"), std::string::npos);
  EXPECT_EQ(HAL_API_GPIO_Setup_Callback(17, nullptr, nullptr), 1u);
}

TEST_F(ktz_test, interrupt_entries_without_a_chip_handle_nothing) {
  gen_hal_reg = {};
  EXPECT_EQ(HAL_LISR_MSIX(0, 0), 0u);
  EXPECT_NE(drain().find("zorva:  Unknown adapter for MSI-X! \n"), std::string::npos);
  // Eleven calls but ten messages: the report is capped, and the last call must still return 0
  // while printing nothing.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(HAL_LISR_LEGACY(0, 0), 0u);
  const std::string out = drain();
  size_t n = 0;
  for (size_t at = out.find("Uknown adapter! cnt="); at != std::string::npos;
       at = out.find("Uknown adapter! cnt=", at + 1))
    ++n;
  EXPECT_EQ(n, 10u);
  EXPECT_NE(out.find("zorva:  Uknown adapter! cnt=10/10\n"), std::string::npos);
}

TEST_F(ktz_test, msix_vectors_other_than_0_are_not_the_chips) {
  // The slot answers before any register is touched for a foreign vector.
  gen_hal_reg = {};
  gen_hal_reg.isr_msix = ktz_isr_msix;
  EXPECT_EQ(HAL_LISR_MSIX(0, 1), 0u);
}

TEST_F(ktz_test, online_flash_is_refused) {
  // A null image with a last argument of 1 is refused without an assert; the real buffer with 0
  // below must reach the flash_in_progress assert.
  I2C_Dev_State_Update(8, nullptr, 0, 1);
  std::string out = drain();
  EXPECT_NE(out.find("Online flash unsupported! Handle=0x8\n"), std::string::npos);
  EXPECT_EQ(out.find("DEBUG ASSERT"), std::string::npos);
  const u8 image[4] = {};
  I2C_Dev_State_Update(8, image, 0, 0);
  out = drain();
  EXPECT_NE(out.find("DEBUG ASSERT: flash_in_progress"), std::string::npos);
}

TEST_F(ktz_test, requests_before_the_i2c_start_are_refused) {
  // A copy, so nothing written to the device record reaches the shared table.
  hal_i2c_device d = i2c_params2[I2C_DEV_LOCAL_NVRAM];
  u8 b[2] = {3, 3};
  EXPECT_EQ(process_swr_i2c_request(&d, b, 0, 2, I2C_DIRECTION_READ), 0u);
  const std::string out = drain();
  EXPECT_NE(out.find("i2c_err: I2C Has Not Been Initialized Yet!!!\n"), std::string::npos);
  EXPECT_EQ(b[0], 3);  // refused by the gate: untouched
}

}  // namespace
