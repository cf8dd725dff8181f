// The HAL I2C device layer: device table, the gate and deferred NVRAM writes, the transfer with
// presence check, retries and page splitting, the start, the bus reset and the completion wait.
#include "firmware/hal/hal_i2c.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "firmware/hal/hal_i2c_device.h"
#include "firmware/hal/board_entry.h"
#include "firmware/hal/cache_tasks.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/hal/hal_selka.h"
#include "firmware/hal/reset_state.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/i2c_addresses.h"

using namespace hw;

namespace {

constexpr u32 ATTEMPTS_MAX = 3;
// Page size used where a device gives none.
constexpr u32 PAGE_DEFAULT = 256;
constexpr u32 EVENT_WAIT_UNITS = I2C_EVENT_TIMEOUT_TICKS / OS_TICKS_PER_WAIT_UNIT;
constexpr u32 DEFERRAL_NOT_DEFERRABLE = 2;
constexpr u32 DEFERRAL_REFUSED = 3;

// Positional: the values must stay in the order of the fields of hal_i2c_device.
constexpr hal_i2c_device entry(u32 handle, u32 kind, u8 bus, u8 address, u32 size, u32 warn,
                               u32 page, u32 offset_width) {
  return {handle, kind, bus, address, size, warn, page, 0, offset_width, "Unknown"};
}

bool is_bus0(const hal_i2c_device* d, u8 address) {
  return d->bus == I2C_BUS_ENGINE && d->address == address;
}
bool is_local_nvram(const hal_i2c_device* d) { return is_bus0(d, I2C_ADDR_LOCAL_NVRAM); }
bool is_cache_nvram(const hal_i2c_device* d) { return is_bus0(d, I2C_ADDR_CACHE_NVRAM); }
// The handle is range-checked before it is used as an index. The address is compared too, so a
// copy or temporary record carrying a table handle does not pass.
bool is_table_entry(const hal_i2c_device* d) {
  return d->device_handle < I2C_DEVICE_COUNT && d == &i2c_params2[d->device_handle];
}
bool interrupts_enabled() { return OS_interrupt_status_get() == 1; }

bool i2c_working() { return (sw_raid_feature_flags & SW_RAID_I2C_WORKING) != 0; }
void set_i2c_working(bool on) {
  if (on)
    sw_raid_feature_flags |= SW_RAID_I2C_WORKING;
  else
    sw_raid_feature_flags &= static_cast<u16>(~SW_RAID_I2C_WORKING);
}

void select_bus(u8 bus) {
  if (gen_hal_reg.select_bus) {
    gen_hal_reg.select_bus(bus);
  } else {
    UART_Print(0, "i2c bus selection not initialized!\n");
    HAL_DEBUG_BREAK();
  }
}

void zero_fill(u8* buffer, u32 count) {
  if (buffer && count) std::memset(buffer, 0, count);
}

// One attempt of a write: chunks that end at page boundaries (except on register devices).
u32 write_chunked(hal_i2c_device* d, u32 offset, u32 count, const u8* source) {
  const u32 page_boundary = d->page_boundary;
  HAL_DEBUG_CHECK(page_boundary);
  // The check above only reports, so a boundary of 0 still gets here; the default keeps the modulo
  // below from dividing by zero.
  const u32 page = page_boundary ? page_boundary : PAGE_DEFAULT;
  u32 done = 0;
  while (done < count) {
    const u32 at = offset + done;
    u32 chunk = count - done;
    // Memory parts wrap within a page when a write runs past its end. With page 32, offset 30 and
    // count 40, the chunks are 2, 32 and 6 bytes; later ones start on a boundary.
    if (d->device_kind != I2C_KIND_REGISTER) chunk = std::min(chunk, page - at % page);
    const u32 n = selka_i2c_write_api(d, at, chunk, source + done);
    // No progress ends the attempt. A short but nonzero answer goes on from where it stopped, and
    // the caller sees a shortfall in the returned count.
    if (n == 0) break;
    done += n;
  }
  if (done != count) UART_Print(0, "i2c_err: bad write to device 0x%x\n", d->address);
  return done;
}

bool take(os_mutex* m) { return OS_mutex_get(m, OS_WAIT_FOREVER) == OS_SUCCESS; }

// Takes and releases one of the outer mutexes of the bus reset.
void pass_through_mutex(os_mutex* m) {
  // Waits for whoever holds the mutex and gives it straight back, so nothing stays locked
  // afterwards.
  u32 osReturn = OS_mutex_get(m, OS_WAIT_FOREVER);
  HAL_DEBUG_CHECK(osReturn == OS_SUCCESS);
  osReturn = OS_mutex_put(m);
  HAL_DEBUG_CHECK(osReturn == OS_SUCCESS);
}

// Engine start, with the transfer mutex held. *leds_due tells the caller to refresh the drive
// LEDs once it has released the mutex.
// A board without an engine answers every NV access "not up yet"; the log says so once a start
// for each kind of ask (device, bus, direction and length), so the asks that come again and again
// (every configuration save writes the NVRAM signature) do not fill it. Asks past the table's
// size are not reported.
constexpr u32 NOT_UP_ASKS_MAX = 32;
// Relaxed order is enough, as a row guards no other data; it only decides whether a line is
// logged.
std::atomic<u64> i2c_not_up_asks[NOT_UP_ASKS_MAX];

// The fields do not overlap in the key: count in bits 0 to 31, direction in bit 32, bus from bit
// 40, address from bit 48. A 4-byte write to address 0x50 on bus 0 gives 0x8050000100000004.
bool first_not_up_ask(const hal_i2c_device* d, bool write, u32 count) {
  // 0 marks a free row; every key has bit 63 set.
  const u64 key = 1ull << 63 | u64{d->address} << 48 | u64{d->bus} << 40 | u64{write} << 32 | count;
  for (std::atomic<u64>& row : i2c_not_up_asks) {
    u64 seen = row.load(std::memory_order_relaxed);
    // When another thread takes the row first, the failed exchange loads that thread's key into
    // seen, so the next test still recognises the same ask.
    if (seen == 0 && row.compare_exchange_strong(seen, key, std::memory_order_relaxed)) return true;
    if (seen == key) return false;
  }
  return false;
}

// Entered with the transfer mutex held and left the same way, though it is let go for a while in
// between. Answers 0 also when there is no engine; 1 means register setup failed.
u32 hal_i2c_init(bool* leds_due) {
  if (!gen_hal_reg.i2c_engine_regs) {
    UART_Print(0, "HAL I2C bus not detected. \n");
    // Each start reports the refused asks afresh.
    for (std::atomic<u64>& row : i2c_not_up_asks) row.store(0, std::memory_order_relaxed);
    // Requests then answer "i2c not up yet" instead of "not initialized" with a debug break.
    i2c_initialized = 1;
    return 0;
  }
  if (gen_hal_reg.gpio_init) gen_hal_reg.gpio_init();
  // The register addresses must be assigned before the setup below, which works through them.
  selka_i2c_assign_registers_api(gen_hal_reg.i2c_engine_regs, gen_hal_reg.bte_control,
                                 gen_hal_reg.bte_data);
  if (selka_i2c_register_setup_api(SELKA_I2C_ENGINE) != 0) {
    UART_Print(0, "!!! I2C initialization Failed\n");
    set_i2c_working(false);
    // i2c_initialized is not set on this path, so after a failed first start requests are turned
    // away at the entrance.
    return 1;
  }
  set_i2c_working(true);
  // Set before the topology update, whose NVRAM read would otherwise be refused by
  // process_swr_i2c_request.
  i2c_initialized = 1;
  // The topology reads the bootstrap NVRAM through this layer, which takes the mutex itself.
  OS_mutex_put(&i2c_initiator_mutex[I2C_TRANSFER_MUTEX]);
  hal_i2c_update_topology();
  // Taken again because the caller releases the mutex after this function returns; discovery also
  // runs under it.
  take(&i2c_initiator_mutex[I2C_TRANSFER_MUTEX]);
  discover_hal_i2c_devices();
  *leds_due = true;
  return 0;
}

// The device table as a load starts it; discovery marks the devices it finds in the live copy.
constexpr std::array<hal_i2c_device, I2C_DEVICE_COUNT> I2C_TABLE_AT_LOAD = {{
    entry(0, I2C_KIND_REGISTER, I2C_BUS_NONE, I2C_ADDR_NONE, 0, 0, 1, I2C_OFFSET_TWO_BYTES),
    entry(1, I2C_KIND_MEMORY, I2C_BUS_ENGINE, I2C_ADDR_BOOTSTRAP_NVRAM, BOOTSTRAP_NVRAM_SIZE, 0,
          BOOTSTRAP_NVRAM_PAGE, I2C_OFFSET_TWO_BYTES),
    entry(2, I2C_KIND_MEMORY, I2C_BUS_NONE, I2C_ADDR_NONE, 256, 0, 8, I2C_OFFSET_TWO_BYTES),
    entry(3, I2C_KIND_MEMORY, I2C_BUS_ENGINE, I2C_ADDR_CACHE_NVRAM, CACHE_NVRAM_SIZE, 0,
          CACHE_NVRAM_PAGE, I2C_OFFSET_ONE_BYTE),
    entry(4, I2C_KIND_MEMORY, I2C_BUS_ENGINE, I2C_ADDR_CACHE_SPD, CACHE_SPD_SIZE, 128,
          CACHE_SPD_PAGE, I2C_OFFSET_ONE_BYTE),
    entry(5, I2C_KIND_REGISTER, I2C_BUS_NONE, I2C_ADDR_NONE, 32, 0, 1, I2C_OFFSET_TWO_BYTES),
    entry(6, I2C_KIND_REGISTER, I2C_BUS_NONE, I2C_ADDR_NONE, 32, 0, 1, I2C_OFFSET_TWO_BYTES),
    entry(7, I2C_KIND_MEMORY, I2C_BUS_ENGINE, I2C_ADDR_LOCAL_NVRAM, hw::LOCAL_NVRAM_SIZE, 0,
          LOCAL_NVRAM_PAGE, I2C_OFFSET_TWO_BYTES),
    entry(8, I2C_KIND_REGISTER, I2C_BUS_ENGINE, I2C_ADDR_CACHE_PIC, CACHE_PIC_SIZE, 0, 32,
          I2C_OFFSET_ONE_BYTE),
    entry(9, I2C_KIND_MEMORY, I2C_BUS_ENGINE, I2C_ADDR_DDR_POWER_A, DDR_POWER_SIZE, 0, 8,
          I2C_OFFSET_ONE_BYTE),
    entry(10, I2C_KIND_MEMORY, I2C_BUS_ENGINE, I2C_ADDR_DDR_POWER_B, DDR_POWER_SIZE, 0, 8,
          I2C_OFFSET_ONE_BYTE),
    entry(11, I2C_KIND_REGISTER, I2C_BUS_ENGINE, I2C_ADDR_CACHE_SENSOR, CACHE_SENSOR_SIZE, 0, 1,
          I2C_OFFSET_ONE_BYTE),
    entry(12, I2C_KIND_MUX, I2C_BUS_ENGINE, I2C_ADDR_MUX, 1, 0, 1, I2C_OFFSET_NONE),
}};

}  // namespace

