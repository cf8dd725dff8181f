/*
 * Reads the board's sensors in turn, judges each reading against its thresholds, and passes the
 * results to the power code, the event log and a table in host memory. sensor_monitoring_start
 * fills sensor_data, and each sensor_monitoring_run then reads one sensor through
 * sensor_update_state, which debounces changes. The table is kept as dev_copy: entries are changed
 * and sealed there, then copied out. vrkd_init must have accepted the host's address before
 * entries can be created, and vrkd_start must have run before readings are published. A separate
 * service prints the stored readings as rows of text.
 */
#include "firmware/bkgnd/sensor_monitoring.h"

#include <cstdio>
#include <cstring>

#include "firmware/bkgnd/services.h"
#include "firmware/board/sensor.h"
#include "firmware/hal/hal_init.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "interface/resource_info.h"

// Ties a sensor record to one table entry by its number. vrkd_alloc_idx allocates it, and whoever
// holds it gives it back through vrkd_free_idx.
struct vrkd_idx {
  u32 entry;
  u8* copy;
};

namespace {

using zbytes::le16;
using zbytes::le32;
using zbytes::put_le16;
using zbytes::put_le32;

constexpr u32 DEBOUNCE_CONFIRMATIONS = 5;
constexpr u32 DEBOUNCE_COUNT_TAKEN = 4;  // taken when the count is above this
// The comparison is strict: from 40, a reading of 43 is debounced and 44 is a jump.
constexpr u32 JUMP = 3;                  // a larger change is taken at once
// Stands in last_reading after a failed read, and makes the next good reading count as a jump.
constexpr u32 READING_INVALID = 0xFFFFFFFF;
// Shared out among the sensors: with four of them the service runs every 125 ticks.
constexpr u32 READ_ROUND_TICKS = 500;
constexpr u32 STATUS_READ_LIMIT_MS = 6000;
constexpr u32 INTERVAL_DEFAULT_S = 5;
constexpr u32 INTERVAL_MAX_S = 5;
constexpr u32 MONITORING_TABLE_DEFAULT_TICKS = 500;
constexpr u32 LP_UNITS_PER_SECOND = 100000;
constexpr u16 VRKD_ENTRY_STATUS_NEW = vrkd::STATUS_IN_USE | vrkd::STATUS_CREATED |
                                      vrkd::STATUS_PRESENT;  // 0x0B
constexpr u32 VRKD_TYPE_THERMAL = 1;

constexpr u16 EVENT_CLASS_ENVIRONMENT = 3;
constexpr u16 EVENT_SUBCLASS_TEMPERATURE = 4;

// ---- the channel's state
u8 dev_copy[vrkd::TABLE_COPY_SIZE];
u64 vrkd_host = 0;  // the table in the registered sensor-data region; 0 without one
u32 requested_update_interval = 0;
u32 vrkd_initialized = 0;
u32 vrkd_running = 0;

// ---- the monitoring's state
sensor_record sensor_data[SENSOR_MONITORING_MAX];
u32 num_sensors = 0;
u32 next_sensor = 0;
// Stays 0 until sensor_monitoring_start_host_services, so earlier changes are printed but not put
// in the event log.
u8 log_sensor_monitoring_events = 0;

// ---- the monitoring table
u32 table_start_lp = 0;

// The sensor-data region registered by the host that holds `length` bytes from `address`.
bool in_sensor_region(u64 address, u32 length) {
  const raid_resource_info& r = raid_resource_inf;
  const u32 regions =
      r.region_count < RAID_RESOURCE_MAX_REGIONS ? r.region_count : RAID_RESOURCE_MAX_REGIONS;
  for (u32 i = 0; i < regions; ++i) {
    const raid_resource_region& g = r.regions[i];
    if (g.type != RAID_REGION_TYPE_SENSOR || g.virt == 0) continue;
    if (address >= g.virt && length <= g.size && address - g.virt <= g.size - length) return true;
  }
  return false;
}

// Translates a sensor's location number into the code kept in a table entry. 0 means there is no
// code, and an entry whose location is 0 counts as free.
u32 entry_code(u32 location) {
  switch (location) {
    case 1:
      return 6;
    case 2:
      return 5;
    case 3:
      return 7;
    case 6:
      return 1;
    default:
      return 0;
  }
}

u8* copy_entry(u32 n) { return dev_copy + vrkd::ENTRIES + vrkd::ENTRY_SIZE * n; }

// Adds up the entry's 32-bit words together with the header word at BUS, so an entry is bound to
// its table's header. A sealed entry sums to 0.
u32 entry_sum(const u8* e) {
  u32 s = le32(dev_copy + vrkd::BUS);
  for (u32 w = 0; w < vrkd::ENTRY_SIZE; w += 4) s += le32(e + w);
  return s;
}
void seal_entry(u8* e) {
  // The field is zeroed first because entry_sum includes it. If the rest adds up to 0x10,
  // 0xFFFFFFF0 is stored and the total wraps to 0.
  put_le32(e + vrkd::ENTRY_CHECKSUM, 0);
  put_le32(e + vrkd::ENTRY_CHECKSUM, 0u - entry_sum(e));
}

// Writes entry n of the copy to the host's table.
void write_entry(u32 n) {
  if (vrkd_host == 0) return;
  const u64 at = vrkd_host + vrkd::ENTRIES + vrkd::ENTRY_SIZE * n;
  // Checked on each write against the regions registered at that moment; an entry that no longer
  // fits is silently not written, though the copy keeps it.
  if (!in_sensor_region(at, vrkd::ENTRY_SIZE)) return;
  std::memcpy(reinterpret_cast<void*>(at), copy_entry(n), vrkd::ENTRY_SIZE);
}

const char* type_name(u32 t) {
  static const char* const names[] = {"none", "thermal", "board_power", "chip_power"};
  return t < 4 ? names[t] : "unknown";
}
const char* entry_location_name(u32 l) {
  static const char* const names[] = {"not_present",          "internal_to_asic",
                                      "local_ambient",        "board_main_connector",
                                      "board_rear_connector", "board_other",
                                      "offboard_lumarc_sensor"};
  return l < 7 ? names[l] : "unknown";
}

// ---- monitoring helpers
u32 threshold(u32 sensor, u8 which) {
  return encl_sensor.sensor_threshold(static_cast<s32>(sensor), which);
}
bool has_thresholds(u32 sensor) {
  return !(encl_sensor.sensor_flags(static_cast<s32>(sensor)) & SENSOR_FLAG_NO_THRESHOLDS);
}
bool throttling_sensor(u32 sensor) {
  return has_thresholds(sensor) &&
         (encl_sensor.sensor_flags(static_cast<s32>(sensor)) & SENSOR_FLAG_THROTTLING);
}
// Grades a reading as 0 normal, 1 warning or 2 failure. With limits of 70 and 80, 69 gives 0, 70
// and 79 give 1, and 80 gives 2. A sensor without thresholds stays at 0.
u32 classify(u32 sensor, u32 reading) {
  if (!has_thresholds(sensor) || reading < threshold(sensor, SENSOR_THRESHOLD_WARNING_MESSAGE))
    return 0;
  return reading < threshold(sensor, SENSOR_THRESHOLD_FAILURE_MESSAGE) ? 1 : 2;
}
// Leaves *out untouched on failure. Negative results from sensor_read are errors, not readings.
bool read_sensor(u32 sensor, u32* out) {
  s32 v = 0;
  if (encl_sensor.sensor_read(static_cast<s32>(sensor), &v) < 0) return false;
  *out = static_cast<u32>(v);
  return true;
}
bool any_throttling() {
  for (u32 i = 0; i < num_sensors; ++i)
    if (sensor_data[i].throttle_state == 1) return true;
  return false;
}
// A new throttle state taken: throttling starts at once and ends only when no sensor asks.
void take_throttle(sensor_record& r, u32 demand, u32 reading) {
  if (demand == r.throttle_state) return;
  // Stored before any_throttling looks at the records, so that this sensor no longer counts itself
  // when it stops asking.
  r.throttle_state = demand;
  if (demand == 1) {
    (void)power_setting_thermal_event(1, r.sensor, static_cast<s32>(reading), 1);
  } else if (!power_enable_throttling() || !any_throttling()) {
    (void)power_setting_thermal_event(0, r.sensor, static_cast<s32>(reading), 1);
  }
}

// Reports a state without comparing it to the old one, so it can also repeat a state that still
// holds. Every call prints; the event log gets temperature sensors alone, and those just while
// logging is switched on.
void change_state(const sensor_record& r, u32 state, u32 reading) {
  const s32 s = static_cast<s32>(r.sensor);
  const char* name = encl_sensor.sensor_name(s);
  const char* unit = encl_sensor.sensor_unit(s);
  const u32 maxc = threshold(r.sensor, SENSOR_THRESHOLD_MAX_CONTINUOUS);
  const u32 caution = threshold(r.sensor, SENSOR_THRESHOLD_CAUTION);
  const u32 dead = threshold(r.sensor, SENSOR_THRESHOLD_DEAD);
  switch (state) {
    case 1:
      sob_warning("%s near operating threshold (reading=%u%s, limit=%u%s/%u%s/%u%s)\n", name,
                  reading, unit, maxc, unit, caution, unit, dead, unit);
      break;
    case 0:
      sob_info("%s falling below warning level (reading=%u%s, limit=%u%s/%u%s/%u%s)\n", name,
               reading, unit, maxc, unit, caution, unit, dead, unit);
      break;
    case 2:
      sob_alert("%s exceeding maximum operating limits (reading=%u%s, limit=%u%s/%u%s/%u%s)\n",
                name, reading, unit, maxc, unit, caution, unit, dead, unit);
      break;
    default:
      sob_alert("%s invalid state change (0x%X)\n", name, state);
      break;
  }
  if (encl_sensor.sensor_class(s) != SENSOR_KIND_TEMPERATURE || !log_sensor_monitoring_events)
    return;
  // The log numbers the states differently from the records: 1 stays 1, 0 becomes 2 and 2 becomes
  // 0.
  u16 detail = 0;
  switch (state) {
    case 1:
      detail = 1;
      break;
    case 0:
      detail = 2;
      break;
    case 2:
      detail = 0;
      break;
    default:
      sob_error("temp_change_log_event() called with bad \"state\" value. state = %u\n", state);
      return;
  }
  _log_event(EVENT_CLASS_ENVIRONMENT, EVENT_SUBCLASS_TEMPERATURE, detail, lnv_get32(lnv::pci),
             r.sensor, encl_sensor.sensor_error_type(s), reading, caution);
}

// Takes `state` as the record's state, reporting a change.
void take_state(sensor_record& r, u32 state, u32 reading) {
  if (state != r.state) change_state(r, state, reading);
  r.state = state;
}

// The debouncing of one quantity: a jump takes the value at once; otherwise a value other than
// the candidate becomes the candidate, and a candidate other than the current value is taken on
// its fifth confirmation. Answers whether `value` is to be taken now.
bool debounced(bool jump, u32 value, u32& candidate, u32& count, u32 current) {
  // Going from state 0 to 1 without a jump, the first reading of 1 makes it the candidate with
  // count 0, and the next five raise the count to 5, which is above 4. So the sixth reading in a
  // row is taken, and a single 0 in between starts over.
  if (jump || value != candidate) {
    candidate = value;
    count = 0;
    return jump;
  }
  return value != current && ++count > DEBOUNCE_COUNT_TAKEN;
}

// Reads one sensor and carries the result through state, throttling and table entry. last_reading
// is replaced near the end, because the jump test needs the one before it.
void sensor_update_state(sensor_record& r) {
  u32 reading = 0;
  if (!read_sensor(r.sensor, &reading)) {
    sob_error("Failed reading sensor %u (%s)\n", r.sensor,
              encl_sensor.sensor_name(static_cast<s32>(r.sensor)));
    if (r.handle) vrkd_set_sensor_value(r.handle, 0, 1);
    // r.time is not renewed here, so sensor_monitoring_status shows the age of the last good
    // reading.
    r.last_reading = READING_INVALID;
    return;
  }
  r.time = OS_time_get();
  const u32 state = classify(r.sensor, reading);
  const u32 unthrottle = threshold(r.sensor, SENSOR_THRESHOLD_UNTHROTTLE);
  const u32 throttle = threshold(r.sensor, SENSOR_THRESHOLD_THROTTLE);
  // Two limits keep throttling from flickering. With throttle at 90 and unthrottle at 80, a
  // reading of 90 starts the demand, 85 still holds it and 80 drops it; after that the reading
  // must reach 90 again.
  const u32 demand = throttling_sensor(r.sensor) &&
                     (r.throttle_candidate == 1 ? reading > unthrottle : reading >= throttle);
  const u32 flags = encl_sensor.sensor_flags(static_cast<s32>(r.sensor));

  // Such a sensor takes each reading at once. Its table entry is not written here but by the next
  // sensor_monitoring_run.
  if (flags & SENSOR_FLAG_NO_DEBOUNCE) {
    r.last_reading = reading;
    take_state(r, state, reading);
    take_throttle(r, demand, reading);
    return;
  }
  // The test for READING_INVALID has to come first: adding JUMP to it would wrap round to 2.
  const bool jump = r.last_reading == READING_INVALID || reading > r.last_reading + JUMP ||
                    r.last_reading > reading + JUMP;
  if (debounced(jump, state, r.candidate, r.candidate_count, r.state))
    take_state(r, state, reading);
  if (power_enable_throttling() && throttling_sensor(r.sensor)) {
    // A demand for throttling skips the debouncing: state and candidate are set here at once. The
    // call to debounced below therefore matters for ending it, which takes either a jump or five
    // confirmations.
    if (demand == 1) {
      if (r.throttle_state == 0)
        (void)power_setting_thermal_event(1, r.sensor, static_cast<s32>(reading), 1);
      r.throttle_state = 1;
      r.throttle_candidate = 1;
    }
    if (debounced(jump, demand, r.throttle_candidate, r.throttle_candidate_count, r.throttle_state))
      take_throttle(r, demand, reading);
  }
  if (r.handle) vrkd_set_sensor_value(r.handle, reading, 0);
  r.last_reading = reading;
}

// Goes by num_sensors, so it has to run before the count is reset.
void free_handles() {
  for (u32 i = 0; i < num_sensors; ++i) {
    vrkd_free_idx(sensor_data[i].handle);
    sensor_data[i].handle = nullptr;
  }
}

}  // namespace

