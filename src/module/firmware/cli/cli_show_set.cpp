// The "show" and "set" groups: their registrations, the displays and settings that live in the
// console, and the composite displays "show most" and "show all". Displays that belong to other
// parts of the firmware are reached through the commands those parts register, so a section
// whose owner registered nothing prints only its header.
#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/cli/request_log.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/device_info.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/event_log.h"
#include "firmware/host/report_phys_luns.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/ris_entry.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_events.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 DRIVE_CACHE_ALL = 32;
// Used when "set monitor_hiwatt_qdepth" is given without its interval word.
constexpr u32 HIWATT_DEFAULT_SECONDS = 30;
constexpr u32 QUEUE_DEPTH_DEFAULT_MARK = 4294967295u;
constexpr u32 EVENT_RECORD_SIZE = 512;
// The text starts at byte 74 of the 512-byte record, which leaves 437 characters and the closing
// zero.
constexpr u32 EVENT_TEXT = 74;

// The view is built anew at each call and tests false while there is no current RIS, so a caller
// has to know that one exists before it reads or stores a field.
ris_rec_view ris_rw() { return {ris_current() ? ris_current()->bytes : nullptr}; }

// ---- set -----------------------------------------------------------------------------------

// A RIS field setting of one value word: the usage (with the current value after it), the mode
// refusal, the store and the save; answers whether the value was stored.
template <class F>
bool set_ris_field(int argc, char** argv, const char* usage, bool mode, const char* reply) {
  // Without a RIS the command fails silently, before even the usage is printed.
  ris_rec_view r = ris_rw();
  if (!r) return false;
  // A command with no value word doubles as a query: it prints the usage and the current value,
  // stores nothing and still ends in -1 at the callers.
  if (argc != 2) {
    UART_Print(0, "%s", usage);
    UART_Print(0, reply, static_cast<u32>(r.get<F>()));
    return false;
  }
  // The mode is tested after the word count, so the current value can be read even in a mode that
  // refuses the setting.
  if (mode && cli_check_invalid_mode()) return false;
  {
    mrv_guard g;
    // The cast keeps the low bits that fit the field's type: in an 8-bit field, 300 would be
    // stored as 44.
    r.set<F>(static_cast<typename F::type>(aton(argv[1])));
  }
  // The lock covers the store alone; its scope has ended before the save starts.
  ris_io.save_ris();
  // The field is read back instead of echoing the typed word, so the reply shows a value that the
  // cast has cut.
  UART_Print(0, reply, static_cast<u32>(r.get<F>()));
  return true;
}