// Row n must carry handle n, because is_table_entry uses the handle as the index.
std::array<hal_i2c_device, I2C_DEVICE_COUNT> i2c_params2 = I2C_TABLE_AT_LOAD;

// Read and changed under mrv_lock. total_count equals the number of marks set, 0 to 2: it moves
// only when a mark changes.
i2c_writes_pending_record i2c_writes_pending = {};
// The transfer mutex serialises the bus. The bus reset also passes through mutexes 0 and 2, one
// before and one after its work.
os_mutex i2c_initiator_mutex[I2C_MUTEX_COUNT] = {};
// Says that requests are accepted, not that an engine exists: a start without an engine sets it
// too.
std::atomic<u8> i2c_initialized{0};
u32 vos_i2c_event = 0;

// Buses that need select_bus before a transfer and that may not be used with interrupts disabled.
// Bus 7 counts only on one board layout.
bool i2c_bus_is_downstream(u8 bus) {
  if (bus == 5 || bus == 6 || bus == I2C_BUS_CABLE_LAST) return true;
  return bus == 7 && board_hal.board_arch_is_wexil_6_4_split();
}

void hal_i2c_device_from_params(const nv_device_params* p, hal_i2c_device* out) {
  *out = {};
  // Such a record lies outside the table, so a write through it cannot be deferred.
  out->device_handle = I2C_HANDLE_TEMPORARY;
  out->device_kind = p->device_type == NV_DEVICE_TYPE_EEPROM ? I2C_KIND_MEMORY : I2C_KIND_REGISTER;
  out->bus = p->access.bus;
  out->address = p->access.address;
  // Any width other than 2 is taken as one byte.
  out->offset_width = p->access.address_width == 2 ? I2C_OFFSET_TWO_BYTES : I2C_OFFSET_ONE_BYTE;
  out->size = p->access.addressable_size;
  out->page_boundary = p->page_size ? p->page_size : PAGE_DEFAULT;
  // Comes last, since it overrides the kind and offset width derived above: a mux takes no offset.
  if (out->address == I2C_ADDR_MUX) {
    out->device_kind = I2C_KIND_MUX;
    out->offset_width = I2C_OFFSET_NONE;
  }
  std::strncpy(out->version, "Unknown", sizeof out->version);
}