// ---- the sensor-data channel ------------------------------------------------------------------

void vrkd_init(u64 host_address, u32 interval_s) {
  requested_update_interval = interval_s;
  if (!in_sensor_region(host_address, vrkd::TABLE_COPY_SIZE)) {
    sob_error("VRKD table 0x%llx is outside the sensor-data region\n",
              static_cast<unsigned long long>(host_address));
    return;
  }
  vrkd_host = host_address;
  std::memcpy(dev_copy, reinterpret_cast<const void*>(host_address), sizeof dev_copy);
  vrkd_initialized = 1;
}

// Does nothing without an accepted table or when sampling already runs, so it may be called again.
void vrkd_initiate_sampling() {
  if (!vrkd_initialized || vrkd_running) return;
  service_start(SERVICE_VRKD, nullptr, 0, 0);
  service_start(SERVICE_SENSOR_MONITORING, nullptr, 0, 0);
}

// The entries are created before vrkd_running lets vrkd_set_sensor_value publish into them.
void vrkd_start(void*) {
  vrkd_create_entry(1);
  vrkd_create_entry(2);
  vrkd_running = 1;
}

// Pauses publishing. The entries stay in place, so vrkd_restart can go on without creating them
// again.
void vrkd_stop() {
  UART_Print(0, "Stopping VRKD\n");
  vrkd_running = 0;
}

