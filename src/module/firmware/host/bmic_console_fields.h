// Field tables of the BMIC command buffers that the console's "bmic" command prints reply by
// field and whose fields it sets by name. Each table describes its command's buffer as the host
// sees it (little-endian); fields a table does not list are not printed nor settable by name.
//
// Locking: none (constant tables).
#pragma once

#include "firmware/io/pms_fields.h"  // PMS_READ (0xA8): pms_fields
#include "firmware/runtime/dumper.h"

extern const field_desc_record idu_fields[];
extern const field_desc_record sus_fields[];
extern const field_desc_record blink_fields[];
extern const field_desc_record setcfg_fields[];
extern const field_desc_record delay_field[];
extern const field_desc_record scp_fields[];
extern const field_desc_record ss_fields[];
extern const field_desc_record mp_ext_fields[];
extern const field_desc_record errlog_fields[];
extern const field_desc_record scb_fields[];  // bmic_cache.cpp, beside the buffer's offsets
extern const field_desc_record flush_fields[];
extern const field_desc_record erase_fields[];
extern const field_desc_record dbgctr_fields[];
extern const field_desc_record mbb_fields[];
extern const field_desc_record inj_fault_fields[];
extern const field_desc_record clear_controller_config_fields[];