namespace {

// The table entry a parameter row names, or the temporary record built in *scratch.
hal_i2c_device* resolve(const nv_device_params* p, hal_i2c_device* scratch) {
  // Null is passed on; process_swr_i2c_request reports it and answers 0.
  if (!p) return nullptr;
  // Downstream devices skip the table and get a temporary record each time.
  if (!i2c_bus_is_downstream(p->access.bus)) {
    hal_i2c_device* match = nullptr;
    u32 matches = 0;
    for (hal_i2c_device& e : i2c_params2) {
      if (e.address == p->access.address && e.bus == p->access.bus) {
        match = &e;
        ++matches;
      }
    }
    // Only a unique match is used. Rows 0, 2, 5 and 6 share the same empty bus and address, so a
    // request for those matches more than once and falls through to the temporary record.
    if (matches == 1) return match;
    UART_Print(0, "No match found in table.  Attempting to talk to device anyways..\n");
  }
  hal_i2c_device_from_params(p, scratch);
  return scratch;
}

}  // namespace

u32 HAL_API_I2C_Direct_Read(const nv_device_params* params, u32 offset, u32 length, u8* buffer) {
  // The record resolve may fill lives only for this call, so nothing below may keep the device
  // pointer.
  hal_i2c_device scratch;
  return process_swr_i2c_request(resolve(params, &scratch), buffer, offset, length,
                                 I2C_DIRECTION_READ);
}

