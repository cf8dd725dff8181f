// SES page copies of an I/O module's enclosure processor.
#include "firmware/encl/ses_config.h"

#include <cstring>

#include "firmware/encl/encl_ses.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"

namespace {

// Reads an enclosure processor's diagnostic pages and hands back either a complete set of LPRAM
// copies or none. Each page takes two commands: the header read gives the length that sizes the
// buffer, then the whole page is read and checked against that buffer. get_ses_config_pages parses
// the configuration page first, because the layout found there decides how long the status page
// must be. get_ses_supported follows the same two steps with a buffer on the stack. A status below
// 4 counts as success throughout.
constexpr u8 STATUS_OK_BELOW = 4;
constexpr u32 ENCL_DESC_OFFSET = 8;

}  // namespace

u8* ses_read_page_copy(u8 code, u32 sep, u32* out_size, u8* out_status, bool* header_failed) {
  u32 length = 0;
  u8 status = ses_page_length(code, sep, &length);
  *out_status = status;
  if (header_failed) *header_failed = status >= STATUS_OK_BELOW;
  if (status >= STATUS_OK_BELOW) return nullptr;
  const u32 size = length + SES_PAGE_HEADER;
  auto* buf = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, size));
  // Callers test the pointer, not the status: with no memory *out_status still holds the header
  // read's passing value.
  if (!buf) return nullptr;
  // A device that answers fewer bytes than announced then leaves zeros behind its data, not old
  // pool contents.
  std::memset(buf, 0, size);
  status = ses_received_diags_page(code, sep, buf, size);
  *out_status = status;
  u32 extent = 0;
  // The device may answer another length than its header said: the copy holds `size` bytes,
  // and the page must end inside them.
  if (status >= STATUS_OK_BELOW || ses_page_extent(buf, size, code, &extent) != ses_fault::none) {
    __mem_free(MEM_POOL_LPRAM, buf);
    // When the command passed but the extent check did not, the status would still read as
    // success, so a 0 becomes 4 here.
    if (status < STATUS_OK_BELOW) *out_status = STATUS_OK_BELOW;
    return nullptr;
  }
  *out_size = size;
  return buf;
}

namespace {

// With `zeroed` set, `from` is not read and may be null.
u8* copy_of(const u8* from, u32 size, bool zeroed) {
  auto* buf = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, size));
  if (!buf) return nullptr;
  if (zeroed)
    std::memset(buf, 0, size);
  else
    std::memcpy(buf, from, size);
  return buf;
}

}  // namespace

u8 get_ses_supported(u32 sep, u8 (&out)[SES_SUPPORTED_PAGES_SIZE], bool* ses2) {
  *ses2 = false;
  u32 length = 0;
  u8 status = ses_page_length(SES_PAGE_SUPPORTED, sep, &length);
  if (status >= STATUS_OK_BELOW) {
    UART_Print(0, "%s: status-1 = %u\n", "get_ses_supported", status);
    return status;
  }
  // The copy holds the header and 256 codes, whatever length the device claims.
  u32 size = length + SES_PAGE_HEADER;
  if (size > SES_SUPPORTED_PAGES_SIZE) size = SES_SUPPORTED_PAGES_SIZE;
  u8 page[SES_SUPPORTED_PAGES_SIZE] = {};
  status = ses_received_diags_page(SES_PAGE_SUPPORTED, sep, page, size);
  if (status >= STATUS_OK_BELOW) {
    UART_Print(0, "%s: status-2 = %u\n", "get_ses_supported", status);
    return status;
  }
  // `out` is filled once the page read has passed, so a failed read leaves the caller's array
  // untouched.
  std::memcpy(out, page, sizeof page);
  // Codes past the copy are not looked at: a longer list is read as its first 256 codes.
  bool listed = false;
  u8 clipped[SES_SUPPORTED_PAGES_SIZE];
  std::memcpy(clipped, page, sizeof clipped);
  const u32 codes = size - SES_PAGE_HEADER;
  // The working copy's length field is rewritten to what was really read, so the search stays
  // inside the buffer: 256 codes become 0x01, 0x00. `out` keeps the length the device sent.
  clipped[2] = static_cast<u8>(codes >> 8);
  clipped[3] = static_cast<u8>(codes);
  if (ses_supported_lists(clipped, size, SES_PAGE_HOST_MODE, &listed) != ses_fault::none)
    return STATUS_OK_BELOW;
  *ses2 = listed;
  return 0;
}

void free_ses_config_pages(ses_config_pages* p) {
  if (!p) return;
  // ses_encl_desc is left out because it points into the configuration copy and has no allocation
  // of its own. The record is zeroed afterwards, so freeing it a second time does nothing.
  u8* const owned[] = {p->ses_config_page,  p->ses_status_page,  p->ses_current_status_page,
                       p->ses_arraydevice_hotplug, p->ses_control_page, p->ses_add_status_page};
  for (u8* b : owned)
    if (b) __mem_free(MEM_POOL_LPRAM, b);
  *p = ses_config_pages{};
}

u8 get_ses_config_pages(u32 sep, ses_config_pages* p) {
  *p = ses_config_pages{};
  u8 status = 0;
  p->ses_config_page = ses_read_page_copy(SES_PAGE_CONFIG, sep, &p->config_size, &status);
  if (!p->ses_config_page ||
      ses_parse_config(p->ses_config_page, p->config_size, &p->layout) != ses_fault::none) {
    free_ses_config_pages(p);
    return 1;
  }
  // Valid only as long as ses_config_page is; both go together in free_ses_config_pages.
  p->ses_encl_desc = p->ses_config_page + ENCL_DESC_OFFSET;
  p->seven_seg_dsply_element_offset = p->layout.seven_seg_dsply_element_offset;
  p->seven_seg_dsply_ses_standard = p->layout.seven_seg_dsply_ses_standard;
  p->drive_temperature_offset = p->layout.drive_temperature_offset;

  p->ses_status_page = ses_read_page_copy(SES_PAGE_ENCL_STATUS, sep, &p->status_size, &status);
  // The status page must hold every element the configuration lists.
  if (!p->ses_status_page || p->status_size < p->layout.status_size) {
    free_ses_config_pages(p);
    return 1;
  }
  // Both copies start equal to the page just read, so a later comparison begins from the same
  // state.
  p->ses_current_status_page = copy_of(p->ses_status_page, p->status_size, false);
  p->ses_arraydevice_hotplug = copy_of(p->ses_status_page, p->status_size, false);
  p->ses_control_page = copy_of(nullptr, p->status_size, true);
  if (!p->ses_current_status_page || !p->ses_arraydevice_hotplug || !p->ses_control_page) {
    free_ses_config_pages(p);
    return 1;
  }

  bool header_failed = false;
  // This page is required too: without it the copies already made are given up, and header_failed
  // only selects the message.
  p->ses_add_status_page = ses_read_page_copy(SES_PAGE_ADDITIONAL_STATUS, sep, &p->add_status_size,
                                              &status, &header_failed);
  if (!p->ses_add_status_page) {
    if (header_failed)
      UART_Print(0,
                 "get_ses_config_pages: Error getting Additional Status page length. status = "
                 "%u\n",
                 status);
    else
      UART_Print(0, "get_ses_config_pages: Error getting Additional Status page. status = %u\n",
                 status);
    free_ses_config_pages(p);
    return 1;
  }
  return 0;
}
