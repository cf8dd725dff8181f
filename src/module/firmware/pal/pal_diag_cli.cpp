// The PAL's console commands, record dumps and the reader of physical-layer logs.
#include <cstdio>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_diag.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// Turns operator commands into readable dumps of the PAL's manager, root, device and event records
// and of the logs a physical layer keeps. Handlers check their arguments first, print a usage or
// error line and return -1 when they cannot go on, and otherwise read the shared PALMGR and
// PALRoot tables directly. Log access goes through root 0's optional CallIn slots, and one
// end-of-log test serves both the printing and the copying reader. One command changes state
// rather than showing it: it builds an expander event and hands it to the PAL manager.
constexpr u32 LOG_WORDS_PER_LINE = 5;
constexpr u32 LOG_ZERO_CHECK_BYTES = 32;  // at each such boundary, eight zero words end the log
constexpr u32 LOG_ZERO_CHECK_WORDS = 8;

// The value of "name=<number>" among the arguments, or false.
bool named_arg(int argc, char** argv, const char* name, u64* out) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    // The '=' must follow the name at once: with name "phy", "phy=3" matches and "physical=3" does
    // not. The first match wins, and without a match *out keeps the caller's initial value.
    if (argv[i] && std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
      *out = cli_runtime.aton(argv[i] + n + 1);
      return true;
    }
  }
  return false;
}

u32 word_at(const u8* p) {
  u32 v = 0;
  // Copying avoids any alignment demand on the log buffer, which arrives as an untyped pointer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the log ends at this 32-byte boundary: too little left, or the next eight words (fewer
// near the end) are all zero.
bool log_ends_at(const u8* log, u32 length, u32 offset) {
  // Zeros elsewhere are ordinary data: a zero word at offset 4 does not end the log. Callers pass
  // an offset below length, so the subtraction in the next test cannot wrap.
  if (offset % LOG_ZERO_CHECK_BYTES != 0) return false;
  if (length - offset < 4) return true;
  // With length 48 and offset 32 only the words at 32, 36, 40 and 44 are tested. One nonzero word
  // keeps the whole block, its zeros included.
  for (u32 w = 0; w < LOG_ZERO_CHECK_WORDS && offset + 4 * w + 4 <= length; ++w) {
    if (word_at(log + offset + 4 * w) != 0) return false;
  }
  return true;
}

bool logs_supported(const pal_root& root) { return root.CallIn.get_log && root.CallIn.list_logs; }

void print_usage_palshim() {
  UART_Print(0, "  Usage:  show palshim_log (list|all|<lognum>)\n");
  UART_Print(0,
             "   Use the 'list' subcommand to show all available logs and their corresponding log "
             "numbers\n");
  UART_Print(0, "   Note: USE Quvorn.exe to create bin image for Decoding.\n");
}

void show_present_entries() {
  // The upper bound is inclusive. Callers check PALMGR.PALDeviceInfo before coming here.
  for (u32 i = 0; i <= PAL_LAST_DEVICE_INDEX; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (pal_present(e)) pal_show_device_info(e, i);
  }
}

// The log name of an entry (16 characters, not necessarily terminated).
void entry_name(const pal_log_entry& e, char (&name)[17]) {
  // Byte 0 of an entry is the log number, so the name starts at byte 1.
  std::memcpy(name, e.bytes + 1, 16);
  name[16] = 0;
}

}  // namespace

void pal_show_base_info(const pal_dev_base_info* b) {
  if (!b) {
    UART_Print(0, "Base info is NULL\n");
    return;
  }
  UART_Print(0, "PAL Base Info:\n");
  dump_data_struct(b, sizeof *b, pal_dev_base_info_fields, 1, 0);
}

void pal_show_device_info(const pal_device_info* e, u32 index) {
  if (!e) {
    UART_Print(0, "Device info is NULL\n");
    return;
  }
  UART_Print(0, "  D%03u\n", index);
  dump_data_struct(e, sizeof *e, pal_device_info_fields, 1, 0);
}

void pal_show_event(const pal_evt* e) {
  if (!e) {
    UART_Print(0, "Event info is NULL\n");
    return;
  }
  dump_data_struct(e, sizeof *e, pal_evt_fields, 1, 0);
  // DevBaseInfo may be null; the callee then prints a line saying so.
  pal_show_base_info(e->DevBaseInfo);
}

// Missing pieces are reported and the dump goes on; only a missing device table ends it early, and
// the result is 0 either way.
int cli_show_palmgr(int, char**) {
  dump_data_struct(&PALMGR, sizeof PALMGR, pal_mgr_fields, 0, 0);
  const pal_root* root = PALMGR.PALRootPtr[0];
  if (root) {
    UART_Print(0, "  R%03u (address:%u)\n", 0u,
               static_cast<u32>(reinterpret_cast<uintptr_t>(root)));
    dump_data_struct(root, sizeof *root, pal_root_fields, 1, 0);
  } else {
    UART_Print(0, "PAL root is NULL\n");
  }
  bool any_exp_block = false;
  // One non-null slot is enough to suppress the message below.
  for (const pal_exp_info* x : PALMGR.PALExpInfo) any_exp_block = any_exp_block || x != nullptr;
  if (!any_exp_block) UART_Print(0, "PAL expander info is NULL\n");
  if (!PALMGR.PALDeviceInfo) {
    UART_Print(0, "PALMGR.PALDeviceInfo is NULL\n");
    return 0;
  }
  show_present_entries();
  return 0;
}