u32 HAL_API_I2C_Direct_Write(const nv_device_params* params, u32 offset, u32 length,
                             const u8* buffer) {
  hal_i2c_device scratch;
  // The write path only reads the buffer.
  return process_swr_i2c_request(resolve(params, &scratch), const_cast<u8*>(buffer), offset, length,
                                 I2C_DIRECTION_WRITE);
}

// Entrance for all requests; answers the bytes moved, 0 on failure. With interrupts enabled the
// transfer runs now. With them disabled a write can only be deferred and a read is refused,
// because the transfer waits on a mutex.
u32 process_swr_i2c_request(hal_i2c_device* d, u8* buffer, u32 offset, u32 length, u32 direction) {
  if (!i2c_initialized.load()) {
    UART_Print(0, "i2c_err: I2C Has Not Been Initialized Yet!!!\n");
    HAL_DEBUG_BREAK();
    return 0;
  }
  if (!d || !buffer) {
    UART_Print(0, "i2c_err: bad pointer\n");
    return 0;
  }
  const bool enabled = interrupts_enabled();
  // Refused for writes too, as only the local and cache NVRAM can be deferred.
  if (i2c_bus_is_downstream(d->bus) && !enabled) {
    UART_Print(0, "Dovetail carrier access called with INTS disabled! addr=0x%x\n", d->address);
    HAL_DEBUG_BREAK();
    return 0;
  }
  if (enabled) {
    if (direction == I2C_DIRECTION_WRITE) {
      // This write carries the owner's current image: the deferred one is done by it. A read
      // leaves the mark, so the deferred write still happens.
      mrv_guard lock;
      // Tested and cleared under one hold of mrv_lock. The lock also gives the disabled interrupts
      // that locked_decrement_deferred_i2c insists on.
      const bool marked = (is_local_nvram(d) && i2c_writes_pending.local_pending) ||
                          (is_cache_nvram(d) && i2c_writes_pending.cache_pending);
      if (marked) {
        UART_Print(0, "processing deferred i2c write for addr 0x%x. total_count=%d\n", d->address,
                   i2c_writes_pending.total_count);
        locked_decrement_deferred_i2c(d);
      }
    }
    // The guard above has ended by here; waiting for the transfer mutex with mrv_lock held would
    // not do.
    return flush_i2c_request(d, buffer, offset, length, direction);
  }
  // A deferred write answers the full length although nothing has reached the device yet.
  if (direction == I2C_DIRECTION_WRITE)
    return locked_increment_deferred_i2c(d, buffer, offset, length) == 0 ? length : 0;
  UART_Print(0, "DONT CALL I2C READ WITH INTS DISABLED!\n");
  HAL_DEBUG_BREAK();
  return 0;
}

