// The LED tests of the diagnostic queue: the controller LED test blinks the controller's LED
// register, the enclosure LED test lights one pattern on every bay of every enclosure (SES
// enclosure processors and the direct-attached I2C cages) or switches it off again.
//
// The blink sleeps between its steps with the global lock free, so the host's commands keep
// completing while a technician watches the LEDs.
#include <algorithm>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/nvram/nv_buffer.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u16 LED_BLINK = 1;
constexpr u32 BLINKS_MIN = 5;
constexpr u32 BLINKS_MAX = 20;
constexpr u32 LEDS_ALL = 255;
constexpr u32 BLINK_HALF_TICKS = 50;  // 500 ms on, 500 ms off

constexpr u16 ENCL_SHOW_A = 1, ENCL_SHOW_B = 32, ENCL_STOP_A = 16, ENCL_STOP_B = 64;
constexpr u8 ELEMENT_DEVICE_SLOT = 0x17;
constexpr u8 CONTROL_ELEMENT_SELECT = 0x80;
constexpr u32 PATTERNS = 6;
constexpr u16 ALL_SHOWN = 0x3F;
constexpr u8 PATTERN_MASK[4] = {0x40, 0x82, 0x02, 0x20};
constexpr u32 LED_TEST_CAGE_BAYS = 4;  // bays of a direct-attached cage (drives 4 g .. 4 g + 3)

struct led_pattern {
  const char* line;
  const char* line2;
  u8 bits[4];
  u8 bay_led;  // what a direct-attached cage's bay shows for it
};
// The bay LED byte of a cage bay for each colour: green online, blinking green rebuild, blue
// locate, yellow fault, blinking yellow predictive failure.
constexpr u8 CAGE_ONLINE = 0x10, CAGE_REBUILD = 0x40, CAGE_LOCATE = 0x08, CAGE_FAULT = 0x01,
             CAGE_PREDICTIVE = 0x02;
const led_pattern kPatterns[PATTERNS] = {
    {"---GREEN---\n", nullptr, {0, 0x80, 0, 0}, CAGE_ONLINE},
    {"---BLINKING GREEN---\n", nullptr, {0, 0x02, 0, 0}, CAGE_REBUILD},
    {"---BLUE---\n", nullptr, {0, 0, 0x02, 0}, CAGE_LOCATE},
    {"---BLINKING YELLOW---\n", "---BLUE---\n", {0x40, 0, 0x02, 0}, CAGE_PREDICTIVE | CAGE_LOCATE},
    {"---YELLOW---\n", nullptr, {0, 0, 0, 0x20}, CAGE_FAULT},
    {"---BLINKING YELLOW---\n", nullptr, {0x40, 0, 0, 0}, CAGE_PREDICTIVE},
};

// The pattern cycle and the last request's element type and mask, kept until the driver is
// unloaded; changed only by the background task.
u16 bp_LED_tests_run = 0;
u8 LastElementType = 0;
u8 Last_Select[4] = {};
bool rand_initialize = false;

// Every bay of every direct-attached I2C cage: the pattern's bay byte, or (stop) the drive's own
// LED state back.
void send_to_cages(const led_pattern* p) {
  for (u32 box = 0; box < BP_SIGNAL_GROUPS; ++box) {
    if (!sas_enclosure[box].present) continue;
    const u8 protocol = sas_enclosure[box].protocol;
    if (protocol != BOX_PROTOCOL_I2C_CARRIERS && protocol != BOX_PROTOCOL_I2C_BACKPLANE) continue;
    for (u32 bay = 0; bay < LED_TEST_CAGE_BAYS; ++bay) {
      const u32 drive = box * LED_TEST_CAGE_BAYS + bay;
      if (p)
        encl_drive.i2c_bay_led_write(drive, p->bay_led);
      else
        encl_drive.i2c_led_set(drive);
    }
  }
}