// The false argument leaves out the mode refusal, so this priority can be set in a mode that
// refuses the flag settings below.
int cli_set_rebuild_priority(int argc, char** argv) {
  return set_ris_field<ris_ctlr::rebuild_priority>(
             argc, argv, "   Usage: set rebuild_priority <#>\n", false, "   rebuild_priority=%u\n")
             ? 0
             : -1;
}
int cli_set_expand_priority(int argc, char** argv) {
  return set_ris_field<ris_ctlr::expand_priority>(
             argc, argv, "   Usage: set expand_priority <#>\n", false, "   expand_priority=%u\n")
             ? 0
             : -1;
}
int cli_set_drive_cfg_flags(int argc, char** argv) {
  if (!set_ris_field<ris_ctlr::drive_cfg_flags>(argc, argv, "   Usage: set drive_cfg_flags <#>\n",
                                                true, "   drive_cfg_flags=0x%02X\n"))
    return -1;
  // Reached after a successful store and save, so a usage query or a refused mode leaves the drive
  // caches as they are.
  configure_drive_cache(DRIVE_CACHE_ALL, nullptr);
  return 0;
}
// Unlike the drive flags, this field has no follow-up step: the command ends with the store and
// the save.
int cli_set_cache_cfg_flags(int argc, char** argv) {
  return set_ris_field<ris_ctlr::cache_cfg_flags>(argc, argv,
                                                  "   Usage: set cache_cfg_flags <#>\n", true,
                                                  "   cache_cfg_flags = 0x%02X\n")
             ? 0
             : -1;
}
int cli_set_more_cache_cfg_flags(int argc, char** argv) {
  return set_ris_field<ris_ctlr::more_cache_cfg_flags>(
             argc, argv, "   Usage: set more_cache_cfg_flags <#>\n", true,
             "   more_cache_cfg_flags = 0x%08X\n")
             ? 0
             : -1;
}
int cli_set_misc_cfg_flags(int argc, char** argv) {
  if (!set_ris_field<ris_ctlr::misc_cfg_flags>(argc, argv, "   Usage: set misc_cfg_flags <#>\n",
                                               true, "   misc_cfg_flags=0x%02X\n"))
    return -1;
  // IoPathVars holds its own copy of the flags, which would keep the old value without this store.
  // It is taken from the RIS field, so both hold the same narrowed value; the success of
  // set_ris_field has shown that a RIS exists.
  IoPathVars.misc_cfg_flags.store(ris_rw().get<ris_ctlr::misc_cfg_flags>());
  return 0;
}
int cli_set_more_cfg_flags(int argc, char** argv) {
  if (!set_ris_field<ris_ctlr::more_cfg_flags>(argc, argv, "   Usage: set more_cfg_flags <#>\n",
                                               true, "   more_cfg_flags=0x%02X\n"))
    return -1;
  // Refreshes the copy in IoPathVars, as for misc_cfg_flags; on a refused or malformed command the
  // copy stays unchanged.
  IoPathVars.more_cfg_flags.store(ris_rw().get<ris_ctlr::more_cfg_flags>());
  return 0;
}

// The options go to RunFlags and not to the RIS, and nothing is saved here. With a wrong word
// count the usage is followed by the current value, so the command also serves as a query.
int cli_set_diags_options(int argc, char** argv) {
  if (argc == 2) RunFlags.diags_options.store(static_cast<u32>(aton(argv[1])));
  else UART_Print(0, "   Usage:set diags_options <#>\n");
  UART_Print(0, "   diags_options=0x%08X\n", diags_options());
  return argc == 2 ? 0 : -1;
}

int cli_set_verbose_lmeer_output(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:set verbose_lmeer_output <0/1>\n");
    return -1;
  }
  // Any number other than 1 turns the output off, so 2 acts like 0.
  verbose_LMEER_output = aton(argv[1]) == 1 ? 1 : 0;
  return 0;
}

int cli_set_monitor_hiwatt_qdepth(int argc, char** argv) {
  if (argc < 2) {
    UART_Print(0, "   Usage:set monitor_hiwatt_qdepth <0/1> <interval time # in seconds>\n");
    return -1;
  }
  // Here too any number other than 1 means off.
  const bool on = aton(argv[1]) == 1;
  // Set before the flag below, so that monitoring is not switched on with the previous interval.
  // The interval is replaced on every accepted command: "set monitor_hiwatt_qdepth 0" also puts it
  // back to 30.
  monitor_hiwatt_queue_depth_interval =
      argc >= 3 ? static_cast<u32>(aton(argv[2])) : HIWATT_DEFAULT_SECONDS;
  monitor_hiwatt_queue_depth_usage.store(on ? 1 : 0);
  // Queue depths are configured again when monitoring is turned on; turning it off does not touch
  // them here.
  if (on) configure_queue_depth_for_all_drives();
  UART_Print(0, "   hiwatt drive qdepth monitoring is %s, interval=%u s\n", on ? "on" : "off",
             monitor_hiwatt_queue_depth_interval);
  return 0;
}

int cli_set_ciss_rpl_dbg(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:set ciss_rpl_dbg <#>\n");
    return -1;
  }
  report_physical_luns_debug_output_verbosity = static_cast<u32>(aton(argv[1]));
  // Printed as a signed number, so a stored 4294967295 shows as -1.
  UART_Print(0, "   CISS ReportPhysicalLuns debug output verbosity is %d\n",
             static_cast<int>(report_physical_luns_debug_output_verbosity));
  return 0;
}

