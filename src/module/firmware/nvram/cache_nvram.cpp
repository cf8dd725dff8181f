// The cache NVRAM: device read and write, load, the error log ring and the console command.
#include "firmware/nvram/cache_nvram.h"

#include <cstring>

#include "firmware/board/board.h"
#include "firmware/runtime/console.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/nvram/nvram_tables.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

u8 cache_nvram[CACHE_NVRAM_IMAGE_SIZE];
u8 cache_nvram_contents_updated = 0;
u32 cache_nvram_load_status = 0;
std::atomic<u32> cache_nvram_device_writes{0};

u16 cnv_get16(u32 offset) { return nv_le16(cache_nvram_contents + offset); }
void cnv_set16(u32 offset, u32 value) { nv_put_le16(cache_nvram_contents + offset, value); }
u32 cnv_get32(u32 offset) { return nv_le32(cache_nvram_contents + offset); }
void cnv_set32(u32 offset, u32 value) { nv_put_le32(cache_nvram_contents + offset, value); }

namespace {

u8* slot_at(u32 slot) {
  return cache_nvram_contents + cnv::error_log + slot * cnv::ERROR_LOG_ENTRY_SIZE;
}
void store_slot(u32 slot, cache_nvram_log_entry e) {
  nv_put_le32(slot_at(slot), e.address);
  nv_put_le32(slot_at(slot) + 4, e.transfer_count);
}
void empty_slot(u32 slot) { nv_put_le32(slot_at(slot) + 4, 0); }

bool cache_write_pending() {
  mrv_guard g;
  return i2c_writes_pending.cache_pending != 0;
}

}  // namespace

cache_nvram_log_entry cnv_log_entry(u32 slot) {
  if (slot >= cnv::ERROR_LOG_ENTRIES) return {};
  return {nv_le32(slot_at(slot)), nv_le32(slot_at(slot) + 4)};
}

u32 cache_nvram_I2C_ReadDevice(u32, u8* buffer) {
  if (!buffer) return 0;
  if (OS_interrupt_status_get() == 0) {
    // No transfer can be made under the global lock: hand out the last image read.
    UART_Print(0, "Recovering cached cache i2c\n");
    std::memcpy(buffer, cache_nvram, CACHE_NVRAM_IMAGE_SIZE);
    HAL_DEBUG_BREAK();
    return 0;
  }
  const u32 n = board_read_i2c_device(NV_HANDLE_CACHE_NVRAM, buffer, 0, CACHE_NVRAM_IMAGE_SIZE);
  std::memcpy(cache_nvram, buffer, CACHE_NVRAM_IMAGE_SIZE);
  if (n != CACHE_NVRAM_IMAGE_SIZE) {
    std::memset(buffer, 0, CACHE_NVRAM_IMAGE_SIZE);
    return 0;
  }
  if (nv_sum8({cache_nvram, CACHE_NVRAM_WRITTEN_SIZE}) == 0) return CACHE_NVRAM_IMAGE_SIZE;
  std::memset(buffer, 0, CACHE_NVRAM_WRITTEN_SIZE);
  cache_nvram_load_status |= cnv::LOAD_CHECKSUM_FAILED;
  return 0;
}

u32 cache_nvram_I2C_WriteDevice(u32, u8* buffer) {
  if (!buffer) return 0;
  if (std::memcmp(buffer, cache_nvram, CACHE_NVRAM_WRITTEN_SIZE) == 0 && !cache_write_pending())
    return CACHE_NVRAM_WRITTEN_SIZE;
  buffer[cnv::checksum] = nv_checksum8({buffer, cnv::checksum});
  const u32 n = board_write_i2c_device(NV_HANDLE_CACHE_NVRAM, buffer, 0, CACHE_NVRAM_WRITTEN_SIZE);
  // The shadow follows a complete write only, so a failed one is not skipped when retried.
  if (n == CACHE_NVRAM_WRITTEN_SIZE) {
    std::memcpy(cache_nvram, buffer, CACHE_NVRAM_WRITTEN_SIZE);
    if (OS_interrupt_status_get() == 1) ++cache_nvram_device_writes;
  }
  return n;
}

s32 cache_nvram_load() {
  cache_nvram_load_status = 0;
  s32 result = 0;
  // A checksum failure answers 0 too, but it is not a read error: the zeroed contents are used.
  if (I2C_ReadDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents) != CACHE_NVRAM_IMAGE_SIZE &&
      !(cache_nvram_load_status & cnv::LOAD_CHECKSUM_FAILED))
    cache_nvram_load_status |= cnv::LOAD_READ_FAILED;
  if (cache_nvram_load_status & ~cnv::LOAD_CHECKSUM_FAILED) {
    sob_alert("FAILED: cache NVRAM Read Error, status:0x%x\n", cache_nvram_load_status);
    result = -1;
  } else if (cache_nvram_load_status == cnv::LOAD_CHECKSUM_FAILED) {
    sob_alert("FAILED: cache NVRAM Checksum Error - NVRAM zeroed out, status:%u\n",
              cache_nvram_load_status);
  }
  cnv_set16(cnv::ram_drive_number, 0);
  cnv_set16(cnv::ram_drive_mb, 0);
  return result;
}

u32 cache_nvram_load_status_get() { return cache_nvram_load_status; }

u32 cache_nvram_write() {
  if (!cache_module_has_nvram()) return 0;
  return I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents);
}

void cache_nvram_update() {
  if (!cache_nvram_contents_updated) return;
  cache_nvram_contents_updated = 0;
  cache_nvram_write();
}

u32 cache_nvram_log_in(cache_nvram_log_entry entry) {
  constexpr u32 last = cnv::ERROR_LOG_ENTRIES - 1;
  u32 next;
  u32 i = 0;
  while (i < last && cnv_log_entry(i).transfer_count != 0) ++i;
  if (i < last) {
    store_slot(i, entry);
    empty_slot(i + 1);
    next = i + 1;
  } else if (cnv_log_entry(last).transfer_count == 0) {
    store_slot(last, entry);
    empty_slot(0);
    next = 0;
  } else {
    store_slot(0, entry);
    empty_slot(1);
    next = 1;
  }
  cache_nvram_contents_updated = 1;
  return next;
}

void cache_nvram_clear_error_log() {
  cnv_set16(cnv::read_errors, 0);
  cnv_set16(cnv::write_errors, 0);
  for (u32 i = 0; i < cnv::ERROR_LOG_ENTRIES; ++i) empty_slot(i);
  cnv_set32(cnv::global_config_sig, ris_nvram.ris_global_config_sig());
  cache_nvram_write();
}

void cache_nvram_copy_to_ris() {
  if (!ris_nvram.ris_loaded() || !cache_module_has_nvram()) return;
  ris_nvram.ris_set_cache_errors(cnv_get16(cnv::read_errors), cnv_get16(cnv::write_errors),
                                 cache_nvram_contents + cnv::error_log);
  cnv_set32(cnv::global_config_sig, ris_nvram.ris_global_config_sig());
}

namespace {
int cli_show_nvram(int, char**) {
  UART_Print(0, "Cache NVRAM:\n");
  dump_data_struct(cache_nvram_contents, CACHE_NVRAM_IMAGE_SIZE, cache_nvram_struct_fields, 0, 0);
  return 0;
}
}  // namespace

void cache_nvram_cli_init() {
  cli_runtime.cli_register("cache", nullptr, "show_nvram", cli_show_nvram, "Show the cache nvram");
}
