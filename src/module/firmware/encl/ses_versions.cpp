// What the enclosure layer reports of an enclosure processor beside its set-up and status:
// the firmware versions of its sub-components (power supplies, fans, displays, I/O modules) as
// its element descriptor page names them, the link rate of a box, and the time-stamp hooks.
#include <cstring>

#include "firmware/drive/device_info.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/mem_alloc.h"

namespace {

// SetEnclError's kind for a box without an active I/O module.
constexpr u32 VERSIONS_NO_MODULE = 0;

struct version_list {
  u32 index;
  sub_component_info_message** head;
};

void add_version(void* ctx, const char* name, const char* text) {
  auto* l = static_cast<version_list*>(ctx);
  device_info_add_sub_comp_message_to_list(l->index, name, text, l->head);
}

}  // namespace

void ses_get_psoc_firmware_versions(u32 index, sub_component_info_message** head, u32) {
  if (index >= SES_DRIVES || !head) return;
  const u32 box = drive_params[index].box_index;
  if (box >= SES_BOXES) return;
  const ses_module_state* m = ses_active_module(box);
  if (!m) {
    SetEnclError(__FILE__, __LINE__, box, VERSIONS_NO_MODULE, "%s", "");
    return;
  }
  u32 size = 0;
  u8 status = 0;
  u8* page = ses_read_page_copy(SES_PAGE_ELEMENT_DESCRIPTORS, index, &size, &status);
  if (!page) return;
  // The walk is bounded by the page's own length and the bytes held; a descriptor that runs
  // past them ends it, keeping the messages already added.
  version_list l{index, head};
  (void)ses_walk_descriptors(page, size, m->pages.ses_config_page, m->pages.config_size,
                             m->pages.layout, add_version, &l);
  __mem_free(MEM_POOL_LPRAM, page);
}

u8 box_link_rate(u8 box) {
  // The negotiated rate of the controller phy the box's cage was found on; 0 for a box that is
  // not present (its drives then have no rate through it).
  if (box >= SES_BOXES || !sas_enclosure[box].present) return 0;
  return sas_enclosure[box].i2c_box_phy_rate;
}

// The enclosures of this system keep no clock of the controller's: no time stamp is sent to
// them, on arrival, on resume of the background work or once a day.
void Send_Timestamp_to_Enclosure(u32) {}
void Send_Timestamp_to_All_Enclosures() {}
void send_timestamp_to_all_enclosures_every_24hr(u32) {}