// The volume a bios_flags command names: 0..63 and configured, else the alert.
bool valid_volume(u64 unit) {
  // The range is tested on the full 64-bit number before it is narrowed. Otherwise 4294967296
  // would become 0 and pass as volume 0. The test also comes first so that the state lookup gets
  // no unit above 63.
  if (unit > 63 || ris_unit_volume_state(static_cast<u32>(unit)) == VOLUME_STATE_UNUSED) {
    sob_alert("  Invalid volume number, %u\n", static_cast<u32>(unit));
    return false;
  }
  return true;
}

int cli_set_bios_flags(int argc, char** argv) {
  if (!ris_current()) return -1;
  if (argc != 3) {
    UART_Print(0, "   Usage: set bios_flags <volume_number> <value>\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 unit = aton(argv[1]);
  if (!valid_volume(unit)) return -1;
  // The pointer leads into the current configuration, so the store below changes the data that
  // save_ris then saves. A null result ends the command without a message.
  u8* cfg = get_current_logical_data(static_cast<u32>(unit));
  if (!cfg) return -1;
  {
    mrv_guard g;
    // One byte is kept of the typed value: 0x101 is stored as 0x01, and the reply reads that byte
    // back.
    ld_set_byte(cfg, LD_BIOS_DISABLE, static_cast<u8>(aton(argv[2])));
  }
  ris_io.save_ris();
  UART_Print(0, "  Volume %u bios_flags = 0x%X\n", static_cast<u32>(unit),
             ld_byte(cfg, LD_BIOS_DISABLE));
  return 0;
}

// Shared by the show command and the set command, which prints it both after its usage line and
// after a change.
void print_max_drive_queue_depth() {
  UART_Print(0, "   max_drive_queue_depth=%u (uses default if set to 0 or %u)\n",
             max_drive_queue_depth, QUEUE_DEPTH_DEFAULT_MARK);
}

int cli_set_max_drive_queue_depth(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: set max_drive_queue_depth <#>\n");
    print_max_drive_queue_depth();
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  // Narrowed once, so the global and the RIS field are given the same 16-bit value.
  const u16 depth = static_cast<u16>(aton(argv[1]));
  {
    mrv_guard g;
    // The global and the RIS field change under one hold of the lock, so no other holder sees them
    // differ. Without a RIS the global is still set and the drives are still configured, but
    // nothing is saved.
    max_drive_queue_depth = depth;
    if (ris_rw()) ris_rw().set<ris_ctlr::max_drive_queue_depth>(depth);
  }
  // Has to follow the store, so that the drives are configured with the new depth in place; it
  // runs after the lock's scope has ended.
  configure_queue_depth_for_all_drives();
  if (ris_current()) ris_io.save_ris();
  print_max_drive_queue_depth();
  return 0;
}

int cli_set_fls_setting(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: set fls_setting <FLS_setting level>\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  // The low byte is used as the level: 256 becomes 0 and 260 becomes 4. The reply prints the level
  // after the mask.
  const u32 level = static_cast<u32>(aton(argv[1])) & 0xFF;
  update_elevator(level);
  UART_Print(0, "   elevator_settings = %u\n", level);
  return 0;
}

int cli_set_io_log_params(int argc, char** argv) {
  // Words after the third value are ignored, not refused.
  if (argc < 4) {
    UART_Print(0, "   Usage:set io_log_params <flags> <# lreq entries> <# preq entries>\n");
    return -1;
  }
  lnv_set_io_log_params(static_cast<u32>(aton(argv[1])), static_cast<u32>(aton(argv[2])),
                        static_cast<u32>(aton(argv[3])));
  // Has to come after the new parameters are set, because it writes the local NVRAM contents to
  // the device as they stand at this point.
  I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
  UART_Print(0, "   New logging parameters set to take effect on next controller reset\n");
  return 0;
}

// ---- show ----------------------------------------------------------------------------------

int cli_show_version(int, char**) {
  // Zeroed first, so fields that the call leaves alone print as 0 and not as stack contents.
  hal_bridge_info b{};
  HAL_API_Bridge_GetInfo(&b);
  // The subsystem ID forms the upper half and the vendor ID the lower: 0x1234 and 0xABCD print as
  // 0x1234ABCD. The widening to u32 before the shift keeps a set top bit from running into the
  // sign of an int.
  UART_Print(0, "  Board ID                  = 0x%08X\n",
             (u32{b.subsystem_id} << 16) | b.subsystem_vendor_id);
  UART_Print(0, "  Device ID                 = 0x%08X\n", (u32{b.device_id} << 16) | b.vendor_id);
  UART_Print(0, "  Controller ASIC version   = 0x%02X\n", asic_version);
  // The peer hook is optional; while it is null the display ends with the ASIC version.
  if (cli_peers.print_fw_and_rom_info) cli_peers.print_fw_and_rom_info();
  return 0;
}

int cli_show_devices(int, char**) {
  display_discovered_device_info();
  return 0;
}
int show_box_info_section(int, char**) {
  if (cli_peers.show_box_info_all) cli_peers.show_box_info_all();
  return 0;
}
int cli_show_dev_paths(int, char**) {
  show_pal_device_paths();
  return 0;
}
int cli_show_stacks(int, char**) {
  UART_Print(0, "show_stacks is only available in RTOS_THREADX\n");
  return 0;
}
// One handler answers for both dq_events and dq_trees, as a command and as a section of "show
// all".
int cli_show_dq(int, char**) {
  UART_Print(0, "RBT_EVENT_DEBUG_SUPPORT is not available\n");
  return 0;
}
// Prints the diagnostics options alone, both as the command "show cfg_flags" and as the
// "diags_options" section. The flag fields of the RIS come from show_ris_cfg_flags, which is
// reached through the "cfg_flags" section and is not registered as a command.
int cli_show_cfg_flags(int, char**) {
  UART_Print(0, "   diags_options=0x%08X\n", diags_options());
  return 0;
}

// The five configuration flag fields (the "cfg_flags" section of "show most").
int show_ris_cfg_flags(int, char**) {
  const ris_rec_view r = ris_rw();
  if (!r) {
    UART_Print(0, "No RIS\n");
    return 0;
  }
  UART_Print(0, "   drive_cfg_flags=0x%02X\n", r.get<ris_ctlr::drive_cfg_flags>());
  UART_Print(0, "   cache_cfg_flags = 0x%02X\n", r.get<ris_ctlr::cache_cfg_flags>());
  UART_Print(0, "   more_cache_cfg_flags = 0x%08X\n", r.get<ris_ctlr::more_cache_cfg_flags>());
  UART_Print(0, "   misc_cfg_flags=0x%02X\n", r.get<ris_ctlr::misc_cfg_flags>());
  UART_Print(0, "   more_cfg_flags=0x%02X\n", r.get<ris_ctlr::more_cfg_flags>());
  return 0;
}

// A missing RIS is reported as a message with result 0, since the display itself has not failed.
int cli_show_ris_priority(int, char**) {
  const ris_rec_view r = ris_rw();
  if (!r) {
    UART_Print(0, "No global RIS\n");
    return 0;
  }
  UART_Print(0, "   rebuild_priority=%u\n", r.get<ris_ctlr::rebuild_priority>());
  UART_Print(0, "   expand_priority=%u\n", r.get<ris_ctlr::expand_priority>());
  return 0;
}

int cli_show_bios_flags(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "Usage: show bios_flags <vol>\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 unit = aton(argv[1]);
  if (!valid_volume(unit)) return -1;
  UART_Print(0, "  Volume %u bios_flags = 0x%X\n", static_cast<u32>(unit),
             ris_unit_bios_disable(static_cast<u32>(unit)));
  return 0;
}

int cli_show_max_drive_queue_depth(int, char**) {
  print_max_drive_queue_depth();
  return 0;
}

void print_boot_id(const char* which, const u8* id) {
  UART_Print(0, " %s boot volume unique_ID  = ", which);
  // A null ID prints as 32 zero digits, so the line keeps its width when no boot volume is
  // recorded.
  for (u32 i = 0; i < 16; ++i) UART_Print(0, "%02X", id ? id[i] : 0);
  UART_Print(0, "\n");
}

int cli_show_vol_ids(int, char**) {
  print_boot_id("Primary  ", lnv_primary_boot_unit_id());
  print_boot_id("Secondary", lnv_secondary_boot_unit_id());
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (ris_unit_volume_state(u) == VOLUME_STATE_UNUSED) continue;
    const u8* id = ris_unit_page_83_data(u);
    // A configured volume without an identifier is left out, unlike the boot volumes above, which
    // print zeros.
    if (!id) continue;
    UART_Print(0, " Logical unit U%02u unique_ID        = ", u);
    for (u32 i = 0; i < 16; ++i) UART_Print(0, "%02X", id[i]);
    UART_Print(0, "\n");
    if (cli_check_break_requested()) break;
  }
  return 0;
}

int cli_show_events(int, char**) {
  // Held for the whole listing, printing and break checks included, so that other holders of the
  // lock cannot change the record halfway through.
  mrv_guard g;
  const ris_record* r = ris_current();
  // The header words came from a drive: the count is capped and the index taken modulo the
  // log's 128 entries before they index it.
  const u16 stored = r ? ris_event_count(r) : 0;
  if (!r || stored == 0) {
    UART_Print(0, "No events in RIS event log");
    return 0;
  }
  const u16 next = ris_event_next(r);
  const u32 count = stored > ris_evl::ENTRY_COUNT ? ris_evl::ENTRY_COUNT : stored;
  // A full log starts at the slot due to be written next, which holds the oldest event. With 200
  // stored and next index 200, count is 128 and first is 72. With 5 stored the log has not
  // wrapped, so the listing starts at 0.
  const u32 first = count >= ris_evl::ENTRY_COUNT ? next % ris_evl::ENTRY_COUNT : 0;
  UART_Print(0, "RIS Event Log (oldest to newest):\n");
  // These are the header words as read: in a log with 200 events stored the total says 200 while
  // 128 entries follow.
  UART_Print(0, " (Total events = %u, next index = %u)\n", stored, next);
  UART_Print(0, "TimeStamp    YYYY-MM-DD HH:MM:SS Class-Subclass-Detail\n");
  for (u32 i = 0; i < count; ++i) {
    // In a full log first + i can pass the last slot (72 + 127 is 199), so wrapping the index is
    // left to ris_event_entry.
    const u8* e = ris_event_entry(r, first + i);
    const u16 c = zbytes::le16(e + RIS_EVT_CLASS);
    const u16 s = zbytes::le16(e + RIS_EVT_SUBCLASS);
    const u16 d = zbytes::le16(e + RIS_EVT_DETAIL);
    u32 a[5];
    for (u32 k = 0; k < 5; ++k) a[k] = zbytes::le32(e + RIS_EVT_ARGS + 4 * k);
    // The date packs the year in the upper half, then the month and the day in a byte each:
    // 0x07E80C1F prints as 2024-12-31.
    const u32 ymd = zbytes::le32(e + RIS_EVT_DATE);
    // The time is in seconds since midnight: 45296 prints as 12:34:56. The remainder by 24 keeps
    // the hour in range, so 90000 prints as 01:00:00.
    const u32 hms = zbytes::le32(e + RIS_EVT_TIME);
    UART_Print(0, "T=0x%08X %04u-%02u-%02u %02u:%02u:%02u C-S-D=0x%02X-0x%02X-0x%02X\n",
               zbytes::le32(e + RIS_EVT_SECONDS), ymd >> 16, (ymd >> 8) & 0xFF, ymd & 0xFF,
               hms / 3600 % 24, hms / 60 % 60, hms % 60, c, s, d);
    // Cleared for each event, so a short text is not followed by the rest of the previous one.
    u8 record[EVENT_RECORD_SIZE] = {};
    fill_detail(record, c, s, d, a[0], a[1], a[2], a[3], a[4], true);
    // Forces an end to the text inside the buffer, whatever fill_detail wrote, because the %s
    // below reads until it meets a zero.
    record[EVENT_RECORD_SIZE - 1] = 0;
    UART_Print(0, "   %s\n", reinterpret_cast<const char*>(record + EVENT_TEXT));
    UART_Print(0, "   Data: 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X\n", a[0], a[1], a[2], a[3], a[4]);
    if (cli_check_break_requested()) break;
  }
  return 0;
}

// ---- show most / show all -------------------------------------------------------------------

// A section: the console's own handler, or the command its owner registers.
struct section {
  // Printed in the section's header and compared with the words that exclude sections.
  const char* name;
  // Takes precedence over group and command; null sends run_section to the owner's registration.
  cli_handler own;
  const char* group;  // of the owner's registration (with `command`)
  const char* command;
};

// A word such as "-cache" drops the section of exactly that name: it leaves cache_check and
// cache_table in. The search starts at 1 to pass over the command word, and an empty word matches
// nothing.
bool excluded(const char* name, int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && std::strcmp(argv[i] + 1, name) == 0) return true;
  return false;
}

