// Whole-device NV access by id, the local NVRAM read and write, its start-up and upgrade, and the
// complete NVRAM start.
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/nvram/cache_nvram.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/nvram/nvram.h"
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/nvram/reset_state.h"
#include "firmware/runtime/fresh_value.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"

u8 local_nvram[LOCAL_NVRAM_IMAGE_SIZE];
u8 old_host_serial_number[lnv::HOST_SERIAL_SIZE];
u8 old_pci = 0;
std::atomic<u32> local_nvram_device_writes{0};

namespace {

constexpr u32 DEVICE_DATA_START = lnv::SUM_START;  // the firmware never writes bytes 0..5
constexpr u32 DEVICE_DATA_LENGTH = LOCAL_NVRAM_IMAGE_SIZE - DEVICE_DATA_START;

bool sums_to_zero(const u8* image, u32 start, u32 end) {
  return nv_sum8({image + start, end - start}) == 0;
}

// Device bytes 4096..8191 (the redundant copy) into buffer, with the primary's bytes 0..5.
u32 read_redundant_copy(u8* buffer) {
  const u32 n = board_get_local_nv_data(buffer, LOCAL_NVRAM_IMAGE_SIZE, LOCAL_NVRAM_IMAGE_SIZE);
  std::memcpy(buffer, local_nvram, lnv::HAL_PRESERVED_BYTES);
  std::memcpy(local_nvram, buffer, LOCAL_NVRAM_IMAGE_SIZE);
  if (n == LOCAL_NVRAM_IMAGE_SIZE && sums_to_zero(buffer, lnv::SUM_START, lnv::IMAGE_SUM_END))
    return LOCAL_NVRAM_IMAGE_SIZE;
  return 0;
}

u32 local_nvram_device_read(u8* buffer) {
  const u32 n = board_get_local_nv_data(buffer, 0, LOCAL_NVRAM_IMAGE_SIZE);
  std::memcpy(local_nvram, buffer, LOCAL_NVRAM_IMAGE_SIZE);
  u32 result = 0;
  if (n == LOCAL_NVRAM_IMAGE_SIZE) {
    bool good = true;
    if (!sums_to_zero(buffer, lnv::SUM_START, lnv::HAL_SUM_END)) {
      sob_error("local nvram HAL area checksum is bad\n");
      good = false;
    } else if (!sums_to_zero(buffer, lnv::SUM_START, lnv::IMAGE_SUM_END)) {
      good = false;
    }
    if (good) return LOCAL_NVRAM_IMAGE_SIZE;
    if (board_has_redundant_copy_of_local_nvram()) result = read_redundant_copy(buffer);
  }
  if (result == 0) std::memset(buffer + DEVICE_DATA_START, 0, DEVICE_DATA_LENGTH);
  return result;
}

bool local_write_pending() {
  mrv_guard g;
  return i2c_writes_pending.local_pending != 0;
}

// Byte 4095 must read back as 0 for the image check to pass, so it is forced here.
void seal_local_image(u8* buffer) {
  buffer[lnv::must_be_zero.offset] = 0;
  buffer[lnv::hal_checksum.offset] =
      nv_checksum8({buffer + lnv::SUM_START, lnv::hal_checksum.offset - lnv::SUM_START});
  buffer[lnv::image_checksum.offset] =
      nv_checksum8({buffer + lnv::SUM_START, lnv::image_checksum.offset - lnv::SUM_START});
}

// The image is sealed and copied under the global lock, and the device is written from the copy:
// another task may change the working image while the slow device write goes on. The copy is
// what the shadow then holds, so a change made meanwhile differs from it and is written next time.
u32 local_nvram_device_write(u8* buffer) {
  u8 image[LOCAL_NVRAM_IMAGE_SIZE];
  {
    mrv_guard g;
    if (std::memcmp(buffer, local_nvram, LOCAL_NVRAM_IMAGE_SIZE) == 0 && !local_write_pending())
      return LOCAL_NVRAM_IMAGE_SIZE;
    seal_local_image(buffer);
    std::memcpy(image, buffer, LOCAL_NVRAM_IMAGE_SIZE);
  }
  const u32 n =
      board_write_local_nv_data(image + DEVICE_DATA_START, DEVICE_DATA_START, DEVICE_DATA_LENGTH);
  if (n < DEVICE_DATA_LENGTH) return 0;
  u32 result = LOCAL_NVRAM_IMAGE_SIZE;
  if (board_has_redundant_copy_of_local_nvram()) {
    const u32 r = board_write_local_nv_data(image, LOCAL_NVRAM_IMAGE_SIZE, LOCAL_NVRAM_IMAGE_SIZE);
    result += r;
    // A short redundant copy keeps the shadow old, so the same image is written again next time.
    if (r < LOCAL_NVRAM_IMAGE_SIZE) return result;
  }
  {
    mrv_guard g;
    std::memcpy(local_nvram, image, LOCAL_NVRAM_IMAGE_SIZE);
  }
  // Under the global lock the HAL only marked the write; it counts when the flush carries it out.
  if (OS_interrupt_status_get() == 1) ++local_nvram_device_writes;
  return result;
}

// A device image read through the board layer; a short read zero-fills it and answers 0.
u32 read_board_image(u32 handle, u8* buffer, u32 length) {
  const u32 n = board_read_i2c_device(handle, buffer, 0, length);
  if (n == length) return length;
  std::memset(buffer, 0, length);
  return 0;
}

// Only the devices with an image are written, and never past the device's end.
u32 write_board_image(u32 handle, const u8* buffer, u32 length) {
  const u32 size = board_get_i2c_device_size(handle);
  if (size < length) length = size;
  if (length == 0) return 0;
  return board_write_i2c_device(handle, buffer, 0, length);
}

void rebuild_factory_default() {
  {
    mrv_guard g;
    std::memset(local_nvram_contents + DEVICE_DATA_START, 0, DEVICE_DATA_LENGTH);
  }
  lnv_set16(lnv::version_major, lnv::FORMAT_MAJOR);
  lnv_set16(lnv::version_minor, lnv::FORMAT_MINOR);
  drive_nvram.ctrlr_mode_set_default(0);
  lnv_set8(lnv::default_marker, lnv::DEFAULT_MARKER);
  I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
}

}  // namespace