void vrkd_restart(void*) {
  UART_Print(0, "Restarting VRKD\n");
  vrkd_running = 1;
}

// Adds an entry for the sensor at this location, unless there is no such sensor or a present entry
// with the same code and a correct checksum exists. The first free entry is used, and a full table
// is reported and left as it is.
void vrkd_create_entry(u32 location) {
  if (!vrkd_initialized) return;
  const s32 sensor = encl_sensor.sensor_lookup_vrkd(SENSOR_KIND_TEMPERATURE,
                                                    static_cast<u8>(location), SENSOR_FLAG_VRKD, 0);
  if (sensor < 0) return;
  const u32 code = entry_code(location);
  for (u32 n = 0; n < vrkd::ENTRY_COUNT; ++n) {
    const u8* e = copy_entry(n);
    if (code != 0 && le32(e + vrkd::LOCATION) == code &&
        (le16(e + vrkd::STATUS) & vrkd::STATUS_PRESENT) && entry_sum(e) == 0)
      return;
  }
  u32 n = 0;
  while (n < vrkd::ENTRY_COUNT && le32(copy_entry(n) + vrkd::LOCATION) != 0) ++n;
  if (n == vrkd::ENTRY_COUNT) {
    UART_Print(0, "No room to add sensor %u to VRKD table\n", static_cast<u32>(sensor));
    return;
  }
  u8* e = copy_entry(n);
  std::memset(e, 0, vrkd::ENTRY_SIZE);
  put_le32(e + vrkd::TYPE, VRKD_TYPE_THERMAL);
  put_le32(e + vrkd::LOCATION, entry_code(static_cast<u32>(encl_sensor.sensor_loc_vrkd(sensor))));
  put_le32(e + vrkd::CAUTION, encl_sensor.sensor_threshold(sensor, SENSOR_THRESHOLD_CAUTION));
  put_le32(e + vrkd::MAX_CONTINUOUS,
           encl_sensor.sensor_threshold(sensor, SENSOR_THRESHOLD_MAX_CONTINUOUS));
  put_le16(e + vrkd::STATUS, VRKD_ENTRY_STATUS_NEW);
  // Sealing comes last before the copy is written out, since any later change to the entry would
  // upset its checksum.
  seal_entry(e);
  write_entry(n);
}