void run_owner(const char* group, const char* command, int argc, char** argv) {
  // Looked up at each run, so the owner may register its command at any time before the display. A
  // command that is not found, or has no handler, is passed over without a message.
  const cli_cmd* c = cli_find_command(group, nullptr, command);
  if (c && c->handler) (void)c->handler(argc, argv);
}

// The words in argv serve the exclusion test and are not handed on: the handler sees a one-word
// command, as if it had been typed without arguments.
void run_section(const section& s, int argc, char** argv, u32 queue_form) {
  if (excluded(s.name, argc, argv)) return;
  UART_Print(0, "\n### 'show %s' ###\n", s.name);
  char word[32];
  // Handlers take a writable char**, so the name is copied out of the constant table. For an
  // owner's command argv[0] is the command and not the section name: the "bkgnd" section passes
  // "show". At most 31 characters are copied, and strncpy adds no zero when it fills that space,
  // hence the next line.
  std::strncpy(word, s.command ? s.command : s.name, sizeof word - 1);
  word[sizeof word - 1] = '\0';
  char* none[] = {word, nullptr};
  // Queues are picked out by name because they alone need the form, which a handler's arguments do
  // not carry here. The test has to come before the others: the entry has neither a handler nor an
  // owner's command to fall back on.
  if (std::strcmp(s.name, "queues") == 0) {
    (void)cli_show_queues_form(queue_form);
  } else if (s.own) {
    (void)s.own(1, none);
  } else {
    run_owner(s.group, s.command, 1, none);
  }
}

