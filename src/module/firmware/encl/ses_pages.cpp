// Bounded readers of the SES pages the enclosure set-up uses.
#include "firmware/encl/ses_pages.h"

#include <cstdio>

#include "firmware/runtime/bounded_reader.h"

namespace {

constexpr u32 LONG_HEADER = 8;       // plus the generation code
constexpr u32 ENCL_DESC_FIXED = 4;   // the enclosure descriptor's bytes before its length counts
constexpr u32 ELEMENT_BYTES = 4;
constexpr u32 MAX_SECONDARY = 255;

// The extent of [0, page length + 4) when it lies within the bytes held.
ses_fault extent_of(bounded_reader& r, u8 code, u32 header, u32* out) {
  if (!r.fits(0, header)) return ses_fault::short_page;
  if (r.u8_at(0) != code) return ses_fault::wrong_page;
  const u32 extent = r.be16_at(2) + SES_PAGE_HEADER;
  if (extent < header) return ses_fault::short_page;
  if (!r.fits(0, extent)) return ses_fault::length_too_long;
  *out = extent;
  return ses_fault::none;
}

}  // namespace

ses_fault ses_page_extent(const u8* page, u32 size, u8 code, u32* out_extent) {
  bounded_reader r(page, size);
  u32 extent = 0;
  const ses_fault f = extent_of(r, code, SES_PAGE_HEADER, &extent);
  if (f == ses_fault::none && out_extent) *out_extent = extent;
  return f;
}

ses_fault ses_supported_lists(const u8* page, u32 size, u8 wanted, bool* out_listed) {
  if (out_listed) *out_listed = false;
  // The copy is at most the header and 256 page codes, whatever the device says.
  bounded_reader r(page, size < SES_SUPPORTED_PAGES_SIZE ? size : SES_SUPPORTED_PAGES_SIZE);
  u32 extent = 0;
  const ses_fault f = extent_of(r, SES_PAGE_SUPPORTED, SES_PAGE_HEADER, &extent);
  if (f != ses_fault::none) return f;
  for (u32 i = SES_PAGE_HEADER; i < extent; ++i)
    if (r.u8_at(i) == wanted && out_listed) *out_listed = true;
  return ses_fault::none;
}

ses_fault ses_parse_config(const u8* page, u32 size, ses_config_layout* out) {
  bounded_reader r(page, size);
  u32 extent = 0;
  ses_fault f = extent_of(r, SES_PAGE_CONFIG, LONG_HEADER, &extent);
  if (f != ses_fault::none) return f;
  bounded_reader p(page, extent);
  ses_config_layout l;
  // The primary subenclosure's descriptor, then those of the secondary ones.
  u32 at = LONG_HEADER;
  if (!p.fits(at, ENCL_DESC_FIXED)) return ses_fault::short_page;
  const u8 primary_id = p.u8_at(at + 1);
  l.process_id = static_cast<u8>(p.u8_at(at) >> 4 & 7);
  l.process_count = static_cast<u8>(p.u8_at(at) & 7);
  const u32 secondaries = p.u8_at(1);
  u32 types = 0;
  for (u32 s = 0; s <= secondaries && s <= MAX_SECONDARY; ++s) {
    if (!p.fits(at, ENCL_DESC_FIXED)) return ses_fault::short_page;
    const u32 length = ENCL_DESC_FIXED + p.u8_at(at + 3);
    if (!p.fits(at, length)) return ses_fault::short_page;
    types += p.u8_at(at + 2);
    at += length;
  }
  if (types > SES_MAX_TYPES) return ses_fault::types_too_long;
  l.type_count = static_cast<u8>(types);
  l.type_headers = at;
  if (!p.fits(at, ELEMENT_BYTES * types)) return ses_fault::types_too_long;
  bool bays_seen = false;
  u32 offset = 0;
  for (u32 t = 0; t < types; ++t) {
    const u32 h = at + ELEMENT_BYTES * t;
    const u8 type = p.u8_at(h), count = p.u8_at(h + 1);
    if (p.u8_at(h + 2) == primary_id) {
      switch (type) {
        case SES_ET_POWER_SUPPLY: l.num_power_supplies = count; break;
        case SES_ET_COOLING: l.num_fans = count; break;
        case SES_ET_TEMPERATURE: l.num_temp_sensors = count; break;
        case SES_ET_ESC: l.num_esc = count; break;
        case SES_ET_ENCLOSURE: l.num_enclosure_elem = count; break;
        case SES_ET_VENDOR_ESC: l.num_vendor_esc = count; break;
        case SES_ET_ARRAY_SLOT:
          if (!bays_seen) {
            if (count > SES_MAX_BAY_ELEMENTS) return ses_fault::bays_out_of_range;
            l.bay_count = count;
            bays_seen = true;
          }
          break;
        case SES_ET_BOX_DISPLAY: l.seven_seg_dsply_element_offset = offset; break;
        case SES_ET_DISPLAY: l.seven_seg_dsply_ses_standard = 1; break;
        case SES_ET_DRIVE_TEMPERATURES: l.drive_temperature_offset = offset; break;
        default: break;
      }
    }
    offset += ELEMENT_BYTES * (count + 1u);
  }
  l.status_size = LONG_HEADER + offset;
  if (p.failed()) return ses_fault::short_page;
  if (out) *out = l;
  return ses_fault::none;
}