// Holds the transfer mutex for the whole request, retries included, so two requests cannot mix on
// the bus.
u32 flush_i2c_request(hal_i2c_device* d, u8* buffer, u32 offset, u32 length, u32 direction) {
  os_mutex* m = &i2c_initiator_mutex[I2C_TRANSFER_MUTEX];
  const bool taken = take(m);
  HAL_DEBUG_CHECK(taken);
  u32 n = 0;
  if (direction == I2C_DIRECTION_WRITE)
    n = hal_i2c_masterWriteRead(d, offset, length, buffer, 0, nullptr);
  else if (direction == I2C_DIRECTION_READ)
    n = hal_i2c_masterWriteRead(d, offset, 0, nullptr, length, buffer);
  else
    UART_Print(0, "Uknown i2c req type: %d\n", static_cast<int>(direction));
  // Only a mutex that was really taken is given back.
  if (taken) OS_mutex_put(m);
  return n;
}

// Marks a write for later, with interrupts disabled. Answers 0 when marked, 2 for a device that
// cannot be deferred and 3 for wrong use. The bytes are not kept, so the caller must update the
// NVRAM image first.
u32 locked_increment_deferred_i2c(hal_i2c_device* d, const u8* buffer, u32 offset, u32 length) {
  u32 status = 0;
  if (interrupts_enabled() || !d || !is_table_entry(d)) {
    status = DEFERRAL_REFUSED;
  } else if (is_local_nvram(d)) {
    // Several writes before the flush collapse into one: the second finds the mark set and leaves
    // total_count at 1.
    if (!i2c_writes_pending.local_pending) {
      ++i2c_writes_pending.total_count;
      i2c_writes_pending.local_pending = 1;
    }
    // Only the mark is kept: the flush writes the owner's image, so it must hold these bytes.
    if (length > LOCAL_NVRAM_USABLE_SIZE - 1 && buffer) {
      // The offset is folded into the image, so one equal to LOCAL_NVRAM_USABLE_SIZE compares from
      // byte 0. The count is then cut so the compare stays inside the image.
      const u32 at = offset % LOCAL_NVRAM_USABLE_SIZE;
      const u32 n = std::min(length, LOCAL_NVRAM_USABLE_SIZE - at);
      HAL_DEBUG_CHECK(std::memcmp(buffer, local_nvram_contents + at, n) == 0);
    }
  } else if (is_cache_nvram(d)) {
    if (!i2c_writes_pending.cache_pending) {
      ++i2c_writes_pending.total_count;
      i2c_writes_pending.cache_pending = 1;
    }
    // A deferred cache write must cover the whole image, since the flush writes all of it.
    HAL_DEBUG_CHECK(length >= NVRAM_SIZE_CACHE_USABLE);
    // Shorter lengths skip the compare, which would read past the caller's buffer.
    HAL_DEBUG_CHECK(!buffer || length < NVRAM_SIZE_CACHE_USABLE ||
                    std::memcmp(buffer, cache_nvram_contents, NVRAM_SIZE_CACHE_USABLE) == 0);
  } else {
    status = DEFERRAL_NOT_DEFERRABLE;
  }
  if (status != 0) {
    UART_Print(0, "i2c_err: bad deferral. status = %d\n", static_cast<int>(status));
    HAL_DEBUG_BREAK();
  }
  return status;
}

