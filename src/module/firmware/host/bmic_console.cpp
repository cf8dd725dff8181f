// The console commands "bmic", "bmic_hex", "ciss" and "ciss_hex": an engineer at the console sends
// any BMIC or controller SCSI command, sets request fields by name, and sees the reply as named
// fields or a hex dump. A console request is an ordinary logical request handed to PARSE, which
// executes it like a host command while the console waits (bounded).
#include <cstring>
#include <iterator>

#include "firmware/drive/neighbour_flags.h"
#include "firmware/host/bmic.h"
#include "firmware/host/bmic_console_fields.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"
#include "kernel/sync.h"

namespace {

constexpr u32 WORK_BUFFER_SIZE = 0xC000;
constexpr u32 RT_CONSOLE_BMIC = 0x10000, RT_CONSOLE_CONTROLLER_SCSI = 0x1010000,
              RT_CONSOLE_VOLUME_SCSI = 0x2010000;
constexpr u8 UNIT_NONE = 64;
constexpr u8 INQUIRY_ALLOCATION = 0x38;
constexpr u8 REPORT_LUNS_FIRST = 0xC2, REPORT_LUNS_LAST = 0xC3;

// Reply fields of the identify commands.
const field_desc_record idc_fields[] = {
    {"configured_logical_drive_count", 1, 1, 0, nullptr},
    {"configuration_signature", 1, 4, 1, nullptr},
    {"firmware_revision", 4, 1, 5, nullptr},
    {"swapped_cables", 1, 1, 30, nullptr},
    {"hardware_revision", 1, 1, 40, nullptr},
    {"ctlr_flags", 1, 1, 41, nullptr},
    {"present_drive_map", 2, 2, 54, nullptr},
    {"external_drive_map", 2, 2, 70, nullptr},
    {"non_disk_map", 2, 2, 86, nullptr},
    {"more_swapped_cables", 1, 1, 114, nullptr},
    {"more_ctlr_flags", 1, 1, 145, nullptr},
    {"yet_more_ctlr_flags", 1, 4, 184, nullptr},
    {"vendor_id", 8, 1, 200, nullptr},
    {"product_id", 16, 1, 208, nullptr},
    {"yet_more_swapped_cables", 1, 2, 234, nullptr},
    {"capability_bits", 1, 4, 268, nullptr},
    {"encryption_status", 1, 4, 282, nullptr},
    {"controller_mode", 1, 1, 292, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
const field_desc_record idp_fields[] = {
    {"vendor", 8, 1, 12, nullptr},
    {"model", 16, 1, 20, nullptr},
    {"serial_number", 40, 1, 52, nullptr},
    {"firmware_revision", 8, 1, 92, nullptr},
    {"inquiry_support_bits", 1, 1, 100, nullptr},
    {"last_failure_reason", 1, 1, 102, nullptr},
    {"physical_drive_flags", 1, 1, 103, nullptr},
    {"more_flags", 1, 1, 104, nullptr},
    {"yet_more_flags", 1, 1, 106, nullptr},
    {"even_more_flags", 1, 1, 107, nullptr},
    {"phys_connector", 2, 1, 112, nullptr},
    {"phys_box_on_port", 1, 1, 114, nullptr},
    {"phys_bay_in_box", 1, 1, 115, nullptr},
    {"rpm", 1, 4, 116, nullptr},
    {"drive_type", 1, 1, 120, nullptr},
    {"total_blocks", 1, 8, 122, nullptr},
    {"phy_count", 1, 2, 194, nullptr},
    {"extra_flags", 1, 2, 1222, nullptr},
    {"path_present_map", 1, 1, 1736, nullptr},
    {"path_failure_map", 1, 1, 1737, nullptr},
    {"active_path_number", 1, 1, 1738, nullptr},
    {"temperature_current", 1, 1, 1792, nullptr},
    {"phys_block_size_shift_factor", 1, 1, 1795, nullptr},
    {"current_qdepth_limit", 1, 2, 1796, nullptr},
    {"sanitize_support_flags", 1, 1, 1866, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

struct bmic_info_row {
  u32 opcode;
  const field_desc_record* fields;
  u32 default_block;
};
// The commands whose buffers print by field and whose fields are set by name, with the block
// each request of the command starts from.
constexpr u32 MON_PERF_BLOCK = 0x200, PMS_READ_BLOCK = 0xC00;
constexpr bmic_info_row cli_bmic_info[] = {
    {0x10, idu_fields, 0},
    {BMIC_ID_CTLR, idc_fields, 0},
    {0x12, sus_fields, 0},
    {BMIC_ID_PHYS_DRIVE, idp_fields, 0},
    {0x16, blink_fields, 0},
    {0x17, blink_fields, 0},
    {0x50, setcfg_fields, 0},
    {0x51, setcfg_fields, 0},
    {0x54, setcfg_fields, 0},
    {0x55, setcfg_fields, 0},
    {BMIC_SPLIT_RESYNC, setcfg_fields, 0},
    {0x60, delay_field, 0},
    {0x62, delay_field, 0},
    {0x63, scp_fields, 0},
    {0x64, scp_fields, 0},
    {0x70, ss_fields, 0},
    {0xA0, mp_ext_fields, MON_PERF_BLOCK},
    {0xA6, errlog_fields, 0},
    {0xA8, pms_fields, PMS_READ_BLOCK},
    {0xC0, scb_fields, 0},
    {0xC1, scb_fields, 0},
    {0xC2, flush_fields, 0},
    {0xE4, erase_fields, 0},
    {0xE5, erase_fields, 0},
    {0xF0, dbgctr_fields, 0},
    {0xF9, mbb_fields, 0},
    {0xFA, inj_fault_fields, 0},
    {BMIC_CLEAR_CONFIG, clear_controller_config_fields, 0},
};
static_assert(std::size(cli_bmic_info) == 28);

// The host command that stands in as the parent of every console request, so that handlers set
// a command status and sense data as they do for a host command.
ciss_list_buffer cli_bmic_ParentCmd;

// The console waits for its request as the Part's console does: as a firmware task it suspends
// and the completion wakes it by wake_id; outside the firmware's tasks (a management thread, a
// test) it waits on the request's notification instead.
completion console_request_done;

void console_request_notified(logical_request*, void*) { complete(&console_request_done); }

void execute_on_parse(logical_request* L) {
  const u32 me = current_task_id();
  if (me == TASK_ID_NONE) {
    init_completion(&console_request_done);
    L->request_type |= LREQ_RT_INTERNAL;
    L->notify = console_request_notified;
    L->notify_argument = nullptr;
    L->wake_id = LREQ_WAKE_NONE;
  } else {
    L->wake_id = static_cast<u16>(me);
  }
  queue_logical_for_dispatch(L);
  (void)OS_event_flags_set(ParseVars.parse_event, EVENT_PARSE, 0);
  if (me == TASK_ID_NONE) {
    wait_for_completion(&console_request_done);
    return;
  }
  // A background suspend the request makes (an erase, a configuration change) counts the waiting
  // console task as paused: it cannot acknowledge while it waits here.
  background_waiting_for_cli_bmic = 1;
  suspend_until_complete();
  background_waiting_for_cli_bmic = 0;
}

bool starts_with_ci(const char* name, const char* typed, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (!name[i]) return false;
    const char a = static_cast<char>(name[i] | 0x20), b = static_cast<char>(typed[i] | 0x20);
    if (a != b) return false;
  }
  return true;
}

struct field_match {
  const field_desc_record* field;
  u8* base;
};

// The field a typed name abbreviates in the request's table and then the command's; null with
// the console's message when none or more than one does.
const field_desc_record* match_field(const char* token, u32 n, const field_desc_record* table,
                                     u8* base, const field_desc_record* second, u8* second_base,
                                     u8** out_base) {
  const field_desc_record* found = nullptr;
  u32 matches = 0;
  for (const auto& [t, b] : {std::pair{table, base}, std::pair{second, second_base}}) {
    if (!t) continue;
    for (const field_desc_record* f = t; f->name && f->width; ++f) {
      if (!starts_with_ci(f->name, token, n)) continue;
      if (++matches == 1) {
        found = f;
        *out_base = b;
      }
    }
  }
  if (matches > 1) {
    UART_Print(0, "   Ambiguous field name abbreviation, %s\n", token);
    return nullptr;
  }
  if (!found) UART_Print(0, "   Unrecognized field name, %s\n", token);
  return found;
}

// Applies field=value, field.sub=value and field[index]=value tokens. 0 accepted, 1 refused.
u32 cli_parse_params(int count, char** tokens, logical_request* L, u8* buffer,
                     const field_desc_record* table) {
  for (int i = 0; i < count; ++i) {
    const char* t = tokens[i];
    const u32 len = static_cast<u32>(std::strlen(t));
    u32 n = 1;
    while (n < len && t[n] != '=' && t[n] != '.' && t[n] != '[') ++n;
    if (len == 0 || t[0] == '.' || t[0] == '=' || t[0] == '[' || n >= len) {
      UART_Print(0,
                 "   Parameter format is: field_name=value, or field.subfield=value, or "
                 "array[index]=value\n");
      return 1;
    }
    u8* base = nullptr;
    const field_desc_record* f =
        match_field(t, n, logical_request_fields, reinterpret_cast<u8*>(L), table, buffer, &base);
    if (!f) return 1;
    u8* target = base + f->offset;
    const char* value = t + n + 1;
    if (t[n] == '[') {
      const char* close = std::strstr(t + n, "]=");
      if (!close) {
        UART_Print(0, "   Error parsing index in parameter '%s'\n", t);
        return 1;
      }
      char index_text[24] = {};
      std::memcpy(index_text, t + n + 1,
                  std::min<size_t>(sizeof index_text - 1, close - (t + n + 1)));
      const u64 index = cli_runtime.aton(index_text);
      if (index >= f->count) {
        UART_Print(0, "   Index out of bounds in parameter '%s'\n", t);
        return 1;
      }
      target += index * f->width;
      value = close + 2;
    }
    if (value[0] == '"') {
      const char* end = std::strchr(value + 1, '"');
      const size_t text = end ? static_cast<size_t>(end - value - 1) : std::strlen(value + 1);
      std::memcpy(target, value + 1,
                  std::min<size_t>(text, static_cast<size_t>(f->width) * f->count));
      continue;
    }
    const u64 v = cli_runtime.aton(value);
    switch (f->width) {
      case 1:
        *target = static_cast<u8>(v);
        break;
      case 2: {
        const u16 x = static_cast<u16>(v);
        std::memcpy(target, &x, 2);
        break;
      }
      case 4: {
        const u32 x = static_cast<u32>(v);
        std::memcpy(target, &x, 4);
        break;
      }
      case 8:
        std::memcpy(target, &v, 8);
        break;
      default:
        sob_alert("Unsupported field length for field %s\n", f->name);
        return 1;
    }
  }
  return 0;
}

// The offset just past the last non-zero byte.
u32 reply_length(const u8* b, u32 size) {
  while (size && b[size - 1] == 0) --size;
  return size;
}

struct console_command {
  bool scsi;  // ciss / ciss_hex
  bool hex;   // always a hex dump
  const char* word;
};

// One pass: builds the request on `buffer`, runs it on PARSE and prints its result. `show` is
// false on the first pass of a sense-then-set pair.
void run_pass(const console_command& c, u32 opcode, int fields, char** tokens, u8* buffer,
              bool show) {
  const field_desc_record* table = nullptr;
  u32 default_block = 0;
  if (!c.scsi)
    for (const bmic_info_row& r : cli_bmic_info)
      if (r.opcode == opcode) table = r.fields, default_block = r.default_block;
  logical_request* L = alloc_logical_request();
  if (!L) return;
  L->status = 0;
  L->host.transport_id = HOST_TRANSPORT_CISS;
  L->host.parent = &cli_bmic_ParentCmd;
  L->host.uncounted = 1;
  L->block = default_block;
  std::memset(L->cdb, 0, sizeof L->cdb);
  const u8 dir =
      c.scsi ? scsi_opcode_to_data_direction(opcode) : bmic_command_to_data_direction(opcode);
  if (!c.scsi) {
    L->command = static_cast<u8>(opcode);
    L->cdb[0] = (dir & BMIC_DIR_FROM_HOST) ? CISS_OP_BMIC_WRITE : CISS_OP_BMIC_READ;
    for (int i = 0; i < 4; ++i) L->cdb[2 + i] = static_cast<u8>(default_block >> (24 - 8 * i));
    L->cdb[6] = static_cast<u8>(opcode);
  } else {
    const bool rw = scsi_opcode_is_read_or_write(opcode);
    L->command = rw ? ((dir & BMIC_DIR_FROM_HOST) ? CMD_WRITE : CMD_READ) : CMD_SCSI;
    L->cdb[0] = static_cast<u8>(opcode);
    if (opcode == hw::SCSI_INQUIRY) L->cdb[4] = INQUIRY_ALLOCATION;
    if (opcode == REPORT_LUNS_FIRST || opcode == REPORT_LUNS_LAST)
      for (int i = 0; i < 4; ++i) L->cdb[6 + i] = static_cast<u8>(WORK_BUFFER_SIZE >> (24 - 8 * i));
  }
  L->sg = L->simple_array;
  L->sg_count = 1;
  L->sg[0] = {};
  L->sg[0].address = reinterpret_cast<u64>(buffer);
  L->sg[0].length = WORK_BUFFER_SIZE;
  L->block_count = 0;
  L->unit = UNIT_NONE;
  const bool accepted = cli_parse_params(fields, tokens, L, buffer, table) == 0;
  if (accepted) {
    if (L->unit > 63) {
      L->unit = 0;
      L->request_type = c.scsi ? RT_CONSOLE_CONTROLLER_SCSI : RT_CONSOLE_BMIC;
    } else {
      L->request_type = c.scsi ? RT_CONSOLE_VOLUME_SCSI : RT_CONSOLE_BMIC;
    }
    const bool volume_rw = c.scsi && scsi_opcode_is_read_or_write(opcode);
    if (volume_rw) {
      // block_count x 512 in 64 bits: a count that does not fit the buffer takes the buffer's 96.
      if (static_cast<u64>(L->block_count) * LREQ_BLOCK_BYTES <= WORK_BUFFER_SIZE)
        L->sg[0].length = L->block_count * LREQ_BLOCK_BYTES;
      else
        L->block_count = WORK_BUFFER_SIZE / LREQ_BLOCK_BYTES;
    }
    std::memset(cli_bmic_ParentCmd.error_info, 0, sizeof cli_bmic_ParentCmd.error_info);
    execute_on_parse(L);
    UART_Print(0, "   Command=0x%02X opcode=0x%02X U%02u block=0x%llX count=0x%X status=0x%02X\n",
               L->command, L->cdb[0], L->unit, static_cast<unsigned long long>(L->block),
               L->block_count, L->status);
    if (L->status > 3) {
      UART_Print(0, "   Command 0x%X FAILED!\n", L->command);
    } else if ((dir & BMIC_DIR_TO_HOST) && show) {
      const u32 n =
          volume_rw ? L->block_count * LREQ_BLOCK_BYTES : reply_length(buffer, WORK_BUFFER_SIZE);
      if (table && !c.hex) {
        dump_data_struct(buffer, WORK_BUFFER_SIZE, table, 0, 0);
      } else if (n) {
        UART_Print(0, "   Data buffer:\n");
        dump_hex(buffer, n, DUMP_HEX_OFFSET);
      }
    }
  }
  free_logical_request(L);
}

void run_command(const console_command& c, u32 opcode, int fields, char** tokens) {
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, WORK_BUFFER_SIZE));
  if (!buffer) {
    UART_Print(0, "  MEMORY ALLOCATION FAILED\n");
    return;
  }
  std::memset(buffer, 0, WORK_BUFFER_SIZE);
  const u32 sense = c.scsi ? BMIC_NO_COMMAND : bmic_matching_sense_command(opcode);
  if (sense != BMIC_NO_COMMAND) run_pass(c, sense, fields, tokens, buffer, false);
  run_pass(c, opcode, fields, tokens, buffer, true);
  __mem_free(MEM_POOL_SHRAM, buffer);
}

bool supported(const console_command& c, u32 op) {
  return c.scsi ? scsi_target_opcode_supported(op) != 0 : bmic_command_supported(op) != 0;
}
const char* name_of(const console_command& c, u32 op) {
  return c.scsi ? scsi_opcode_to_ascii(op) : bmic_command_to_ascii(op);
}

}  // namespace

int cli_bmic(int argc, char** argv, u32*) {
  if (cli_runtime.cli_check_invalid_mode()) return 0;
  if (argc < 1 || !argv || !argv[0]) return -1;
  const char* word = argv[0];
  const console_command c{std::strncmp(word, "ciss", 4) == 0, std::strstr(word, "_hex") != nullptr,
                          word};
  if (argc < 2) {
    UART_Print(0, "   Usage:  %s <cmd_code> [field_name=<value>]...\n", word);
    UART_Print(0, "     cmd codes include (or use #):\n");
    for (u32 op = 0; op < 256; ++op)
      if (supported(c, op)) UART_Print(0, "       (0x%02X) %s\n", op, name_of(c, op));
    UART_Print(0, "     logical request field names include:\n");
    for (const field_desc_record* f = logical_request_fields; f->name; ++f)
      UART_Print(0, "       %s\n", f->name);
    return 0;
  }
  if (std::strcmp(argv[1], "all") == 0) {
    for (u32 op = 0; op < 256; ++op) {
      const u8 dir =
          c.scsi ? scsi_opcode_to_data_direction(op) : bmic_command_to_data_direction(op);
      if (!supported(c, op) || (dir & BMIC_DIR_BOTH) != BMIC_DIR_TO_HOST ||
          (!c.scsi && op == BMIC_NOTIFY_ON_EVENT))
        continue;
      if (cli_runtime.cli_check_break_requested()) break;
      UART_Print(0, "\n### '%s %s' ###\n", word, name_of(c, op));
      run_command(c, op, argc - 2, argv + 2);
    }
    return 0;
  }
  u32 op = c.scsi ? scsi_ascii_to_opcode(argv[1]) : bmic_ascii_to_command(argv[1]);
  if (op > 255) op = static_cast<u32>(cli_runtime.aton(argv[1]));
  if (op > 255 || !supported(c, op)) {
    UART_Print(0, "   Unknown %s command %s\n", word, argv[1]);
    return 0;
  }
  run_command(c, op, argc - 2, argv + 2);
  return 0;
}

bool bmic_console_request(const logical_request* L) {
  return L && L->host.parent == &cli_bmic_ParentCmd;
}