// Finds the first entry with the location's code. Null means the location has no code, no entry
// carries it, or memory ran out; callers treat these alike.
vrkd_idx* vrkd_alloc_idx(u32 location) {
  const u32 code = entry_code(location);
  if (code == 0) return nullptr;
  for (u32 n = 0; n < vrkd::ENTRY_COUNT; ++n) {
    if (le32(copy_entry(n) + vrkd::LOCATION) != code) continue;
    void* block = nullptr;
    if (OS_byte_allocate(&System_Memory, &block, sizeof(vrkd_idx)) != 0 || !block) return nullptr;
    auto* h = static_cast<vrkd_idx*>(block);
    h->entry = n;
    h->copy = dev_copy;
    return h;
  }
  return nullptr;
}

void vrkd_free_idx(vrkd_idx* handle) {
  if (handle) (void)OS_byte_free(handle);
}

// Publishes one reading. It is dropped without a handle, while sampling is stopped, or for an
// entry not marked in use. The update count rises for failed reads as well, so the host can see
// that the entry is still served.
void vrkd_set_sensor_value(vrkd_idx* handle, u32 value, u32 failed) {
  if (!handle || !vrkd_running) return;
  if (handle->entry >= vrkd::ENTRY_COUNT) {
    UART_Print(0, "Invalid VRKD index %u\n", handle->entry);
    return;
  }
  u8* e = copy_entry(handle->entry);
  u16 status = le16(e + vrkd::STATUS);
  if (!(status & vrkd::STATUS_IN_USE)) return;
  status = static_cast<u16>(failed ? (status | vrkd::STATUS_READ_FAILED)
                                   : (status & ~vrkd::STATUS_READ_FAILED));
  put_le16(e + vrkd::STATUS, status);
  put_le32(e + vrkd::UPDATE_COUNT, le32(e + vrkd::UPDATE_COUNT) + 1);
  put_le32(e + vrkd::READING, value);
  seal_entry(e);
  write_entry(handle->entry);
}