int cli_show_pal_device_info(int argc, char** argv) {
  if (argc < 2 || !argv[1]) {
    UART_Print(0, "  Usage: show pal_device_info <device>\n");
    return -1;
  }
  if (std::strcmp(argv[1], "all") == 0) {
    if (!PALMGR.PALDeviceInfo) {
      // The null entry is passed on purpose, to get the "Device info is NULL" line.
      pal_show_device_info(nullptr, 0);
      return 0;
    }
    show_present_entries();
    return 0;
  }
  const u64 n = cli_runtime.aton(argv[1]);
  if (n > PAL_INVALID_INDEX) {
    UART_Print(0, "D%03llu is not valid.\n", static_cast<unsigned long long>(n));
    return -1;
  }
  // Unlike "all", a single index is not filtered by pal_present, so an entry that is not present
  // can still be dumped.
  pal_show_device_info(pal_entry(static_cast<u32>(n)), static_cast<u32>(n));
  return 0;
}

int cli_show_attached_device_info(int argc, char** argv) {
  u64 device = 0, phy = 0;
  const bool have = named_arg(argc, argv, "device", &device) && named_arg(argc, argv, "phy", &phy);
  const bool valid = device == PAL_PARENT_CTLR ||
                     (device >= PALMGR.MgmtDevEndIndex && device <= PAL_MGMT_TOP_INDEX);
  // phy is parsed as 64 bits and narrowed below; without this bound 0x100000001 would be taken as
  // phy 1.
  if (!have || !valid || phy > 0xFFFFFFFFu) {
    UART_Print(0,
               "Usage: show attached_device_info device=<dev index, ctlr=0xFFFE> phy=<phy num>\n");
    return -1;
  }
  const u64 h = PAL_API_GetAttachedDevHandle(static_cast<u16>(device), static_cast<u32>(phy), 0);
  // The two special handle values are answered first, as neither stands for a device that can be
  // turned into an index and path.
  if (h == PAL_HANDLE_NONE) {
    UART_Print(0, "  attached device not found\n");
    return -1;
  }
  if (h == PAL_HANDLE_CTLR) {
    UART_Print(0, "  device is attached to the controller\n");
    return 0;
  }
  // Starts as invalid so that a handle the lookup cannot resolve is recognised afterwards.
  pal_dev_index index = PAL_INVALID_INDEX;
  const u8 path = PAL_API_DevHandleToPath(h, 0, &index);
  if (index == PAL_INVALID_INDEX) {
    UART_Print(0, "  invalid handle found (0x%X)\n", static_cast<u32>(h));
    return -1;
  }
  UART_Print(0, "   attached device is ");
  drive_pal.print_device_number(index);
  UART_Print(0, "handle=0x%X, path=%u\n", static_cast<u32>(h), path);
  return 0;
}

int cli_test_broadcast_expander(int argc, char** argv) {
  // OS_interrupt_status_get answers 0 while the caller holds the global lock.
  if (OS_interrupt_status_get() != 0) {
    UART_Print(0, "This command not allowed in thread context\n");
    return -1;
  }
  u64 x = 0, start = 0;
  if (!named_arg(argc, argv, "exp", &x) || x > PAL_LAST_DEVICE_INDEX) {
    UART_Print(0, "Usage: test broadcast_expander exp=<expander idx> start=<0/1>\n");
    return -1;
  }
  (void)named_arg(argc, argv, "start", &start);
  const pal_device_info* e = pal_entry(static_cast<u32>(x));
  if (!pal_present(e) || e->DeviceType != PAL_DEV_EXPANDER) {
    sob_error("invalid expander index - check 'show devices' output for valid indices.\n");
    return -1;
  }
  // The mask keeps the path number within 0 to 3.
  const pal_dev_path_info& p = e->Path[e->ActivePath & 3];
  pal_evt ev{};
  ev.Type = PAL_EVT_BROADCAST_EXP;
  ev.RootIndex = p.RootIndex;
  ev.Handle = p.Handle;
  // Only start=1 sets the flag; a missing start, 0 or 2 all give 0.
  ev.EventSpecific[1] = start == 1 ? 0x80 : 0;  // 0x80: the expander enters RF mode
  PAL_MGR_SetEvent(&ev);
  return 0;
}

