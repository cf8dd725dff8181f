// Drive LEDs: each bay's fault, predictive-failure, activity (online, rebuilding), locate and
// do-not-remove state, computed per drive index from the drive record, the configuration and the
// background operations, kept in the record's `led` sub-record and handed to the enclosure layer
// (SES slot elements or I2C backplane / carrier LEDs). In HBA pass-through the host may override
// each LED of a direct-attached drive; the six getters give the host's view.
//
// Locking: mrv_lock guards the LED sub-records, `update_needed` and the pass flags. A pass runs
// without it (enclosure calls send commands and I2C transfers, which must never run under it) and
// takes it only around each drive's short record update. Threads that complete I/O, interrupt
// context and foreign threads never run a pass: they mark the drive and leave the work to the
// background task (`led_update_needed`).
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "firmware/hal/drive_leds_entry.h"
#include "kernel/types.h"

// DriveControlLed bits.
inline constexpr u8 LED_CTL_FAULT = 1u << 0;
inline constexpr u8 LED_CTL_PREDICTIVE = 1u << 1;
inline constexpr u8 LED_CTL_IDENTIFY = 1u << 3;
inline constexpr u8 LED_CTL_IDENTIFY_WITH_FAULT = 1u << 4;
inline constexpr u8 LED_CTL_ACTIVITY_MASK = 0xE0;  // bits 5..7: the activity kind
inline constexpr u8 LED_CTL_ACTIVITY_BUSY = 0x40;  // rebuilding, erasing or expanding
inline constexpr u8 LED_CTL_ACTIVITY_ONLINE = 0x80;
inline constexpr u8 LED_CTL_ACTIVITY_NONE = 0xA0;
inline constexpr u8 LED_CTL_REBUILD_BIT = 1u << 6;

// DriveActivity_OnlineLedState values.
inline constexpr u32 LED_ONLINE_NOT_CONFIGURED = 1;
inline constexpr u32 LED_ONLINE_MEMBER = 2;
inline constexpr u32 LED_ONLINE_SPARE = 32;
inline constexpr u32 LED_ONLINE_FAILED = 64;

// DriveFault_LocateLedState values and bits.
inline constexpr u32 LED_FAULT_INITIAL = 1;
inline constexpr u32 LED_FAULT_LOCATE = 0x100;
inline constexpr u32 LED_FAULT_PREDICTIVE = 0x200;
inline constexpr u32 LED_FAULT_FAILED = 0x400;

// Host override slots (`overrides`), in stored order.
inline constexpr u32 LED_OVERRIDE_PRDFAIL = 0;
inline constexpr u32 LED_OVERRIDE_OK = 1;
inline constexpr u32 LED_OVERRIDE_REBUILD = 2;
inline constexpr u32 LED_OVERRIDE_DO_NOT_REMOVE = 3;
inline constexpr u32 LED_OVERRIDE_IDENTIFY = 4;
inline constexpr u32 LED_OVERRIDE_FAULT = 5;
inline constexpr u32 LED_OVERRIDE_COUNT = 6;

// The locate (blink) record the host's locate command fills. Host-visible layout, little-endian;
// the bytes between `elapsed` and `drive` belong to the drive exerciser of background operations.
inline constexpr u32 BLINK_RECORD_SIZE = 308;
inline constexpr u32 BLINK_DRIVES = 32;
inline constexpr u8 BLINK_LOCATE = 1u << 0;
struct blink_record {
  u32 duration;
  u32 elapsed;
  u8 legacy[256];
  u16 extended_offset;
  u16 extended_length;
  u32 reply_length;
  u32 reply_written;
  u8 drive[BLINK_DRIVES];
};
static_assert(sizeof(blink_record) == BLINK_RECORD_SIZE);
static_assert(offsetof(blink_record, legacy) == 8);
static_assert(offsetof(blink_record, extended_offset) == 264);
static_assert(offsetof(blink_record, drive) == 276);
static_assert(std::has_unique_object_representations_v<blink_record>);

// Module state.
extern std::atomic<u8> led_update_needed;  // a deferred recomputation waits for the background task
extern u8 update_leds_busy;                // a pass is running (mrv_lock)
extern u8 update_leds_again;               // a request arrived while it ran (mrv_lock)
extern blink_record* blink_data;           // null until encl_init

// Hot plug's: the drive it is bringing up, 32 when none. Its LEDs show no fault meanwhile.
inline constexpr u32 HOT_PLUG_SPINUP_NONE = 32;
extern u32 hot_plug_spinup_drive;

// Marks every present drive and leaves the recomputation to the background task.
void update_drive_leds_in_background();
// Applies the locate requests of the drives behind expanders.
void ses_drive_locate_led();
// Allocates and zeroes the locate record.
void encl_init();
// The initial LED state of a drive record that is being set up.
void drive_led_initialize(u32 index);

// The host's view of one LED (0 or 1, or the override byte in pass-through); 0 for an index
// outside 0..31.
u8 drive_led_get_prdfail(u32 index);
u8 drive_led_get_ok(u32 index);
u8 drive_led_get_rebuild(u32 index);
u8 drive_led_get_do_not_remove(u32 index);
u8 drive_led_get_identify(u32 index);
u8 drive_led_get_fault(u32 index);
// Host pass-through control: six override bytes in `overrides` order. An index outside 0..31 or
// a null buffer changes nothing.
void drive_led_set_overrides(u32 index, const u8* overrides);
// Console display of a drive's overrides.
void drive_led_show_overrides(u32 index);

// No encryption LED and no encryption status on this controller.
u32 get_encryption_LED_status();
u32 enc_get_idctrl_status();