u32 vrkd_update_interval_sec() { return requested_update_interval; }

// Prints the local copy, not the host's memory. entry_names is indexed by the entry number, so it
// needs a name for each of the table's entries.
void vrkd_print_status() {
  if (vrkd_host == 0) {
    UART_Print(0, "No VRKD table was located in host memory\n");
    return;
  }
  static const char* const entry_names[] = {"on_board_temp", "capacitor_temp", "unknown"};
  UART_Print(0, "VRKD Device:\n");
  UART_Print(0, "  version = 0x%X\n", le32(dev_copy + vrkd::VERSION));
  UART_Print(0, "    bus          = %u\n", le16(dev_copy + vrkd::BUS));
  UART_Print(0, "    device       = %u\n", le16(dev_copy + vrkd::DEVICE));
  UART_Print(0, "    capabilities = 0x%08X\n", le32(dev_copy + vrkd::CAPABILITIES));
  UART_Print(0, "    checksum     = 0x%08X\n", le32(dev_copy + vrkd::CHECKSUM));
  for (u32 n = 0; n < vrkd::ENTRY_COUNT; ++n) {
    const u8* e = copy_entry(n);
    const u32 type = le32(e + vrkd::TYPE);
    const u32 location = le32(e + vrkd::LOCATION);
    UART_Print(0, "      VRKD Sensor %s (%u)\n", entry_names[n], n);
    UART_Print(0, "        Type              = %s (0x%X)\n", type_name(type), type);
    UART_Print(0, "        Location          =  %s (0x%X)\n", entry_location_name(location),
               location);
    UART_Print(0, "        Caution Threshold =  %u C\n", le32(e + vrkd::CAUTION));
    UART_Print(0, "        Max Continuous    =  %u C\n", le32(e + vrkd::MAX_CONTINUOUS));
    UART_Print(0, "        Config            = 0x%X\n", le16(e + vrkd::CONFIG));
    UART_Print(0, "        Status            = 0x%X\n", le16(e + vrkd::STATUS));
    UART_Print(0, "        Reading           =  %u C\n", le32(e + vrkd::READING));
    UART_Print(0, "        Update Count      =  %u\n", le32(e + vrkd::UPDATE_COUNT));
    UART_Print(0, "        Checksum          = 0x%08X\n", le32(e + vrkd::ENTRY_CHECKSUM));
  }
}