ses_type_header ses_config_type(const u8* page, u32 size, const ses_config_layout& l, u32 i) {
  bounded_reader r(page, size);
  if (i >= l.type_count) return {0, 0};
  const u32 h = l.type_headers + ELEMENT_BYTES * i;
  return {r.u8_at(h), r.u8_at(h + 1)};
}

ses_fault ses_find_bay_element(const u8* page, u32 size, u32 bay_count, u32 bay, bool* found,
                               u8* out_element, bool* out_eiioe) {
  if (found) *found = false;
  bounded_reader r(page, size);
  u32 extent = 0;
  const ses_fault f = extent_of(r, SES_PAGE_ADDITIONAL_STATUS, LONG_HEADER, &extent);
  if (f != ses_fault::none) return f;
  if (bay_count > SES_MAX_BAY_ELEMENTS) return ses_fault::bays_out_of_range;
  bounded_reader p(page, extent);
  u32 at = LONG_HEADER;
  for (u32 i = 0; i < bay_count; ++i) {
    if (!p.fits(at, 2)) return ses_fault::walk_too_long;
    const u32 length = 2u + p.u8_at(at + 1);
    if (!p.fits(at, length)) return ses_fault::walk_too_long;
    // A SAS descriptor of type 0 that reaches its device slot number (byte 7).
    const bool usable = (p.u8_at(at) & 0x9F) == 0x16 && length >= 8 && p.u8_at(at + 5) < 64;
    if (usable && p.u8_at(at + 7) == bay) {
      const u8 element = p.u8_at(at + 3);
      const bool counts_overall = (p.u8_at(at + 2) & 1) != 0;
      // Without EIIOE the individual elements count from 0; with it, 0 is the overall element.
      if ((element == 0 && counts_overall) || element > SES_MAX_BAY_ELEMENTS)
        return ses_fault::element_out_of_range;
      if (found) *found = true;
      if (out_element) *out_element = element;
      if (out_eiioe) *out_eiioe = counts_overall;
      return ses_fault::none;
    }
    at += length;
  }
  return ses_fault::none;
}

ses_fault ses_nvram_geometry(const u8 descriptor[4], u32* out_slot_size, u32* out_slots) {
  bounded_reader r(descriptor, 4);
  const u32 boundary = r.u8_at(0);
  const u32 capacity = static_cast<u32>(r.u8_at(1)) << 16 | static_cast<u32>(r.be16_at(2));
  if (capacity == 0) return ses_fault::no_capacity;
  if (boundary >= 32) return ses_fault::boundary_too_large;
  const u32 slot = 1u << boundary;
  if (slot < SES_NVRAM_SLOT_MIN || slot > SES_NVRAM_SLOT_MAX) return ses_fault::slot_size;
  u32 slots = capacity / slot;
  if (slots > SES_NVRAM_SLOTS_MAX) slots = SES_NVRAM_SLOTS_MAX;
  if (out_slot_size) *out_slot_size = slot;
  if (out_slots) *out_slots = slots;
  return ses_fault::none;
}

namespace {

// Characters [from, from + 4) of the descriptor at `at` (of `length` bytes with its header),
// ",cccc" into out; false when they lie outside the descriptor.
bool four_chars(bounded_reader& p, u32 at, u32 length, u32 from, char* out, u32 cap) {
  if (from + 4 > length || !p.fits(at + from, 4)) return false;
  std::snprintf(out, cap, ",%c%c%c%c", p.u8_at(at + from), p.u8_at(at + from + 1),
                p.u8_at(at + from + 2), p.u8_at(at + from + 3));
  return true;
}

}  // namespace

