// COMPONENT_FLASH (0x6C): a host tool sends a component's firmware image and the controller
// reprograms the component: the cache module's PIC, the backplane PIC of an I2C cage or a drive's
// carrier. The flash itself is the back end's (the backup-power layer, the enclosure layer); this
// handler checks the target, holds host requests and background work off while the flash runs,
// and keeps the cache's posted writes off while its PIC is reprogrammed.
//
// Locking: runs on PARSE; the cache's PIC-update flag changes under mrv_lock when interrupts are
// on.
#include <cstring>

#include "firmware/hal/green_backup.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 IMAGE_MAX = 0xF000;
constexpr u8 TYPE_CACHE_PIC = 0, TYPE_CARRIER = 1, TYPE_BACKPLANE_PIC = 2, TYPE_CARRIER_TOO = 3;
constexpr u32 BACKPLANE_BOXES = 4;  // one per internal signal group
constexpr u32 PIC_REGISTERS = 48;

void hold_activity(logical_request* L) {
  (void)quiesce_other_host_requests(L, 1);
  bkgnd_pal.background_suspend();
}

void set_pic_update(bool on) {
  const mrv_guard lock;
  cache_host.set_pic_update(on);
}

u8 flash_cache_pic(logical_request* L, u8* image, u32 length) {
  if (!cache_host.cache_board_present()) return BMIC_STATUS_INVALID;
  RLOT_ADDR_FLASH_PIC_FW = image;
  RLOT_SIZE_FLASH_PIC_FW = length;
  const u32 f = encl_backup.gb_verify_pic_loaded_image() ? 0 : 1;
  if (!encl_backup.gb_validate_pic_flash_fw(f)) {
    RLOT_ADDR_FLASH_PIC_FW = nullptr;
    RLOT_SIZE_FLASH_PIC_FW = 0;
    return BMIC_STATUS_INVALID;
  }
  u8 status = BMIC_STATUS_OK;
  hold_activity(L);
  set_pic_update(true);
  if (encl_backup.gb_program_pic(f) != 0) status = BMIC_STATUS_FAILED;
  set_pic_update(false);
  resume_activity();
  RLOT_ADDR_FLASH_PIC_FW = nullptr;
  RLOT_SIZE_FLASH_PIC_FW = 0;
  return status;
}

u8 flash_backplane_pic(logical_request* L, const u8* image, u32 length) {
  const u32 box = extract_drive_from_block(L) & 0xFF;
  if (box >= BACKPLANE_BOXES || !sas_enclosure[box].present ||
      sas_enclosure[box].protocol != BOX_PROTOCOL_I2C_BACKPLANE)
    return BMIC_STATUS_INVALID;
  u8 status = BMIC_STATUS_OK;
  hold_activity(L);
  if (!encl_pal.brisq_backplane_pic_flash(box, image, length)) {
    status = BMIC_STATUS_FAILED;
  } else {
    u8 registers[PIC_REGISTERS] = {};
    if (encl_pal.get_brisq_pic_registers(box, registers, PIC_REGISTERS))
      sas_enclosure[box].brisq_pic_application_firmware_version = registers[0];
  }
  resume_activity();
  return status;
}

u8 flash_carrier(logical_request* L, const u8* image, u32 length) {
  const u32 d = extract_drive_from_block(L);
  const u32 drives =
      PALMGR.MaxDrivesOnCtlr < DRIVE_PARAMS_COUNT ? PALMGR.MaxDrivesOnCtlr : DRIVE_PARAMS_COUNT;
  if (d >= drives || !drive_params[d].drive_present) return BMIC_STATUS_INVALID;
  const u32 box = drive_params[d].box_index;
  if (box >= SAS_ENCLOSURE_RECORDS || sas_enclosure[box].protocol != BOX_PROTOCOL_I2C_CARRIERS)
    return BMIC_STATUS_INVALID;
  u8 status = BMIC_STATUS_OK;
  hold_activity(L);
  if (!encl_pal.online_dovetail_carrier_flash(d, image, length)) status = BMIC_STATUS_FAILED;
  resume_activity();
  return status;
}

}  // namespace

u32 bmic_component_flash(logical_request* L) {
  const u32 length = zbytes::be16(L->cdb + 7);
  if (length == 0 || length > IMAGE_MAX) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  u8* image = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, length));
  if (!image) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  std::memset(image, 0, length);
  (void)bmic_fetch_parse_data(L, image, length);
  switch (L->cdb[3]) {
    case TYPE_CACHE_PIC:
      L->status = flash_cache_pic(L, image, length);
      break;
    case TYPE_BACKPLANE_PIC:
      L->status = flash_backplane_pic(L, image, length);
      break;
    case TYPE_CARRIER:
    case TYPE_CARRIER_TOO:
      L->status = flash_carrier(L, image, length);
      break;
    default:
      L->status = BMIC_STATUS_INVALID;
      break;
  }
  __mem_free(MEM_POOL_SHRAM, image);
  return 1;
}