// Clears the device's mark on behalf of a write about to carry the current image. Same conditions
// as the increment: interrupts disabled and a table device.
void locked_decrement_deferred_i2c(hal_i2c_device* d) {
  if (interrupts_enabled() || !d || !is_table_entry(d)) {
    UART_Print(0, "improper usage of decrement i2c\n");
    return;
  }
  // The count drops only together with a set mark, so it cannot go below 0.
  if (is_local_nvram(d) && i2c_writes_pending.local_pending) {
    --i2c_writes_pending.total_count;
    i2c_writes_pending.local_pending = 0;
  } else if (is_cache_nvram(d) && i2c_writes_pending.cache_pending) {
    --i2c_writes_pending.total_count;
    i2c_writes_pending.cache_pending = 0;
  }
}

void process_deferred_i2c_writes() {
  // The flush waits for a mutex, so a caller with interrupts disabled leaves the marks for a later
  // pass.
  if (!interrupts_enabled()) return;
  // The lock covers only the look at the mark; the slow device write runs without it. Marks are
  // not cleared here but when a write passes process_swr_i2c_request.
  auto marked = [](const u8& mark) {
    mrv_guard lock;
    return mark != 0;
  };
  if (marked(i2c_writes_pending.local_pending)) {
    UART_Print(0, "Background/flush local i2c...\n");
    nvram_hal.I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
  }
  if (marked(i2c_writes_pending.cache_pending)) {
    UART_Print(0, "Background/flush cache i2c...\n");
    nvram_hal.I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents);
  }
}

// One transfer in one direction, called by flush_i2c_request under the transfer mutex. Answers the
// bytes moved, which may be fewer than asked.
u32 hal_i2c_masterWriteRead(hal_i2c_device* d, u32 offset, u32 write_count, const u8* write_buffer,
                            u32 read_count, u8* read_buffer) {
  // Exactly one of the counts must be nonzero: (5, 0) and (0, 5) pass, (0, 0) and (5, 5) are
  // refused.
  if ((write_count == 0) == (read_count == 0) || !d) {
    UART_Print(0, "i2c_err: bad request\n");
    // The buffer is cleared so that a caller who ignores the count does not work on stale bytes.
    zero_fill(read_buffer, read_count);
    return 0;
  }
  const bool write = write_count != 0;
  if (!gen_hal_reg.i2c_engine_regs) {
    // Called directly rather than through HAL_DEBUG_CHECK, so that the report carries this text
    // instead of the expression's.
    hal_debug_check(!i2c_working(), "sw_raid_feature_flags.flag.fVosselI2CWorking == FALSE",
                    __FILE__, __func__, __LINE__);
    set_i2c_working(false);
    if (first_not_up_ask(d, write, write ? write_count : read_count))
      UART_Print(0, "i2c_err: i2c not up yet. addr=%x, bus=%x, %s=%d\n", d->address, d->bus,
                 write ? "wrCnt" : "rdCnt", static_cast<int>(write ? write_count : read_count));
    zero_fill(read_buffer, read_count);
    return 0;
  }
  const bool downstream = i2c_bus_is_downstream(d->bus);
  // The probe takes only an address, so the bus must be switched before it. Every path from here
  // runs on to the switch back at the end.
  if (downstream) select_bus(d->bus);

  u32 result = 0;
  u32 requested = write ? write_count : read_count;
  // While the cache PIC is being flashed this probe is skipped and the part is taken as present.
  const bool pic_flashing = d->device_handle == I2C_DEV_CACHE_PIC && cache.pic_flash.load();
  d->present = pic_flashing ? 1 : static_cast<u8>(detect_selka_i2c_device_api(d->address));
  // The two NVRAMs the controller cannot do without are tried even when the probe failed.
  const bool always = is_bus0(d, I2C_ADDR_BOOTSTRAP_NVRAM) || is_local_nvram(d);
  bool attempt = d->present || always;
  if (!attempt) zero_fill(read_buffer, read_count);

  if (attempt) {
    if (write && offset < d->write_warn_below)
      UART_Print(0,
                 "Is this write doing what you think it's doing?  May want to double check...\n");
    // Added in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and pass as in
    // range.
    if (d->device_kind == I2C_KIND_MEMORY && u64{offset} + requested > d->size) {
      UART_Print(0, "Attempt to %s beyond device for handle %d! Request=%d. offset=%d. Actual=%d\n",
                 write ? "write" : "read", static_cast<int>(d->device_handle),
                 static_cast<int>(requested), static_cast<int>(offset), static_cast<int>(d->size));
      // The part would wrap to its start and overwrite it: only what fits is written.
      if (write) {
        // With size 256, offset 250 and a request of 10, 6 bytes are written and 6 is answered. An
        // offset at or past the end leaves nothing to write, so no attempt is made.
        requested = offset >= d->size ? 0 : d->size - offset;
        attempt = requested != 0;
      }
    }
  }

  if (attempt) {
    // This one handle uses the bte calls, which get the request whole instead of in page chunks.
    const bool bte = d->device_handle == I2C_DEV_CACHE_MODULE_SENSOR;
    // Each attempt repeats the whole request from its start offset, and its count replaces the
    // previous one.
    for (u32 attempts = 1;; ++attempts) {
      if (!write)
        result = bte ? selka_i2c_bte_read_api(d, offset, requested, read_buffer)
                     : selka_i2c_read_api(d, offset, requested, read_buffer);
      else
        result = bte ? selka_i2c_bte_write_api(d, offset, requested, write_buffer)
                     : write_chunked(d, offset, requested, write_buffer);
      // A device that no longer answers ends the loop, as further tries would be wasted.
      if (!detect_selka_i2c_device_api(d->address)) break;
      if (attempts >= ATTEMPTS_MAX || result == requested) break;
    }
    // requested was cut above for a write past the end, so a complete cut write counts as success
    // here.
    if (result != requested) {
      UART_Print(0,
                 "I2C not working! Handle= 0x%x. Address= 0x%x. RetLength=%d. wrCnt=%d. "
                 "rdCnt=%d.\n",
                 d->device_handle, d->address, static_cast<int>(result),
                 static_cast<int>(write_count), static_cast<int>(read_count));
      // A shortfall on a downstream bus is logged without the break.
      if (!downstream) HAL_DEBUG_BREAK();
      set_i2c_working(false);
    } else if (!i2c_working()) {
      UART_Print(0, "Re-enabling i2c_working feature\n");
      set_i2c_working(true);
    }
  }
  // Requests for the engine's own bus do not select it, so it has to be put back here.
  if (downstream) select_bus(I2C_BUS_ENGINE);
  return result;
}