// The sections run in this order. An entry gives either its own handler or a group and command;
// "queues" gives neither, as run_section handles it by name.
const section most_sections[] = {
    {"version", cli_show_version, nullptr, nullptr},
    {"globals", cli_show_globals, nullptr, nullptr},
    {"queues", nullptr, nullptr, nullptr},
    {"devices", cli_show_devices, nullptr, nullptr},
    {"dev_paths", cli_show_dev_paths, nullptr, nullptr},
    {"bkgnd", nullptr, "bkgnd", "show"},
    {"mem_info", nullptr, "show", "mem_info"},
    {"cache", nullptr, "show", "cache"},
    {"pointers", cli_show_pointers, nullptr, nullptr},
    {"box_info", show_box_info_section, nullptr, nullptr},
    {"batt_info", nullptr, "show", "batt_info"},
    {"diags_options", cli_show_cfg_flags, nullptr, nullptr},
    {"ris_priority", cli_show_ris_priority, nullptr, nullptr},
    {"cfg_flags", show_ris_cfg_flags, nullptr, nullptr},
    {"bios_flags", cli_show_bios_flags, nullptr, nullptr},
    {"max_drive_queue_depth", cli_show_max_drive_queue_depth, nullptr, nullptr},
    {"drive_show_temp", nullptr, "drive", "show_temp"},
    {"phy_show_info", nullptr, "phy", "show_info"},
    {"show_ctrlr_mode", nullptr, "ctrlr", "show_mode"},
};