u32 I2C_ReadDevice(u32 device_id, u8* buffer) {
  if (!buffer) return 0;
  switch (device_id) {
    case 0:
      sob_alert("Detected an attempt to read from I2C index 0\n");
      return 0;
    case NV_DEVICE_MANUFACTURING:
      return read_board_image(NV_DEVICE_MANUFACTURING, buffer, NV_MFG_IMAGE_SIZE);
    case NV_DEVICE_CACHE_NVRAM:
      return cache_nvram_I2C_ReadDevice(device_id, buffer);
    case NV_DEVICE_SPD:
      return read_board_image(NV_DEVICE_SPD, buffer, NV_SPD_IMAGE_SIZE);
    case NV_DEVICE_LOCAL_NVRAM:
      return local_nvram_device_read(buffer);
    default:
      return 0;
  }
}

u32 I2C_WriteDevice(u32 device_id, u8* buffer) {
  if (!buffer) return 0;
  switch (device_id) {
    case 0:
      sob_alert("Detected an attempt to write to I2C index 0\n");
      return 0;
    case NV_DEVICE_CACHE_NVRAM:
      return cache_nvram_I2C_WriteDevice(device_id, buffer);
    case NV_DEVICE_LOCAL_NVRAM:
      return local_nvram_device_write(buffer);
    case NV_DEVICE_MANUFACTURING:
      return write_board_image(NV_DEVICE_MANUFACTURING, buffer, NV_MFG_IMAGE_SIZE);
    case NV_DEVICE_SPD:
      return write_board_image(NV_DEVICE_SPD, buffer, NV_SPD_IMAGE_SIZE);
    default:
      return 0;
  }
}

void local_nvram_read(void* destination, u32 offset, u32 length) {
  if (!destination || offset > LOCAL_NVRAM_IMAGE_SIZE || length > LOCAL_NVRAM_IMAGE_SIZE - offset)
    return;
  std::memcpy(destination, local_nvram_contents + offset, length);
}

s32 local_nvram_write(const void* source, u32 offset, u32 length) {
  if (!source || offset > LOCAL_NVRAM_IMAGE_SIZE || length > LOCAL_NVRAM_IMAGE_SIZE - offset)
    return -1;
  {
    mrv_guard g;
    if (std::memcmp(local_nvram_contents + offset, source, length) == 0) return 0;
    std::memcpy(local_nvram_contents + offset, source, length);
  }
  return I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents) == 0 ? -1 : 0;
}