u32 print_pal_log(u32 log) {
  const pal_root& root = PALRoot[0];
  if (!root.CallIn.get_log) return 0xFFFFFFFF;
  void* buffer = nullptr;
  u32 length = 0;
  (void)root.CallIn.get_log(log, &buffer, &length);
  if (!buffer || length == 0) return 0xFFFFFFFF;
  const auto* bytes = static_cast<const u8*>(buffer);
  // Held until return, so the prints below also run under the lock.
  mrv_guard lock;
  // A line of words goes out in one print, so that it stays one line in the kernel log.
  char line[LOG_WORDS_PER_LINE * 8 + 2] = {};
  u32 used = 0;
  for (u32 off = 0; off + 4 <= length; off += 4) {
    // Tested before the line is flushed, so a full line pending at the end is left to the print
    // after the loop.
    if (log_ends_at(bytes, length, off)) break;
    // True at offsets 0, 20, 40 and so on. At 0 the line is still empty, so the dump opens with a
    // blank line.
    if (off % (4 * LOG_WORDS_PER_LINE) == 0) {
      UART_Print(0, "%s\n", line);
      used = 0;
      line[0] = 0;
    }
    // On a little-endian host the swap shows bytes in memory order: 12 34 56 78 prints as
    // 12345678.
    std::snprintf(line + used, sizeof line - used, "%08X", __builtin_bswap32(word_at(bytes + off)));
    used += 8;
    // The current word is already in the line, so a break still prints it and returns 0.
    if (cli_runtime.cli_check_break_requested()) break;
  }
  if (used) UART_Print(0, "%s\n", line);
  return 0;
}

u32 dump_pal_log(void* destination, u32 size, u32 log) {
  const pal_root& root = PALRoot[0];
  if (!destination || size == 0 || !root.CallIn.get_log) return 0;
  void* buffer = nullptr;
  u32 length = 0;
  (void)root.CallIn.get_log(log, &buffer, &length);
  if (!buffer || length == 0) return 0;
  const auto* bytes = static_cast<const u8*>(buffer);
  auto* out = static_cast<u8*>(destination);
  mrv_guard lock;
  u32 copied = 0;
  // Whole words only: a size of 10 yields at most 8 bytes. They are copied unswapped, and a result
  // of 0 means either no log or an empty one.
  for (u32 off = 0; off + 4 <= length && copied + 4 <= size; off += 4) {
    if (log_ends_at(bytes, length, off)) break;
    std::memcpy(out + copied, bytes + off, 4);
    copied += 4;
  }
  return copied;
}

void pal_log_init() {}

int cli_show_palshim_log(int argc, char** argv) {
  if (argc < 2 || !argv[1]) {
    print_usage_palshim();
    return -1;
  }
  const pal_root& root = PALRoot[0];
  if (!logs_supported(root)) {
    UART_Print(0, "The vendor does not support log viewing\n");
    return -1;
  }
  pal_log_entry entries[PAL_LOG_LIST_MAX] = {};
  u32 count = 0;
  if (root.CallIn.list_logs(entries, PAL_LOG_LIST_MAX, &count) != 0 || count == 0) {
    UART_Print(0, "No logs are available\n");
    return -1;
  }
  // The reported count may exceed the array's capacity; the clamp keeps the loops inside entries.
  count = count < PAL_LOG_LIST_MAX ? count : PAL_LOG_LIST_MAX;
  char name[17];
  const char* a = argv[1];
  if (std::strcmp(a, "list") == 0) {
    UART_Print(0, "Available logs:\n");
    for (u32 i = 0; i < count; ++i) {
      entry_name(entries[i], name);
      UART_Print(0, "   %2u) %s\n", entries[i].bytes[0], name);
    }
  } else if (std::strcmp(a, "all") == 0) {
    for (u32 i = 0; i < count; ++i) {
      entry_name(entries[i], name);
      UART_Print(0, "\n%s:\n", name);
      if (print_pal_log(entries[i].bytes[0]) != 0)
        UART_Print(0, "Log #%u is not available\n", entries[i].bytes[0]);
    }
  } else if (a[0] >= '0' && a[0] <= '9') {
    const u64 n = cli_runtime.aton(a);
    if (n < count) {
      entry_name(entries[n], name);
      UART_Print(0, "\n%s:\n", name);
    }
    // The range test comes first, so a number too wide for u32 is refused instead of being cut
    // down to some other log's number.
    if (n > 0xFFFFFFFFu || print_pal_log(static_cast<u32>(n)) != 0) {
      UART_Print(0, "Log #%u is not available\n", static_cast<u32>(n));
    }
  } else {
    UART_Print(0, "Invalid parameter: %s\n", a);
    print_usage_palshim();
    return -1;
  }
  // Also printed after "list" and after a log that was not available; both return 0.
  UART_Print(0, ":END_OF_LOG\n");
  return 0;
}

// Only function pointers are handed over; the handlers look at the PAL tables when a command runs,
// so those need not be filled yet.
void pal_diag_cli_init() {
  cli_runtime.cli_register("show", nullptr, "attached_device_info", cli_show_attached_device_info,
                           "Show attached device info");
  cli_runtime.cli_register("show", nullptr, "pal_device_info", cli_show_pal_device_info,
                           "Show PAL device info");
  cli_runtime.cli_register("show", nullptr, "palmgr", cli_show_palmgr, "Show PALMGR");
  cli_runtime.cli_register(
      "test", nullptr, "broadcast_expander", cli_test_broadcast_expander,
      "Cause PALMGR to think an expander has gone into or come out of RF mode.");
}