// Creates the mutexes, then runs the engine start under the transfer mutex. Being a strong
// definition, it replaces the weak fallback where both are linked. 0 is success, 1 failure.
u32 HAL_API_I2C_Init() {
  const u32 id = GetPCISubsystemID();
  if (board_hal.board_arch_is_any_tolvan())
    UART_Print(0, "I2C using Tolvan vossel\n");
  else if (board_hal.board_arch_is_any_wexil())
    UART_Print(0, "I2C using Wexil KTZ\n");
  else
    UART_Print(0, "I2C init:  Unrecognized I2C initiator: 0x%08x.\n", id);
  // All are emptied before the first is created, so if a creation fails, the rest have no
  // semaphore and hal_i2c_reset_state does not try to delete them.
  for (os_mutex& m : i2c_initiator_mutex) m = {};
  for (os_mutex& m : i2c_initiator_mutex) {
    if (OS_mutex_create(&m, "GEN_I2C") != OS_SUCCESS) {
      UART_Print(0, "I2C initialization failure.\n");
      UART_Print(0, "I2C initialization failure .. disabling I2C.\n");
      return 1;
    }
  }
  os_mutex* m = &i2c_initiator_mutex[I2C_TRANSFER_MUTEX];
  take(m);
  bool leds_due = false;
  const u32 r = hal_i2c_init(&leds_due);
  OS_mutex_put(m);
  // The LED update reaches the drive cages through this layer: never with the mutex held.
  if (leds_due) above_hal.update_drive_leds(DRIVE_LEDS_ALL);
  if (r != 0) UART_Print(0, "I2C initialization failure .. disabling I2C.\n");
  return r;
}