// ---- sensor monitoring ------------------------------------------------------------------------

void sensor_monitoring_start(void*) {
  free_handles();
  num_sensors = 0;
  next_sensor = 0;
  const u32 count = encl_sensor.sensor_count();
  for (u32 s = 0; s < count; ++s) {
    if (!encl_sensor.sensor_index_is_valid(static_cast<s32>(s))) continue;
    const u32 flags = encl_sensor.sensor_flags(static_cast<s32>(s));
    if (!(flags & (SENSOR_FLAG_MONITORED | SENSOR_FLAG_VRKD))) continue;
    if (num_sensors == SENSOR_MONITORING_MAX) {
      UART_Print(0, "Attempting to register too many sensors\n");
      continue;
    }
    bool listed = false;
    for (u32 i = 0; i < num_sensors; ++i) listed = listed || sensor_data[i].sensor == s;
    if (listed) {
      UART_Print(0, "Attempting to monitor one sensor multiple times\n");
      continue;
    }
    const char* name = encl_sensor.sensor_name(static_cast<s32>(s));
    UART_Print(0, "Monitoring sensor %s\n", name);
    // The record counts as monitored before its first read, so a sensor that fails now is still
    // tried again in later rounds.
    sensor_record& r = sensor_data[num_sensors++];
    r = {};
    r.sensor = s;
    r.last_reading = READING_INVALID;
    r.candidate_count = DEBOUNCE_CONFIRMATIONS;
    r.throttle_candidate_count = DEBOUNCE_CONFIRMATIONS;
    u32 reading = 0;
    if (!read_sensor(s, &reading)) {
      UART_Print(0, "Initial sensor read failed %u (%s)\n", s, name);
      continue;
    }
    r.time = OS_time_get();
    r.last_reading = reading;
    const u32 state = classify(s, reading);
    if (state != 0) change_state(r, state, reading);
    r.state = state;
    r.candidate = state;
    if (power_enable_throttling()) {
      r.throttle_state =
          throttling_sensor(s) && reading >= threshold(s, SENSOR_THRESHOLD_THROTTLE) ? 1 : 0;
      if (r.throttle_state)
        (void)power_setting_thermal_event(1, s, static_cast<s32>(reading), 1);
    }
    r.throttle_candidate = r.throttle_state;
  }
  // Every sensor is read once a round; without sensors the round stays its own length.
  service_set_period(SERVICE_SENSOR_MONITORING,
                     num_sensors ? READ_ROUND_TICKS / num_sensors : READ_ROUND_TICKS);
}

