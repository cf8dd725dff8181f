// The SES page copies of one I/O module's enclosure processor: the supported pages, the
// configuration page with the element counts and offsets taken from it, the enclosure status page
// (as examined, as read by the periodic check, as read on a bay change, and the control page built
// from it) and the additional element status page. Every page is read by its header length and
// checked by the bounded readers (ses_pages.h) before anything uses it.
//
// Locking: the PARSE task at discovery or the PAL_EVENT task on hot plug; page reads wait for
// their commands, so no lock may be held.
#pragma once

#include "firmware/encl/ses_pages.h"
#include "kernel/types.h"

struct ses_config_pages {
  u8* ses_config_page;
  u8* ses_status_page;
  u8* ses_current_status_page;
  u8* ses_arraydevice_hotplug;
  u8* ses_add_status_page;
  u8* ses_control_page;
  u8* ses_encl_desc;  // into the configuration copy, 8 bytes from its start
  u32 seven_seg_dsply_element_offset;
  u32 seven_seg_dsply_ses_standard;
  u32 drive_temperature_offset;
  // The bytes each copy holds (the walks over them are bounded by these).
  u32 config_size, status_size, add_status_size;
  ses_config_layout layout;
};

// The supported-pages copy of a SEP: 0 and *ses2 (page 0x10 listed) when read and sound; the
// page-read status, or 4 for a page that lies about its length. Prints "%s: status-1 = %u\n" /
// "%s: status-2 = %u\n" for a failed header or page read.
u8 get_ses_supported(u32 sep, u8 (&out)[SES_SUPPORTED_PAGES_SIZE], bool* ses2);

// A whole page of the SEP into a fresh buffer (LPRAM pool) sized by its header: null when a
// read fails or the page's own header runs past what was read; *out_size the bytes held.
// *out_status the failed read's status (4 for a page that lies about its length);
// *header_failed, when asked, whether already the header read failed.
u8* ses_read_page_copy(u8 code, u32 sep, u32* out_size, u8* out_status,
                       bool* header_failed = nullptr);

// Reads pages 0x01, 0x02 and 0x0A of the SEP into fresh copies (with the status page's two
// copies and a zeroed control page of its size). 0 when all were read, are sound and the status
// page holds every element the configuration lists; 1 otherwise, with every copy freed and the
// record zeroed.
u8 get_ses_config_pages(u32 sep, ses_config_pages* p);
void free_ses_config_pages(ses_config_pages* p);