// Waits for the bus to come free, then resets it. Call it without mrv_lock and without the
// transfer mutex, since it waits for mutexes and may flush writes.
void HAL_API_I2C_Reset_Bus(u8 bus, u32 milliseconds) {
  bool pending;
  {
    // Scoped so that the lock is gone before the flush, which does nothing while interrupts are
    // disabled.
    mrv_guard lock;
    pending = i2c_writes_pending.total_count != 0;
  }
  // Pending images are written before the reset disturbs the bus.
  if (pending) process_deferred_i2c_writes();
  pass_through_mutex(&i2c_initiator_mutex[0]);
  os_mutex* m = &i2c_initiator_mutex[I2C_TRANSFER_MUTEX];
  u32 osReturn = OS_mutex_get(m, OS_WAIT_FOREVER);
  HAL_DEBUG_CHECK(osReturn == OS_SUCCESS);
  // Runs with the transfer mutex held, so no request is on the bus during the reset.
  if (gen_hal_reg.reset_bus)
    gen_hal_reg.reset_bus(bus, milliseconds);
  else
    UART_Print(0, "i2c bus reset not initialized!\n");
  osReturn = OS_mutex_put(m);
  HAL_DEBUG_CHECK(osReturn == OS_SUCCESS);
  pass_through_mutex(&i2c_initiator_mutex[2]);
}

void I2C_Dev_State_Update(u32 handle, const u8* buffer, u32 offset, u8 in_progress) {
  // True for a nonzero in_progress, or for a null buffer at offset 0; other calls are reported by
  // the check. Nothing is stored either way.
  const bool flash_in_progress = in_progress != 0 || (!buffer && offset == 0);
  HAL_DEBUG_CHECK(flash_in_progress);
  UART_Print(0, "Online flash unsupported! Handle=0x%x\n", handle);
}

// Takes no mutex itself; the start releases the transfer mutex before calling it.
void hal_i2c_update_topology() {
  if (gen_hal_reg.update_topology) gen_hal_reg.update_topology(&gen_hal_reg);
}

u32 hal_i2c_event_get() {
  // A signal left over from a step that timed out must not end this step's wait.
  while (try_wait_for_completion(&OS_thread_event[I2C_EVENT_FLAG])) {
  }
  // Enabled after the old signals are drained: the other way round, the signal for this step could
  // be thrown away with them.
  if (gen_hal_reg.enable_interrupts) gen_hal_reg.enable_interrupts(&gen_hal_reg);
  u32 actual = 0;
  // The result tells a signal from a timeout; interrupts are disabled again in both cases.
  const u32 r = OS_event_flags_get(vos_i2c_event, I2C_EVENT_FLAG, 0, &actual, EVENT_WAIT_UNITS);
  if (gen_hal_reg.disable_interrupts) gen_hal_reg.disable_interrupts(&gen_hal_reg);
  return r;
}

// Ends the wait in hal_i2c_event_get.
void hal_i2c_event_set() { (void)OS_event_flags_set(vos_i2c_event, I2C_EVENT_FLAG, 0); }

void i2c_waitTechnique(u32 milliseconds) {
  // The division rounds down, so one tick is added to avoid sleeping too short. At 100 ticks a
  // second, 15 ms gives 1 + 1 = 2 ticks; 0 ms still sleeps one tick.
  OS_sleep(milliseconds * OS_TICKS_PER_SECOND / 1000 + 1);
}

// Calls the hook without mutexes or a flush, so it can be used with the transfer mutex held, where
// HAL_API_I2C_Reset_Bus would wait on its own caller.
void hal_i2c_reset_bus(u8 bus, u32 milliseconds) {
  if (gen_hal_reg.reset_bus) gen_hal_reg.reset_bus(bus, milliseconds);
}

void hal_i2c_hard_reset() {
  if (gen_hal_reg.hard_reset) gen_hal_reg.hard_reset(&gen_hal_reg);
}

// Puts the layer back to its state at load. No request may be running, because the mutexes and the
// device table are replaced under it.
void hal_i2c_reset_state() {
  i2c_params2 = I2C_TABLE_AT_LOAD;
  for (std::atomic<u64>& row : i2c_not_up_asks) row.store(0, std::memory_order_relaxed);
  i2c_writes_pending = {};
  // A stop frees the mutexes with every other mutex of the run; a start that never stopped (an
  // in-process bench) still holds them.
  for (os_mutex& m : i2c_initiator_mutex) {
    // A mutex without a semaphore was never created or is already gone, so there is nothing to
    // delete.
    if (m.sem) (void)OS_mutex_delete(&m);
    m = {};
  }
  // Requests are refused again until the next start.
  i2c_initialized = 0;
  vos_i2c_event = 0;
}
