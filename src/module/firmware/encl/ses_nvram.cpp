// The backplane NVRAMs behind an enclosure processor of a recognised backplane model: read slot
// by slot through READ BUFFER (buffer 3), each slot checked (its 128-byte sum, its id) and kept
// as an inventory record of the box, newest first, and each drive of the backplane's bays given
// the backplane's id (and the record its I2C box number).
//
// The records come from a fixed store per box: the list is built again at each set-up after a
// device scan and given up when the box's enclosure processor goes.
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/encl/ses_pages.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

constexpr u8 NVRAM_BUFFER = 3;
constexpr u8 MODE_VENDOR = 1, MODE_DESCRIPTOR = 3;
constexpr u32 DESCRIPTOR_SIZE = 4;
// Slot bytes the inventory reads: the 128 checked ones, then the address and box number bytes.
constexpr u32 SLOT_ID = 2, SLOT_BAYS = 4, SLOT_ADDRESS = 128, SLOT_BOX_NUMBER = 129;
constexpr u16 ID_FIRST = 0x0080, ID_LAST = 0xFFFE;
constexpr u32 FOUR_BAYS = 4;
// The task ids of the PAL event and error tasks: no inventory is read from them.
constexpr u32 FIRST_READING_TASK = 2;
// Records per box: every slot of both I/O modules' processors.
constexpr u32 BOX_RECORDS = 2 * SES_NVRAM_SLOTS_MAX;

// Backplane models by INQUIRY product identification; the first keeps four bays per NVRAM.
constexpr const char* four_bay_backplanes[] = {"ZBP4-EMU"};
constexpr const char* backplanes[] = {"ZBP-EMU"};

bp_inventory_record records[SES_BOXES][BOX_RECORDS];
u32 records_used[SES_BOXES];

bool product_is(const drive_parms& d, const char* const* list, u32 n) {
  constexpr u32 AT = 16, LENGTH = 16;
  char product[LENGTH + 1] = {};
  std::memcpy(product, d.inquiry_data + AT, LENGTH);
  for (u32 l = LENGTH; l > 0 && product[l - 1] == ' '; --l) product[l - 1] = 0;
  for (u32 i = 0; i < n; ++i)
    if (std::strcmp(product, list[i]) == 0) return true;
  return false;
}

u64 wwn_of(const pal_dev_path_info& p) {
  u64 v = 0;
  for (u8 b : p.WWN) v = v << 8 | b;
  return v;
}

const pal_dev_path_info* active_path(u32 i) {
  const pal_device_info* e = pal_entry(i);
  return pal_present(e) ? &e->Path[e->ActivePath & 3] : nullptr;
}

// One READ BUFFER of buffer 3 into `into` (one sector); its status.
u8 read_nvram(u32 sep, u8 mode, u32 offset, u8* into, u32 length) {
  logical_request* l = alloc_logical_request();
  if (!l) return 0xFF;
  physical_request* p = get_physical_from_logical(l);
  const u8 status = p ? ic_wait_command(sep, l, p, hw::SCSI_READ_BUFFER, mode, into, length,
                                        u64{NVRAM_BUFFER} << 24 | offset)
                      : 0xFF;
  if (p) finished_with_physical(l);
  free_logical_request(l);
  return status;
}

// The drives of the backplane: present, on the SEP's expander, with an element number in
// [total - bays, total). Each takes the backplane's id; the record's box number comes from the
// first such drive's carrier (four-bay backplanes) or from the slot.
void assign_drives(u32 box, u32 sep, bool four_bay, const u8* slot, u32 slot_size, u32 total,
                   u32 bays, bp_inventory_record& r) {
  const pal_dev_path_info* sp = active_path(sep);
  if (!sp) return;
  const u16 id = zbytes::be16(slot + SLOT_ID);
  const bool from_one = ses_boxes[box].sep_mode == 2;
  for (u32 d = 0; d < PALMGR.MaxDrivesOnCtlr && d < SES_DRIVES; ++d) {
    drive_parms& dp = drive_params[d];
    const pal_dev_path_info* dpth = active_path(d);
    if (!dp.drive_present || !dpth || dpth->ParentDevIndex != sp->ParentDevIndex) continue;
    u32 e = dp.ses_array_elem_index;
    if (from_one) {
      if (e == 0) continue;
      --e;
    }
    if (e + bays < total || e >= total) continue;
    dp.i2c_drive_bp_id = id;
    if (r.position != 0) continue;
    if (four_bay) {
      r.position = dp.i2c_box_number;
    } else if (slot_size > SLOT_BOX_NUMBER) {
      r.position = slot[SLOT_BOX_NUMBER];
    } else {
      sob_alert("NVRAM %u: I2C box number out of buffer! size: %u, enclosure %u\n", id,
                slot_size, box);
    }
  }
}

}  // namespace