// Run by "show all" after the sections of "show most", so nothing from that table is repeated
// here.
const section all_sections[] = {
    {"lreq", nullptr, "show", "lreq"},
    {"preq", nullptr, "show", "preq"},
    {"dma", nullptr, "show", "dma"},
    {"stacks", cli_show_stacks, nullptr, nullptr},
    {"events", cli_show_events, nullptr, nullptr},
    {"dq_events", cli_show_dq, nullptr, nullptr},
    {"dq_trees", cli_show_dq, nullptr, nullptr},
    {"adapter_info", nullptr, "show", "adapter_info"},
    {"cache_check", nullptr, "show", "cache_check"},
    {"cache_table", nullptr, "show", "cache_table"},
    {"vol_ids", cli_show_vol_ids, nullptr, nullptr},
    {"chkblk", nullptr, "show", "chkblk"},
    {"platform_nvram", nullptr, "show", "platform_nvram"},
    {"sensor", nullptr, "show", "sensor"},
    {"sensor_config", nullptr, "show", "sensor_config"},
    {"ciss_cfg_space", nullptr, "show", "ciss_cfg_space"},
    {"ciss_cfg_table", nullptr, "show", "ciss_cfg_table"},
    {"pms", nullptr, "show", "pms"},
    {"ovk", nullptr, "show", "ovk"},
    {"drive_show_errlog_all", nullptr, "drive", "show_errlog_all"},
    {"local_nvram_show_all", nullptr, "local_nvram", "show_all"},
    {"lreq_pool", nullptr, "show", "lreq_pool"},
    {"preq_pool", nullptr, "show", "preq_pool"},
    {"malloc", nullptr, "show", "malloc"},
    {"stripe_locks", nullptr, "show", "stripe_locks"},
    {"rom_table", nullptr, "show", "rom_table"},
    {"xrram_pool", nullptr, "show", "xrram_pool"},
};

