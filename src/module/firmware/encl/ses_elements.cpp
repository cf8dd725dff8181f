// The elements of one SES element type for the diagnostics' device interface: how many the active
// I/O module's configuration lists, their status words from a freshly read status page, and their
// control words edited under a mask in the control page, which is then sent.
//
// A type may be listed under two type descriptor headers (one per subenclosure); the first two
// that name it count, one after the other.
#include <algorithm>
#include <cstring>

#include "firmware/encl/encl_ses.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 TYPE_OCCURRENCES = 2;
constexpr u32 ELEMENT_SIZE = 4;
constexpr u32 FIRST_ELEMENT = 8;  // page offset of the first type's overall element

// Where the individual elements of a type lie in the status and control pages: the page offset
// of the first individual element of each header that names the type, and its element count.
struct type_spans {
  u32 at[TYPE_OCCURRENCES] = {};
  u32 count[TYPE_OCCURRENCES] = {};
  u32 n = 0;
};

type_spans spans_of(const ses_config_pages& p, u8 type) {
  type_spans s;
  u32 offset = 0;
  for (u32 t = 0; t < p.layout.type_count && s.n < TYPE_OCCURRENCES; ++t) {
    const ses_type_header h = ses_config_type(p.ses_config_page, p.config_size, p.layout, t);
    if (h.type == type) {
      s.at[s.n] = FIRST_ELEMENT + offset + ELEMENT_SIZE;
      s.count[s.n] = h.count;
      ++s.n;
    }
    offset += ELEMENT_SIZE * (h.count + 1u);
  }
  return s;
}

// Visits the elements of the spans in order while each lies within `size` page bytes; the visitor
// returns false to stop.
template <typename F>
void for_each_element(const type_spans& s, u32 size, F&& visit) {
  for (u32 o = 0; o < s.n; ++o)
    for (u32 k = 0; k < s.count[o]; ++k) {
      const u32 at = s.at[o] + ELEMENT_SIZE * k;
      if (at + ELEMENT_SIZE > size || !visit(at)) return;
    }
}

}  // namespace

u32 ses_element_count(u32 box, u8 type) {
  mrv_guard lock;
  const ses_module_state* m = ses_active_module(box);
  if (!m) return 0;
  const type_spans s = spans_of(m->pages, type);
  u32 n = 0;
  for (u32 o = 0; o < s.n; ++o) n += s.count[o];
  return n;
}

u32 ses_element_status(u32 box, u8 type, u8* out, u32 capacity, u32* out_length) {
  if (out_length) *out_length = 0;
  type_spans s;
  u32 sep = NO_SEP, size = 0;
  {
    mrv_guard lock;
    const ses_module_state* m = ses_active_module(box);
    if (!m || !m->pages.ses_current_status_page) return SES_ELEMENTS_NO_PAGES;
    s = spans_of(m->pages, type);
    size = m->pages.status_size;
    const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    sep = b.io_module[b.active_io_module].sep_index;
  }
  // The page is read into a buffer of this request (the held status copies belong to the
  // periodic status check, which compares them), as large as the control page's send buffer.
  u8 page[HOT_PLUG_BUFFER_SIZE];
  size = std::min<u32>(size, sizeof page);
  const u8 status = ses_received_diags_page(SES_PAGE_ENCL_STATUS, sep, page, size);
  if (status > 3) return status;
  u32 extent = 0;
  if (ses_page_extent(page, size, SES_PAGE_ENCL_STATUS, &extent) != ses_fault::none)
    return SES_ELEMENTS_BAD_PAGE;
  u32 written = 0;
  for_each_element(s, extent, [&](u32 at) {
    if (!out || written + ELEMENT_SIZE > capacity) return false;
    std::memcpy(out + written, page + at, ELEMENT_SIZE);
    written += ELEMENT_SIZE;
    return true;
  });
  if (out_length) *out_length = written;
  return status;
}

bool ses_element_control(u32 box, u8 type, const u8* data, u32 length, const u8 mask[4]) {
  {
    mrv_guard lock;
    ses_module_state* m = ses_active_module(box);
    if (!m || !m->pages.ses_control_page) return false;
    ses_config_pages& p = m->pages;
    const type_spans s = spans_of(p, type);
    u32 used = 0;
    for_each_element(s, p.status_size, [&](u32 at) {
      if (!data || used + ELEMENT_SIZE > length) return false;
      u8* e = p.ses_control_page + at;
      for (u32 i = 0; i < ELEMENT_SIZE; ++i)
        e[i] = static_cast<u8>((e[i] & ~mask[i]) | (mask[i] & data[used + i]));
      used += ELEMENT_SIZE;
      return true;
    });
  }
  ses_send_control_page(box);
  return true;
}