// Applies one element value to every element of the type in every SES enclosure (the select bit
// reaches a control byte only where the mask has it), and the pattern to the I2C cages.
void SendToAllEnclosure(u8 type, const u8 data[4], const u8 mask[4], const led_pattern* p) {
  LastElementType = type;
  std::memcpy(Last_Select, mask, sizeof Last_Select);
  u8 value[4];
  std::memcpy(value, data, sizeof value);
  value[0] |= CONTROL_ELEMENT_SELECT;
  for (u16 sep = FindNextDevice(DIAG_NO_DEVICE, FIND_ACTIVE_SES_SEP); sep != DIAG_NO_DEVICE;
       sep = FindNextDevice(sep, FIND_ACTIVE_SES_SEP)) {
    const u32 count = GetTotalNumberOfElements(sep, type);
    if (count == 0) continue;
    nv_buffer values(count * sizeof value);
    if (!values.data()) continue;
    for (u32 e = 0; e < count; ++e) std::memcpy(values.data() + e * sizeof value, value, sizeof value);
    (void)SetSelectedEnclosureControl(sep, type, values.data(), values.size(), mask);
  }
  send_to_cages(p);
}

// The LED register and its software copy (which the console and a lockup report show).
void set_controller_leds(u32 value) {
  HAL_API_LEDs_Write(value);
  __atomic_store_n(&leds_save, value, __ATOMIC_RELAXED);
}

u32 draw_pattern() {
  // The generator may repeat itself: after six draws without a new pattern the lowest one not
  // shown in this cycle is taken.
  for (u32 tries = 0; tries < PATTERNS; ++tries) {
    const u32 c = static_cast<u32>(fw::rand()) % PATTERNS;
    if (!(bp_LED_tests_run & (1u << c))) return c;
  }
  for (u32 c = 0; c < PATTERNS; ++c)
    if (!(bp_LED_tests_run & (1u << c))) return c;
  return 0;
}

}  // namespace

u32 diag_execute_LED_test(u16 subtest, u32 iterations) {
  diag_result_begin(DIAG_TEST_CONTROLLER_LED, subtest);
  if (subtest != LED_BLINK) {
    UART_Print(0, "Invalid LED Test\n");
    diag_result_end(DIAG_ERR_INVALID);
    return 0;
  }
  const u32 count = std::clamp(iterations, BLINKS_MIN, BLINKS_MAX);
  UART_Print(0, "CONTROLLER BLINK TIME = %u\n", count);
  for (u32 i = 0; i < count; ++i) {
    set_controller_leds(LEDS_ALL);
    (void)OS_sleep(BLINK_HALF_TICKS);
    set_controller_leds(0);
    (void)OS_sleep(BLINK_HALF_TICKS);
    UART_Print(0, ".");
  }
  UART_Print(0, "\n");
  diag_result_end(DIAG_PASSED);
  return 0;
}

void diag_execute_enclosure_LED_test(u16 subtest) {
  diag_result_begin(DIAG_TEST_ENCLOSURE_LED, subtest);
  if (!rand_initialize) {
    fw::srand(OS_LP_Timer());
    rand_initialize = true;
  }
  if (subtest == ENCL_SHOW_A || subtest == ENCL_SHOW_B) {
    if (bp_LED_tests_run == ALL_SHOWN) bp_LED_tests_run = 0;
    const u32 c = draw_pattern();
    bp_LED_tests_run = static_cast<u16>(bp_LED_tests_run | (1u << c));
    const led_pattern& p = kPatterns[c];
    UART_Print(0, "%s", p.line);
    if (p.line2) UART_Print(0, "%s", p.line2);
    SendToAllEnclosure(ELEMENT_DEVICE_SLOT, p.bits, PATTERN_MASK, &p);
    const u32 code = c / 2 + 0x80 * (c % 2);
    UART_Print(0, "LED test is %u\n", code);
    diag_result_details(code, 0);
    diag_result_end(DIAG_PASSED);
    return;
  }
  if (subtest == ENCL_STOP_A || subtest == ENCL_STOP_B) {
    UART_Print(0, "STOP LED BLINKING\n");
    const u8 zero[4] = {};
    const u8 mask[4] = {Last_Select[0], Last_Select[1], Last_Select[2], Last_Select[3]};
    SendToAllEnclosure(LastElementType ? LastElementType : ELEMENT_DEVICE_SLOT, zero, mask,
                       nullptr);
    diag_result_end(DIAG_PASSED);
    return;
  }
  UART_Print(0, "Invalid Enclosure LED Test!\n");
  diag_result_end(DIAG_ERR_INVALID);
}

void diag_led_reset() {
  bp_LED_tests_run = 0;
  LastElementType = 0;
  std::memset(Last_Select, 0, sizeof Last_Select);
  rand_initialize = false;
}