void show_most(int argc, char** argv, u32 queue_form) {
  UART_Print(0, "\n### 'show most' ###\n");
  // Logging is stopped before the first section and is not started again afterwards, so a user who
  // wants it has to turn it on anew.
  if (cli_request_logging_on()) {
    cli_request_logging_off();
    UART_Print(0, "Request logging automatically stopped\n");
  }
  for (const section& s : most_sections) {
    run_section(s, argc, argv, queue_form);
    // Tested after each section, so a break lets the current one finish; it then skips the
    // remaining sections, the two displays below and the closing line.
    if (cli_check_break_requested()) return;
  }
  char word[] = "show_nvram_flags";
  char* none[] = {word, nullptr};
  // Called directly and not as a section, so it prints no header of its own and no "-" word can
  // exclude it.
  run_owner("local_nvram", "show_nvram_flags", 1, none);
  // Built in place as a section, so it has a header and "-ris_show_structure" leaves it out.
  run_section({"ris_show_structure", nullptr, "ris", "show_structure"}, argc, argv, queue_form);
  UART_Print(0, "\n### 'show most' done ###\n");
}

int cli_show_most(int argc, char** argv) {
  // Uses the short queue display; "show all" passes the form that prints each queue element.
  show_most(argc, argv, CLI_QUEUES_SUMMARY);
  return 0;
}

int cli_show_all(int argc, char** argv) {
  UART_Print(0, "\n### 'show all' ###\n");
  // Runs ahead of show_most, and so before request logging is stopped.
  run_section({"sob_replay", nullptr, "show", "sob_replay"}, argc, argv, CLI_QUEUES_ALL);
  // The same words are passed on, so one "-" word excludes sections from both tables.
  show_most(argc, argv, CLI_QUEUES_ALL);
  UART_Print(0, "\n### 'show all' continued ###\n");
  for (const section& s : all_sections) {
    run_section(s, argc, argv, CLI_QUEUES_ALL);
    if (cli_check_break_requested()) return 0;
  }
  UART_Print(0, "\n### 'show all' done ###\n");
  return 0;
}

}  // namespace

