// SES pages of an enclosure processor, read through internal commands; bring-up puts these in
// `encl_pal` (pal/encl_services.h, where they are described).
#pragma once

#include "kernel/types.h"

u8 ses_page_length(u8 page, u32 sep_index, u32* out_length);
u8 ses_received_diags_page(u8 page, u32 sep_index, void* buffer, u32 length);
// SEND DIAGNOSTIC of a page (CDB byte 1: 0x10, the page-format bit), with wait.
u8 ses_send_diags_page(u8 byte1, u32 sep_index, const void* buffer, u32 length);
// A vendor command with the caller's 10-byte CDB to an enclosure processor, with wait: byte 0
// 0x26 reads `length` bytes into the buffer, 0x27 sends them (none when `length` is 0). The
// status is the internal command's (above 2: failed).
inline constexpr u32 SES_VENDOR_CDB = 10;
u8 ses_vendor_command(u32 sep_index, const u8 (&cdb)[SES_VENDOR_CDB], void* buffer, u32 length);