// Second stage, once the host can be served: connects the records to table entries, switches event
// logging on and sets the period the host asked for. The service is started first because the
// handles go into records that sensor_monitoring_start fills.
void sensor_monitoring_start_host_services() {
  service_start(SERVICE_SENSOR_MONITORING, nullptr, 0, 0);
  const u32 count = encl_sensor.sensor_count();
  for (u32 s = 0; s < count; ++s) {
    if (!encl_sensor.sensor_index_is_valid(static_cast<s32>(s))) continue;
    if (!(encl_sensor.sensor_flags(static_cast<s32>(s)) & SENSOR_FLAG_VRKD)) continue;
    vrkd_idx* h = vrkd_alloc_idx(static_cast<u32>(encl_sensor.sensor_loc_vrkd(static_cast<s32>(s))));
    bool shared = false;
    // A table entry may have one source. A second sensor that leads to the same entry is refused
    // and its handle freed.
    for (u32 i = 0; h && i < num_sensors; ++i)
      shared = shared || (sensor_data[i].handle && sensor_data[i].handle->entry == h->entry);
    if (!h || shared) {
      vrkd_free_idx(h);
      sob_error("Attempting to update VRKD reading from multiple sensors\n");
      continue;
    }
    UART_Print(0, "VRKD Monitoring sensor %s\n", encl_sensor.sensor_name(static_cast<s32>(s)));
    sensor_record* r = nullptr;
    for (u32 i = 0; i < num_sensors; ++i)
      if (sensor_data[i].sensor == s) r = &sensor_data[i];
    if (r) {
      // The record now owns the handle; free_handles gives it back at the next start.
      r->handle = h;
    } else {
      vrkd_free_idx(h);
      sob_error("Attempting to update VRKD reading from multiple sensors\n");
    }
  }
  // Set before the loop below, so that warnings found before logging was on are now reported again
  // and reach the event log.
  log_sensor_monitoring_events = 1;
  for (u32 i = 0; i < num_sensors; ++i) {
    if (sensor_data[i].state != 0)
      change_state(sensor_data[i], sensor_data[i].state, sensor_data[i].last_reading);
    if (sensor_data[i].throttle_state == 1)
      (void)power_setting_thermal_event(1, sensor_data[i].sensor,
                                        static_cast<s32>(sensor_data[i].last_reading), 1);
  }
  if (num_sensors) {
    const u32 asked = vrkd_update_interval_sec();
    // An interval outside 1 to 5 seconds, 0 included, becomes 5. It covers a whole round, hence
    // the division by the number of sensors below.
    const u32 interval = asked >= 1 && asked <= INTERVAL_MAX_S ? asked : INTERVAL_DEFAULT_S;
    service_set_period(SERVICE_SENSOR_MONITORING, interval * SERVICE_TICKS_PER_SECOND / num_sensors);
  }
}

// Reads one sensor per call, so a full round takes num_sensors calls. The table entries, by
// contrast, are all refreshed on each call from the stored readings.
void sensor_monitoring_run() {
  if (!cache_host.cache_board_present() || num_sensors == 0) return;
  for (u32 i = 0; i < num_sensors; ++i)
    vrkd_set_sensor_value(sensor_data[i].handle, sensor_data[i].last_reading, 0);
  if (next_sensor >= num_sensors) next_sensor = 0;
  sensor_update_state(sensor_data[next_sensor]);
  next_sensor = next_sensor + 1 >= num_sensors ? 0 : next_sensor + 1;
}

