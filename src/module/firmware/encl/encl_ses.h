// SES pages of an enclosure processor, read through internal commands; bring-up puts these in
// `encl_pal` (pal/encl_services.h, where they are described).
#pragma once

#include "kernel/types.h"

u8 ses_page_length(u8 page, u32 sep_index, u32* out_length);
u8 ses_received_diags_page(u8 page, u32 sep_index, void* buffer, u32 length);
// SEND DIAGNOSTIC of a page (CDB byte 1: 0x10, the page-format bit), with wait.
u8 ses_send_diags_page(u8 byte1, u32 sep_index, const void* buffer, u32 length);