// Registers the set handlers with their help texts. The null second argument is the same one
// run_owner passes when it looks up a command.
void cli_set_init() {
  cli_register("set", nullptr, "io_log_params", cli_set_io_log_params,
               "Usage:set io_log_params <flags> <# lreq entries> <# preq entries>");
  cli_register("set", nullptr, "verbose_lmeer_output", cli_set_verbose_lmeer_output,
               "Usage:set verbose_lmeer_output <0/1>");
  cli_register("set", nullptr, "monitor_hiwatt_qdepth", cli_set_monitor_hiwatt_qdepth,
               "Usage: set monitor_hiwatt_qdepth <0/1> <# seconds>");
  cli_register("set", nullptr, "ciss_rpl_dbg", cli_set_ciss_rpl_dbg,
               "Usage: set ciss_rpl_dbg <#>");
  cli_register("set", nullptr, "diags_options", cli_set_diags_options,
               "Usage: set diags_options <#>");
  cli_register("set", nullptr, "rebuild_priority", cli_set_rebuild_priority,
               "Usage: set rebuild_priority <#>");
  cli_register("set", nullptr, "expand_priority", cli_set_expand_priority,
               "Usage: set expand_priority <#>");
  cli_register("set", nullptr, "drive_cfg_flags", cli_set_drive_cfg_flags,
               "Usage: set drive_cfg_flags <#>");
  cli_register("set", nullptr, "cache_cfg_flags", cli_set_cache_cfg_flags,
               "Usage: set cache_cfg_flags <#>");
  cli_register("set", nullptr, "more_cache_cfg_flags", cli_set_more_cache_cfg_flags,
               "Usage: set more_cache_cfg_flags <#>");
  cli_register("set", nullptr, "misc_cfg_flags", cli_set_misc_cfg_flags,
               "Usage: set misc_cfg_flags <#>");
  cli_register("set", nullptr, "more_cfg_flags", cli_set_more_cfg_flags,
               "Usage: set more_cfg_flags <#>");
  cli_register("set", nullptr, "bios_flags", cli_set_bios_flags,
               "Usage: set bios_flags <volume_number> <value>");
  cli_register("set", nullptr, "max_drive_queue_depth", cli_set_max_drive_queue_depth,
               "Usage: set max_drive_queue_depth #");
  cli_register("set", nullptr, "global", cli_set_global, "Usage: set global <variable_name> <#>");
  cli_register("set", nullptr, "fls_setting", cli_set_fls_setting,
               "Usage: set fls_setting <FLS_setting level>");
}

void cli_show_init() {
  cli_register("show", nullptr, "version", cli_show_version, "Show the version");
  cli_register("show", nullptr, "globals", cli_show_globals, "Show global variables");
  // Typed directly, the command chooses its form from the word "all"; inside the composite
  // displays run_section chooses it from queue_form.
  cli_register("show", nullptr, "queues", cli_show_queues, "Show queues");
  cli_register("show", nullptr, "devices", cli_show_devices, "Show discovered device info");
  cli_register("show", nullptr, "dev_paths", cli_show_dev_paths, "Show device path information");
  cli_log_show_init();
  cli_register("show", nullptr, "stacks", cli_show_stacks, "Show stacks");
  cli_register("show", nullptr, "events", cli_show_events, "Show events");
  cli_register("show", nullptr, "dq_events", cli_show_dq, "Show dq_events");
  cli_register("show", nullptr, "dq_trees", cli_show_dq, "Show dq_trees");
  cli_register("show", nullptr, "vol_ids", cli_show_vol_ids, "Show volume ids");
  cli_hal_show_init();
  cli_register("show", nullptr, "pointers", cli_show_pointers, "Show pointers");
  cli_log_malloc_show_init();
  cli_register("show", nullptr, "cfg_flags", cli_show_cfg_flags, "Show cfg flags");
  cli_register("show", nullptr, "ris_priority", cli_show_ris_priority, "Show ris priority");
  cli_register("show", nullptr, "bios_flags", cli_show_bios_flags, "Show bios flags");
  cli_register("show", nullptr, "max_drive_queue_depth", cli_show_max_drive_queue_depth,
               "Show max drive queue depth");
  cli_show_tables_init();
  cli_register("show", nullptr, "most", cli_show_most, "Show most of the show commands");
  cli_register("show", nullptr, "all", cli_show_all, "Show all of the show commands");
}
