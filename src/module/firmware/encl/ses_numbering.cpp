// The connector name and box-on-port number of every box behind expanders, shown on the box
// displays when they change.
#include <cstdio>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/encl/box_numbers.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u8 PROTOCOL_UNNUMBERED_1 = 1;
constexpr u8 THE_ACTIVE_PATH = 4;  // the path argument that asks for the active one

bool expander_at(u32 i) {
  const pal_device_info* e = pal_entry(i);
  return i <= PAL_MGMT_TOP_INDEX && pal_present(e) && e->DeviceType == PAL_DEV_EXPANDER;
}

void show_number(u32 box) {
  ses_module_state* m = ses_active_module(box);
  if (!m) return;
  if (m->pages.seven_seg_dsply_ses_standard) {
    ses_send_display_element(box);
    return;
  }
  char name[3] = {};
  std::memcpy(name, sas_enclosure[box].connector_name + 1, 2);
  if (ses_send_seven_seg_dsply_data(box, name, true) != 0) return;
  char digits[8] = {};
  std::snprintf(digits, sizeof digits, "%02u", sas_enclosure[box].box_on_port % 100u);
  (void)ses_send_seven_seg_dsply_data(box, digits, false);
}

}  // namespace

void update_box_on_port() {
  bool marked[SES_BOXES] = {};
  for (u32 box = 0; box < SES_BOXES; ++box) {
    SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (!b.present || b.num_expanders == 0) continue;
    u32 a = b.exp_dev_index[0];
    if (b.protocol && b.active_io_module <= 1 && b.drive < DRIVE_PARAMS_COUNT &&
        drive_params[b.drive].non_disk_device_present)
      a = b.io_module[b.active_io_module].parent_dev_index;
    if (!expander_at(a)) continue;
    const pal_device_info* e = pal_entry(a);
    const pal_dev_path_info& p = e->Path[e->ActivePath & 3];
    const board_connector* c = board_get_connector_name(p.connector_number, e->External);
    if (!c) {
      std::memset(b.connector_name, 0, sizeof b.connector_name);
      continue;
    }
    if (std::memcmp(b.connector_name, c->name, sizeof b.connector_name) != 0 ||
        ses_boxes[box].num_hops != p.NumHops) {
      std::memcpy(b.connector_name, c->name, sizeof b.connector_name);
      ses_boxes[box].num_hops = static_cast<u8>(p.NumHops);
      if (b.external) marked[box] = true;
    }
  }
  for (u32 box = 0; box < SES_BOXES; ++box) {
    SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (!b.present || b.num_expanders == 0 || b.protocol == PROTOCOL_UNNUMBERED_1 ||
        b.protocol == BOX_PROTOCOL_I2C_CARRIERS || b.protocol == BOX_PROTOCOL_I2C_BACKPLANE)
      continue;
    // A box without a SEP is numbered by its first expander.
    const u32 device = b.protocol == BOX_PROTOCOL_SES ? b.drive : b.exp_dev_index[0];
    const u8 n = get_box_number_for_device(device, THE_ACTIVE_PATH);
    if (n != b.box_on_port) {
      b.box_on_port = n;
      marked[box] = true;
    }
    if (ses_boxes[box].display_marked) marked[box] = true;
  }
  for (u32 box = 0; box < SES_BOXES; ++box) {
    if (!marked[box]) continue;
    ses_boxes[box].display_marked = false;
    show_number(box);
  }
}

