// The SES pages of an enclosure processor as the enclosure set-up reads them: every length,
// count and index inside a page is checked against the bytes actually held before the walk that
// uses it (runtime/bounded_reader.h), so a page that lies about itself is refused instead of
// carrying a walk past its buffer.
#pragma once

#include "kernel/types.h"

// The page header: page code, flags (or subenclosure count), page length.
inline constexpr u32 SES_PAGE_HEADER = 4;

// SES page codes.
inline constexpr u8 SES_PAGE_SUPPORTED = 0x00;
inline constexpr u8 SES_PAGE_CONFIG = 0x01;
inline constexpr u8 SES_PAGE_ENCL_STATUS = 0x02;
inline constexpr u8 SES_PAGE_ELEMENT_DESCRIPTORS = 0x07;
inline constexpr u8 SES_PAGE_ADDITIONAL_STATUS = 0x0A;
inline constexpr u8 SES_PAGE_HOST_MODE = 0x10;

// Element types the set-up counts.
inline constexpr u8 SES_ET_POWER_SUPPLY = 0x02;
inline constexpr u8 SES_ET_COOLING = 0x03;
inline constexpr u8 SES_ET_TEMPERATURE = 0x04;
inline constexpr u8 SES_ET_ESC = 0x07;
inline constexpr u8 SES_ET_DISPLAY = 0x0C;
inline constexpr u8 SES_ET_ENCLOSURE = 0x0E;
inline constexpr u8 SES_ET_ARRAY_SLOT = 0x17;
inline constexpr u8 SES_ET_BOX_DISPLAY = 0x80;
inline constexpr u8 SES_ET_VENDOR_ESC = 0x87;
inline constexpr u8 SES_ET_DRIVE_TEMPERATURES = 0x89;

// The supported-pages copy: the 4-byte header and 256 page codes.
inline constexpr u32 SES_SUPPORTED_PAGES_SIZE = 260;
// Bay elements a box may have: the bay maps hold one bit per element number 1..64.
inline constexpr u32 SES_MAX_BAY_ELEMENTS = 64;
// A backplane NVRAM slot (2^boundary bytes) holds at least the 128 checked bytes and the box
// number byte after them, and fits the one-sector transfer buffer of its read.
inline constexpr u32 SES_NVRAM_SLOT_MIN = 128;
inline constexpr u32 SES_NVRAM_SLOT_MAX = 512;
inline constexpr u32 SES_NVRAM_SLOTS_MAX = 16;
// The most type descriptor headers a configuration may list (one byte counts them).
inline constexpr u32 SES_MAX_TYPES = 255;

enum class ses_fault : u8 {
  none = 0,
  short_page,       // fewer bytes than the header (or the enclosure descriptor) needs
  length_too_long,  // the page length runs past the bytes held
  wrong_page,       // the page code is not the one asked for
  types_too_long,   // the type headers run past the page
  bays_out_of_range,  // more array-device-slot elements than the bay maps hold
  walk_too_long,    // a descriptor of the walk runs past the page
  element_out_of_range,  // an element index above 64, or 0 where it counts the overall element
  slot_size,        // an NVRAM slot size below or above the limits
  no_capacity,      // an NVRAM of no bytes
  boundary_too_large,  // an NVRAM offset boundary of 32 or more
};

// What the set-up takes from a configuration page (primary subenclosure only).
struct ses_config_layout {
  u8 process_id = 0;     // the relative enclosure-services process id
  u8 process_count = 0;  // number of enclosure-services processes
  u8 type_count = 0;
  u32 type_headers = 0;  // page offset of the first type descriptor header
  u32 seven_seg_dsply_element_offset = 0;  // offsets from the first element; 0: none
  u32 seven_seg_dsply_ses_standard = 0;
  u32 drive_temperature_offset = 0;
  u8 num_power_supplies = 0, num_fans = 0, num_temp_sensors = 0, num_esc = 0,
     num_enclosure_elem = 0, bay_count = 0, num_vendor_esc = 0;
  u32 status_size = 0;  // the status page this configuration describes: 8 + 4 x (n + 1) per type
};

// The page length of a page header (bytes 2-3) plus the 4 header bytes, when the page code is
// `code` and the whole page lies within the `size` bytes held.
ses_fault ses_page_extent(const u8* page, u32 size, u8 code, u32* out_extent);

// Page 0x00: whether page 0x10 is listed (only the codes within the page length are looked at).
ses_fault ses_supported_lists(const u8* page, u32 size, u8 wanted, bool* out_listed);

ses_fault ses_parse_config(const u8* page, u32 size, ses_config_layout* out);

// One type descriptor header of a parsed configuration page.
struct ses_type_header {
  u8 type;
  u8 count;
};
ses_type_header ses_config_type(const u8* page, u32 size, const ses_config_layout& l, u32 i);

// Page 0x0A: the element index and EIIOE bit of the descriptor of `bay` among the first
// `bay_count` descriptors. none with *found false when no descriptor names the bay.
ses_fault ses_find_bay_element(const u8* page, u32 size, u32 bay_count, u32 bay, bool* found,
                               u8* out_element, bool* out_eiioe);

// A READ BUFFER descriptor of the backplane NVRAM (offset boundary, 3-byte capacity).
ses_fault ses_nvram_geometry(const u8 descriptor[4], u32* out_slot_size, u32* out_slots);

// Page 0x07: the sub-component texts, one call per message (name, text).
using ses_version_sink = void (*)(void* ctx, const char* name, const char* text);
ses_fault ses_walk_descriptors(const u8* page, u32 size, const u8* config, u32 config_size,
                               const ses_config_layout& l, ses_version_sink sink, void* ctx);

const char* ses_fault_text(ses_fault f);