void ses_free_bp_inventory(u32 box) {
  if (box >= SES_BOXES) return;
  mrv_guard lock;
  sas_enclosure[box].dravel_bp_inventory_head = nullptr;
  records_used[box] = 0;
}

void get_expander_bp_nvrams(u32 box, u32 sep, bool four_bay) {
  if (box >= SES_BOXES || PAL_CO_GetCurrentTaskId() < FIRST_READING_TASK) return;
  const pal_device_info* se = sep < DRIVE_PARAMS_COUNT ? pal_entry(sep) : nullptr;
  if (!pal_present(se) || se->DeviceType != PAL_DEV_SEP) {
    UART_Print(0, "Invalid SEP index (D%03u) - skip reading backplane NVRAM IDs from Dravel\n",
               sep);
    return;
  }
  mem_block_desc* desc = nullptr;
  auto* buf = static_cast<u8*>(XRRAM_Alloc(SES_NVRAM_SLOT_MAX / 512, &desc, 1));
  if (!buf || !desc) return;
  u32 slot_size = 0, slots = 0;
  const u8 status = read_nvram(sep, MODE_DESCRIPTOR, 0, buf, DESCRIPTOR_SIZE);
  const ses_fault f = status < 4 ? ses_nvram_geometry(buf, &slot_size, &slots) : ses_fault::none;
  if (status >= 4 || f == ses_fault::no_capacity) {
    UART_Print(0, "D%03u - Expander backplane NVRAM descriptor read failed\n", sep);
    XRRAM_Free(desc);
    return;
  }
  if (f != ses_fault::none) {
    UART_Print(0, "D%03u - Expander reports backplane NVRAM size too large\n", sep);
    XRRAM_Free(desc);
    return;
  }
  const pal_dev_path_info* sp = active_path(sep);
  const u64 address = sp ? wwn_of(*sp) : 0;
  u32 total = 0;
  for (u32 s = 0; s < slots; ++s) {
    // Slots follow one another at their own size.
    if (read_nvram(sep, MODE_VENDOR, s * slot_size, buf, slot_size) >= 4) {
      UART_Print(0, "D%03u - Expander backplane NVRAM read failed (backplane NVRAM slot=%d)\n",
                 sep, static_cast<int>(s));
      continue;
    }
    u8 sum = 0;
    for (u32 i = 0; i < BP_NVRAM_SIZE; ++i) sum = static_cast<u8>(sum + buf[i]);
    if (sum != 0) {
      sob_alert("D%03u - Expander backplane NVRAM checksum not valid (backplane NVRAM slot=%d)\n",
                sep, static_cast<int>(s));
      continue;
    }
    const u32 bays = four_bay && buf[SLOT_BAYS] != FOUR_BAYS ? FOUR_BAYS : buf[SLOT_BAYS];
    total += bays;
    const u16 id = zbytes::be16(buf + SLOT_ID);
    if (id < ID_FIRST || id > ID_LAST) {
      sob_info("D%03u - Expander backplane NVRAM ID not valid (backplane NVRAM slot=%d)\n", sep,
               static_cast<int>(s));
      continue;
    }
    mrv_guard lock;
    SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (records_used[box] >= BOX_RECORDS) break;
    bp_inventory_record& r = records[box][records_used[box]++];
    r = {};
    r.address = buf[SLOT_ADDRESS];
    for (u32 i = 0; i < BP_INVENTORY_ID_SIZE; ++i)
      r.id[i] = static_cast<u8>(address >> (8 * (BP_INVENTORY_ID_SIZE - 1 - i)));
    std::memcpy(r.nvram, buf, BP_NVRAM_SIZE);
    r.next = b.dravel_bp_inventory_head;
    b.dravel_bp_inventory_head = &r;
    if (total > b.bay_count) sob_alert("NVRAM %u: has more drives than enclosure %u\n", id, box);
    if (bays == 0) sob_alert("NVRAM %u: has no bays! enclosure %u\n", id, box);
    assign_drives(box, sep, four_bay, buf, slot_size, total, bays, r);
  }
  XRRAM_Free(desc);
}

void ses_read_bp_inventories() {
  for (u32 i = PAL_MGMT_TOP_INDEX + 1; i-- > PALMGR.MgmtDevEndIndex;) {
    const pal_device_info* e = pal_entry(i);
    const drive_parms& d = drive_params[i];
    if (!pal_present(e) || e->DeviceType != PAL_DEV_SEP || !d.non_disk_device_present) continue;
    const bool four = product_is(d, four_bay_backplanes, std::size(four_bay_backplanes));
    if (four || product_is(d, backplanes, std::size(backplanes)))
      get_expander_bp_nvrams(d.box_index, i, four);
  }
}