void sensor_monitoring_status() {
  UART_Print(0, "Every sensor must be read every %ums\n", STATUS_READ_LIMIT_MS);
  UART_Print(0, "Monitored Sensors:\n");
  const u32 now = OS_time_get();
  for (u32 i = 0; i < num_sensors; ++i) {
    const sensor_record& r = sensor_data[i];
    // The unsigned difference stays right across a wrap of the tick count. An age of 6000 ms or
    // more is marked as over the limit.
    const u32 ago = (now - r.time) * 1000 / SERVICE_TICKS_PER_SECOND;
    UART_Print(0, "   %32s: %5u read %3ums ago%s\n",
               encl_sensor.sensor_name(static_cast<s32>(r.sensor)), r.last_reading, ago,
               ago > STATUS_READ_LIMIT_MS - 1 ? " - OVER TIME LIMIT" : "");
  }
}

u32 sensor_monitoring_over_temp() { return power_enable_throttling() && any_throttling() ? 1 : 0; }

// Reads the throttling sensors out of turn, without moving next_sensor. These readings count as
// confirmations in the debouncing like any others.
void sensor_monitoring_update_throttle() {
  if (!power_enable_throttling() || !service_running(SERVICE_SENSOR_MONITORING)) return;
  for (u32 i = 0; i < num_sensors; ++i)
    if (throttling_sensor(sensor_data[i].sensor)) sensor_update_state(sensor_data[i]);
}

u32 sensor_monitoring_count() { return num_sensors; }
// Null past the last record. The pointer leads into sensor_data itself, whose records are
// rewritten by the next start.
const sensor_record* sensor_monitoring_record(u32 position) {
  return position < num_sensors ? &sensor_data[position] : nullptr;
}

// ---- the monitoring table ---------------------------------------------------------------------

void monitoring_table_start(void* parameters) {
  UART_Print(0, "Starting Monitoring Table\n");
  u32 ticks = MONITORING_TABLE_DEFAULT_TICKS;
  if (parameters) {
    u32 seconds = 0;
    // Copied byte by byte, so the parameter block needs no particular alignment.
    std::memcpy(&seconds, parameters, sizeof seconds);
    ticks = seconds * SERVICE_TICKS_PER_SECOND;
  }
  service_set_period(SERVICE_MONITORING_TABLE, ticks);
  char line[256];
  size_t used = static_cast<size_t>(std::snprintf(line, sizeof line, ",Time(s),"));
  // snprintf answers the length it would have needed, so used can pass the end of the line. The
  // loop test stops then, before the remaining size could wrap, and the line is printed cut short.
  for (u32 i = 0; i < num_sensors && used < sizeof line; ++i)
    used += static_cast<size_t>(
        std::snprintf(line + used, sizeof line - used, "%s%s", i ? "," : "",
                      encl_sensor.sensor_name(static_cast<s32>(sensor_data[i].sensor))));
  UART_Print(0, "%s\n", line);
  table_start_lp = OS_LP_Timer();
}

void monitoring_table_run() {
  // The row is printed without a timestamp to keep its columns plain; timestamps are turned on
  // again just if they were on before.
  const bool stamped = UART_timestamps_enabled() != 0;
  if (stamped) UART_disable_timestamps();
  char line[256];
  // The first column is whole seconds since monitoring_table_start: 250000 timer units give 2.
  size_t used = static_cast<size_t>(std::snprintf(
      line, sizeof line, ",%u,", (OS_LP_Timer() - table_start_lp) / LP_UNITS_PER_SECOND));
  for (u32 i = 0; i < num_sensors && used < sizeof line; ++i)
    used += static_cast<size_t>(std::snprintf(line + used, sizeof line - used, "%s%u",
                                              i ? "," : "", sensor_data[i].last_reading));
  UART_Print(0, "%s\n", line);
  if (stamped) UART_enable_timestamps();
}

void monitoring_table_stop() { UART_Print(0, "Stopping Monitoring Table\n"); }

// Zeroes the handles without freeing them, so it fits only where the byte pool is reset too.
void sensor_monitoring_reset_state() {
  std::memset(dev_copy, 0, sizeof dev_copy);
  vrkd_host = 0;
  requested_update_interval = 0;
  vrkd_initialized = 0;
  vrkd_running = 0;
  std::memset(sensor_data, 0, sizeof sensor_data);  // handles went with the byte pool
  num_sensors = 0;
  next_sensor = 0;
  log_sensor_monitoring_events = 0;
  table_start_lp = 0;
}