ses_fault ses_walk_descriptors(const u8* page, u32 size, const u8* config, u32 config_size,
                               const ses_config_layout& l, ses_version_sink sink, void* ctx) {
  bounded_reader r(page, size);
  u32 extent = 0;
  const ses_fault f = extent_of(r, SES_PAGE_ELEMENT_DESCRIPTORS, LONG_HEADER, &extent);
  if (f != ses_fault::none) return f;
  bounded_reader p(page, extent);
  u32 at = LONG_HEADER;
  u32 displays = 0, fans = 0, escs = 0;
  char name[8] = {}, text[32] = {};
  auto emit = [&] {
    if (sink) sink(ctx, name, text);
  };
  for (u32 t = 0; t < l.type_count; ++t) {
    const ses_type_header h = ses_config_type(config, config_size, l, t);
    const u32 n = h.count;
    switch (h.type) {
      case SES_ET_DISPLAY:
      case SES_ET_COOLING: {
        if (!p.fits(at, 4)) return ses_fault::walk_too_long;
        const u32 length = 4u + p.be16_at(at + 2);
        if (!p.fits(at, length)) return ses_fault::walk_too_long;
        const bool display = h.type == SES_ET_DISPLAY;
        std::snprintf(name, sizeof name, display ? "7SEG%u" : "FAN%u",
                      display ? ++displays : ++fans);
        if (four_chars(p, at, length, 4, text, sizeof text)) emit();
        at += length + 4 * n;
        break;
      }
      case SES_ET_POWER_SUPPLY:
      case SES_ET_ESC: {
        // A 4-byte overall descriptor, then the elements' descriptors at a fixed stride.
        if (!p.fits(at, n ? 8 : 4)) return ses_fault::walk_too_long;
        const u32 length = n ? p.be16_at(at + 4 + 2) : 0;
        if (length == 0) {
          at += 4 + 4 * n;
          break;
        }
        const u32 stride = 4 + length;
        u32 d = at + 4;
        for (u32 i = 0; i < n; ++i, d += stride) {
          if (!p.fits(d, stride)) return ses_fault::walk_too_long;
          if (h.type == SES_ET_POWER_SUPPLY) {
            std::snprintf(name, sizeof name, "PWR%u", i);
            if (four_chars(p, d, stride, 4, text, sizeof text)) emit();
            continue;
          }
          ++escs;
          char second[8] = {};
          if (escs <= 2) {
            std::snprintf(name, sizeof name, "IOM%u", escs);
            if (four_chars(p, d, stride, 4, text, sizeof text) &&
                four_chars(p, d, stride, 30, second, sizeof second)) {
              std::snprintf(text + 5, sizeof text - 5, "%s", second);
              emit();
            }
          } else if (escs <= 4) {
            std::snprintf(name, sizeof name, "%s", escs == 3 ? "HMPIC" : "LEDC");
            if (four_chars(p, d, stride, 4, text, sizeof text)) emit();
          }
        }
        at = d;
        break;
      }
      case SES_ET_TEMPERATURE:
      case SES_ET_ARRAY_SLOT:
      case 0x19:
        at += 4 + 4 * n;
        break;
      case 0x18:
      case 0xFF: {
        if (!p.fits(at, 4)) return ses_fault::walk_too_long;
        at += 8 + static_cast<u32>(p.be16_at(at + 2)) * n;
        break;
      }
      default:
        break;
    }
    if (at > extent) return ses_fault::walk_too_long;
  }
  return ses_fault::none;
}

const char* ses_fault_text(ses_fault f) {
  switch (f) {
    case ses_fault::none: return "ok";
    case ses_fault::short_page: return "page too short";
    case ses_fault::length_too_long: return "page length past the buffer";
    case ses_fault::wrong_page: return "another page";
    case ses_fault::types_too_long: return "type headers past the page";
    case ses_fault::bays_out_of_range: return "too many bay elements";
    case ses_fault::walk_too_long: return "descriptor past the page";
    case ses_fault::element_out_of_range: return "element index out of range";
    case ses_fault::slot_size: return "NVRAM slot size out of range";
    case ses_fault::no_capacity: return "NVRAM capacity 0";
    case ses_fault::boundary_too_large: return "NVRAM size too large";
  }
  return "?";
}