u32 local_nvram_pci_init() {
  u8* pci = lnv_at(lnv::pci);
  if (pci[0] != lnv::PCI_SLOT) UART_Print(0, "Updating slot.  Was %x\n", pci[0]);
  const u8 want[4] = {lnv::PCI_SLOT, lnv::PCI_BUS, lnv::PCI_DEVICE, lnv::PCI_FUNCTION};
  if (std::memcmp(pci, want, sizeof want) == 0) return 0;
  lnv_store(lnv::pci, 0, want);
  return I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
}

u32 local_nvram_moved_pci_slot() {
  return std::memcmp(lnv_host_serial_number(), old_host_serial_number, lnv::HOST_SERIAL_SIZE) !=
                     0 ||
                 lnv_pci_slot() != old_pci
             ? 1
             : 0;
}

void local_nvram_init() {
  if (I2C_ReadDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents) != LOCAL_NVRAM_IMAGE_SIZE) {
    sob_error("Unable to real Local NVRAM.  Returning to factory default state\n");
    rebuild_factory_default();
  }
  const u16 major = lnv_version_major();
  if (major == 0) {
    sob_warning("Local NVRAM HAL data format is invalid.  returning to factory default state.\n");
    rebuild_factory_default();
  } else if (major == 1) {
    lnv_set_nvram_flags(static_cast<u8>(lnv_nvram_flags() & ~lnv::NVF_UPGRADE_CLEARED));
    drive_nvram.ctrlr_mode_set_default(1);
    lnv_set16(lnv::version_major, lnv::FORMAT_MAJOR);
    I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
  } else if (major > lnv::FORMAT_MAJOR) {
    sob_warning(
        "Local NVRAM HAL data format %u.%u is higher than the currently supported version "
        "(%u.%u)\n",
        major, lnv_version_minor(), lnv::FORMAT_MAJOR, lnv::FORMAT_MINOR);
  }
  drive_nvram.ctrlr_mode_load_from_nvram();
  std::memcpy(old_host_serial_number, lnv_host_serial_number(), lnv::HOST_SERIAL_SIZE);
  old_pci = lnv_pci_slot();
  local_nvram_pci_init();
}

void nvram_init() {
  local_nvram_init();
  powerup_nvram_flags = lnv_nvram_flags();
  UART_Print(0, "Local NVRAM: nv_flags=0x%02X/0x%08X, cfg_sig=0x%08X\n", lnv_nvram_flags(),
             lnv_more_nvram_flags(), lnv_global_config_sig());
  drive_nvram.ctrlr_mode_show();
  board_manufacturing_data_init();
  cache_manufacturing_data_init();
  if (cache_module_has_nvram()) {
    if (I2C_ReadDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents) != CACHE_NVRAM_IMAGE_SIZE) {
      u8 zero[CACHE_NVRAM_IMAGE_SIZE] = {};
      I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, zero);
    }
    UART_Print(0,
               "Cache NVRAM: cnv_flags=0x%02X, lifetime read_errs=%u write_errs=%u, "
               "perm_disable=%u\n",
               cache_nvram_contents[cnv::cache_nvram_flags], cnv_get16(cnv::read_errors),
               cnv_get16(cnv::write_errors), cache_nvram_contents[cnv::perm_disabled]);
  }
  UART_Print(0, "\n");
  platform_image_init();
  local_nvram_cli_init();
  drive_nvram.ctrlr_mode_cli_init();
  nvram_init_complete = 1;
}

bool lnv_fvb() { return lnv_flag(lnv::more_nvram_flags, lnv::MORE_FVB); }
bool lnv_initiator_pass_through() {
  return lnv_flag(lnv::more_nvram_flags, lnv::MORE_INITIATOR_PASS_THROUGH);
}

void nvram_reset_state() {
  reset_to_initial(local_nvram, local_nvram_contents, local_nvram_device_writes,
                   old_host_serial_number, old_pci);
  reset_to_initial(cache_nvram, cache_nvram_contents, cache_nvram_contents_updated,
                   cache_nvram_load_status, cache_nvram_device_writes);
}
