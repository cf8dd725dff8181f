// The management processor's command channel. The management processor has no driver of its own:
// it writes one CISS command into a window of host memory and hands the window over by writing
// the controller's PCI slot into the low half of the ownership word 76 bytes on. The controller
// polls that word; when the window is its own it fetches the 68-byte command, runs it like a
// host command and writes the command's error information to the command's error-descriptor
// address, where the management processor places it so that the reply's word at byte 8 lands on
// the ownership word: that word, the ownership word as fetched with its halves exchanged, hands
// the window back.
//
// The fetches are bridge transfers, done inside the call, so a polling step runs the completion
// of what it started at once. Every host address the window names (the command's data, the
// reply) is reached only through the bridge's checked transfers; a command whose data would
// move any other way is not run but answered as invalid (host/ovk_window.cpp says which run).
//
// Locking: `ps` changes under mrv_lock (taken here unless the caller holds it); the `polling`
// guard keeps the heartbeat's step and BKGND's apart; the fetched command is queued under the
// intake lock by the host command set.
#include "firmware/diag/periodic_sampling.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "firmware/hal/hal_init.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/host_window.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "interface/resource_info.h"

namespace {

constexpr u32 COMMAND_BYTES = 68;
constexpr u32 OWNERSHIP_OFFSET = 76;
constexpr u32 WINDOW_COMMAND_OFFSET = 32;  // where the command lies in the option ROM's window
constexpr u32 COMMAND_LIST_BYTES = 1088;
constexpr u32 TAG_WORD_LOW = 0x000712A5;
constexpr u32 TAG_WORD_HIGH = 0xBADCC0DE;
constexpr u32 REPLY_SHORT = 16;
constexpr u32 REPLY_OWNERSHIP = 8;  // the reply's word that hands the window back
constexpr u32 LONG_HOLD_TICKS = 11999;
constexpr u32 TICKS_PER_SECOND = 100;
constexpr u32 RESTORE_INTERVAL_TICKS = 100;
constexpr u32 ANNOUNCE_USABLE = 0x017F0001;
constexpr u32 ANNOUNCE_OFF = 0x017F0000;
constexpr u32 CONTROL_PERIOD = 0xFFFF;
constexpr u32 CDB_BMIC_OPCODE = 6;
constexpr u32 CDB_SAMPLING_FLAGS = 10;
constexpr u8 SAMPLING_CLEAR_ADDRESS = 0x01;

// The channel's buffers: the parent record, and the command-list buffer the fetches fill. They
// are set up once and stay for the module's life.
alignas(32) ciss_list_buffer parent_record;
alignas(32) u8 command_list[COMMAND_LIST_BYTES];

// Replies that could not be written since the last that could, and whether the present one was
// reported; whether the controller's own long hold was reported.
u32 reply_failures = 0;
bool self_hold_reported = false;

u32 hi32(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo32(u64 v) { return static_cast<u32>(v); }
u16 pci_slot() { return lnv_pci_slot(); }
u8 command_opcode() { return ps.ovk_cmd ? ps.ovk_cmd[CL_CDB + CDB_BMIC_OPCODE] : 0; }

// The polling interval in ticks of a control value: 1/256 s units, at least one tick unless off.
u32 interval_of(u32 control) {
  const u32 period = control & CONTROL_PERIOD;
  if (period == 0) return 0;
  return std::max<u32>(1, period * TICKS_PER_SECOND / 256);
}

void print_interval() {
  const u32 i = ps.ovk_command_fetch_interval;
  UART_Print(0, "oVK command polling interval=%u.%03u seconds, hostaddr=0x%X%08X.\n",
             i / TICKS_PER_SECOND, (i % TICKS_PER_SECOND) * 10, hi32(ps.host_address),
             lo32(ps.host_address));
}

// The controller's copy of the window's command carries a tag no host slot answers to: the
// driver's buffer lookups by tag then find nothing for it.
constexpr u64 UNMAPPED_TAG = ~0ull & ~CISS_TAG_ERROR;

bool create_buffers() {
  if (ps.ovk_cmd_parent) return true;
  std::memset(&parent_record, 0, sizeof parent_record);
  std::memset(command_list, 0, sizeof command_list);
  zbytes::put_le32(command_list + CL_TAG, TAG_WORD_LOW);
  zbytes::put_le32(command_list + CL_TAG + 4, TAG_WORD_HIGH);
  parent_record.host_command = command_list;
  ps.ovk_cmd = command_list;
  ps.ovk_cmd_parent = &parent_record;
  host_window.set_announcement(ANNOUNCE_USABLE);
  return true;
}

void set_parent_address() {
  parent_record.host_addr_low = lo32(ps.host_address);
  parent_record.host_addr_high = hi32(ps.host_address);
}

// ---- the reply ----------------------------------------------------------------------------

// Writes the finished command's error information back and hands the window over. Under
// mrv_lock.
void return_reply() {
  ciss_list_buffer& b = parent_record;
  u8* ei = b.error_info;
  const u32 word = ps.ownership;
  zbytes::put_le32(ei + REPLY_OWNERSHIP, (word << 16) | (word >> 16));
  const u8* c = ps.ovk_cmd;
  const u64 address = zbytes::le64(c + CL_ERR_ADDR);
  const u32 length = zbytes::le32(c + CL_ERR_LENGTH);
  const u32 now = OS_time_get();
  // A reply never runs past the descriptor the command names.
  u32 bytes = ei[EI_SENSE_LENGTH] != 0 ? std::min(length, CISS_ERR_INFO_SIZE) : REPLY_SHORT;
  bytes = std::min(bytes, length);
  bool written = false;
  if (length != 0 && length != 0xFFFFFFFFu)
    written = HAL_API_Bridge_HostXfer(HAL_HOST_XFER_TO_HOST, address, reinterpret_cast<u64>(ei),
                                      bytes) == 0;
  if (!written) {
    if (reply_failures++ == 0)
      sob_alert(
          "Problem returning shared memory ownership to oVK, host address=0x%X%08X, XferLen=%u, "
          "cmd=0x%X\n",
          hi32(address), lo32(address), length, command_opcode());
  } else {
    ps.last_completion_time = now;
    if (now - ps.ownership_start > LONG_HOLD_TICKS)
      sob_alert(
          "Ownership of shared memory with oVK held for extended time. ownership_time=%u sec, "
          "cmd=0x%X\n",
          (now - ps.ownership_start) / TICKS_PER_SECOND, command_opcode());
    if (reply_failures != 0) {
      sob_info(
          "Returning ownership of shared memory to oVK after %u attempts, host address=0x%X%08X, "
          "XferLen=%u, cmd=0x%X\n",
          reply_failures, hi32(address), lo32(address), length, command_opcode());
      reply_failures = 0;
    }
    ps.is_owner = 0;
    self_hold_reported = false;
  }
  ps.last_ovk_command_fetch_time = now;
  ps.ovk_command_fetch_stage = OVK_STAGE_IDLE;
  ps.ovk_command_outstanding = 0;
}

// ---- the fetches ----------------------------------------------------------------------------

void period_sampling_ownership_fetch_complete() {
  const u32 word = ps.ownership_buffer;
  ps.ownership = word;
  const u32 now = OS_time_get();
  const u32 owner = word & 0xFFFF;
  const u32 slot = pci_slot();
  const bool interval_same = ps.debug_prev_sample_interval == ps.ovk_command_fetch_interval;
  const u32 held = now - ps.debug_prev_owner_change_time;
  if (interval_same && held > LONG_HOLD_TICKS && !ps.debug_is_owner_timeout) {
    if (owner == ps.debug_prev_owner) {
      if (owner != slot) {
        sob_alert("Ownership of shared memory with oVK has been held for %u sec by owner 0x%X\n",
                  held / TICKS_PER_SECOND, owner);
        ps.debug_is_owner_timeout = 1;
      }
    } else {
      sob_alert(
          "Ownership of shared memory with oVK was held for %u sec by owner 0x%X, new owner = "
          "0x%0X\n",
          held / TICKS_PER_SECOND, ps.debug_prev_owner, owner);
    }
  }
  if (owner == slot || owner != ps.debug_prev_owner || !interval_same) {
    if (ps.debug_is_owner_timeout) {
      sob_info(
          "Ownership of shared memory with oVK has finally been released after %u sec by owner "
          "0x%X, new owner = 0x%X\n",
          held / TICKS_PER_SECOND, ps.debug_prev_owner, owner);
      ps.debug_is_owner_timeout = 0;
    }
    ps.debug_prev_owner_change_time = now;
  }
  ps.debug_prev_owner = owner;
  ps.debug_prev_sample_interval = ps.ovk_command_fetch_interval;

  if (owner == slot) {
    if (!ps.is_owner) {
      ps.ownership_start = now;
      ps.is_owner = 1;
    } else if (now - ps.ownership_start > LONG_HOLD_TICKS && !self_hold_reported) {
      sob_alert("Ownership of shared memory with oVK has been held for %u sec by this controller\n",
                (now - ps.ownership_start) / TICKS_PER_SECOND);
      self_hold_reported = true;
    }
    ps.ovk_command_fetch_stage = OVK_STAGE_OWNER;
    return;
  }
  if (!ps.ovk_command_outstanding) ps.last_ovk_command_fetch_time = now;
  ps.ovk_command_fetch_stage = OVK_STAGE_IDLE;
}

void periodic_sampling_command_fetch_complete() {
  ciss_list_buffer& b = parent_record;
  b.internal_error_flags = 0;
  b.next = nullptr;
  std::memset(b.error_info, 0, sizeof b.error_info);
  ps.ovk_command_outstanding = 1;
  if (!host_window.command_acceptable(ps.ovk_cmd)) {
    zbytes::put_le16(b.error_info + EI_CMD_STATUS, CISS_CMD_INVALID);
    return_reply();
    return;
  }
  zbytes::put_le64(ps.ovk_cmd + CL_TAG, UNMAPPED_TAG);
  if (!host_window.queue_command(&b)) {
    // Not taken now: fetched again at the next step.
    ps.ovk_command_outstanding = 0;
    ps.ovk_command_fetch_stage = OVK_STAGE_OWNER;
  }
}

void fetch_ownership() {
  ps.ovk_command_fetch_stage = OVK_STAGE_READING_OWNERSHIP;
  if (HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(&ps.ownership_buffer),
                              ps.ownership_address, sizeof ps.ownership_buffer) != 0) {
    UART_Print(0, "DMA fetch of shared memory ownership (hostaddr=0x%X_%08X)\n",
               hi32(ps.ownership_address), lo32(ps.ownership_address));
    ps.ovk_command_fetch_stage = OVK_STAGE_IDLE;
    ps.last_ovk_command_fetch_time = OS_time_get();
    return;
  }
  period_sampling_ownership_fetch_complete();
}

void fetch_command() {
  ps.ovk_command_fetch_stage = OVK_STAGE_READING_COMMAND;
  if (HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(ps.ovk_cmd),
                              ps.host_address, COMMAND_BYTES) != 0) {
    UART_Print(0, "DMA fetch of oVK command from host failed (hostaddr=0x%X_%08X, bytes=0x%X)\n",
               hi32(ps.host_address), lo32(ps.host_address), COMMAND_BYTES);
    ps.ovk_command_fetch_stage = OVK_STAGE_OWNER;
    return;
  }
  periodic_sampling_command_fetch_complete();
}

// ---- set-up ---------------------------------------------------------------------------------

void disable_invalid_address() {
  sob_alert("PSC: Invalid host address (0x%X%08X), disabling oVK cmd fetching...\n",
            hi32(ps.host_address), lo32(ps.host_address));
  host_window.set_announcement(ANNOUNCE_OFF);
  ps.periodic_sampling_control = 0;
  host_window.set_control(0);
  ps.ovk_command_fetch_interval = 0;
}

// ---- the console ----------------------------------------------------------------------------

#define PS_FIELD(name, count, width) \
  {#name, count, width, static_cast<u32>(offsetof(periodic_sampling_state, name)), nullptr}
const field_desc_record ovk_ps_fields[] = {
    PS_FIELD(ovk_cmd_parent, 1, 8),
    PS_FIELD(ovk_host_virt_addr, 1, 8),
    PS_FIELD(ovk_cmd, 1, 8),
    PS_FIELD(host_address, 1, 8),
    PS_FIELD(ownership_address, 1, 8),
    PS_FIELD(ownership_buffer, 1, 4),
    PS_FIELD(ownership, 1, 4),
    PS_FIELD(periodic_sampling_control, 1, 4),
    PS_FIELD(bkgnd_sampling_control, 1, 4),
    PS_FIELD(ovk_command_fetch_stage, 1, 4),
    PS_FIELD(ovk_command_fetch_interval, 1, 4),
    PS_FIELD(ownership_start, 1, 4),
    PS_FIELD(last_ovk_command_fetch_time, 1, 4),
    PS_FIELD(last_flush_command_time, 1, 4),
    PS_FIELD(last_completion_time, 1, 4),
    PS_FIELD(debug_prev_owner_change_time, 1, 4),
    PS_FIELD(debug_prev_owner, 1, 4),
    PS_FIELD(debug_prev_sample_interval, 1, 4),
    PS_FIELD(is_owner, 1, 1),
    PS_FIELD(debug_is_owner_timeout, 1, 1),
    PS_FIELD(ovk_command_outstanding, 1, 1),
    PS_FIELD(flush_command_outstanding, 1, 1),
    PS_FIELD(polling, 1, 1),
    {nullptr, 0, 0, 0, nullptr},
};
#undef PS_FIELD

int cli_show_ovk(int, char**) {
  UART_Print(0, "PCI slot = %u, current_time = %u\n", pci_slot(), OS_time_get());
  periodic_sampling_state copy{};
  {
    mrv_guard lock;
    copy = ps;
  }
  dump_data_struct(&copy, sizeof copy, ovk_ps_fields, 0, 0);
  return 0;
}

}  // namespace

void periodic_sampling_configure_host_addr(logical_request*) { (void)create_buffers(); }

void periodic_sampling_configure(u32 control, logical_request* request) {
  mrv_guard lock;
  const u32 before = ps.ovk_command_fetch_interval;
  if (host_transport_id() != HOST_TRANSPORT_CISS) {
    ps.periodic_sampling_control = control;
    ps.bkgnd_sampling_control |= control;
    ps.ovk_command_fetch_interval = interval_of(control);
  } else {
    if (request) {
      if (request->cdb[CDB_SAMPLING_FLAGS] & SAMPLING_CLEAR_ADDRESS) {
        ps.host_address = 0;
      } else {
        const auto* b = static_cast<const ciss_list_buffer*>(request->host.parent);
        const u64 address =
            b ? (static_cast<u64>(b->host_addr_high) << 32 | b->host_addr_low) : 0;
        ps.host_address = address & ~3ull;
      }
      ps.ownership_address = ps.host_address ? ps.host_address + OWNERSHIP_OFFSET : 0;
    }
    if (ps.host_address == 0) {
      disable_invalid_address();
    } else if (control & CONTROL_PERIOD) {
      (void)create_buffers();
      set_parent_address();
      ps.periodic_sampling_control = control;
      ps.bkgnd_sampling_control |= control;
      host_window.set_control(control);
      ps.ovk_command_fetch_interval = interval_of(control);
    } else {
      ps.periodic_sampling_control = control;
      host_window.set_control(0);
      ps.ovk_command_fetch_interval = 0;
    }
  }
  if (ps.ovk_command_fetch_interval != before) print_interval();
}

void drvr_initiate_periodic_sampling() {
  const u8* block = optrom_passed_info;
  const u64 window = block ? zbytes::le64(block + OROM_MGMT_ADDR) : 0;
  if (!block || window == 0 || ps.ovk_host_virt_addr == 0) {
    UART_Print(0, "oVK command polling not yet turned ON by Option ROM!\n");
    return;
  }
  const u32 size = zbytes::le32(block + OROM_MGMT_LEN);
  const u32 control = zbytes::le32(block + OROM_MGMT_CONTROL);
  UART_Print(0, "Configuring oVK periodic sampling:\n");
  UART_Print(0, "   ovk_mem_phys=0x%llx, virt=0x%p, size=0x%x psc=0x%x\n",
             static_cast<unsigned long long>(window),
             reinterpret_cast<void*>(ps.ovk_host_virt_addr), size, control);
  {
    mrv_guard lock;
    ps.host_address = window + WINDOW_COMMAND_OFFSET;
    ps.ownership_address = ps.host_address + OWNERSHIP_OFFSET;
  }
  periodic_sampling_configure(control, nullptr);
}

void check_for_ovk_command() {
  mrv_guard lock;
  if (ps.polling || ps.ovk_command_fetch_interval == 0 || !ps.ovk_cmd_parent ||
      ps.ovk_command_outstanding || ps.flush_command_outstanding || host_window.reset_pending() ||
      bkgnd_pal.is_background_paused())
    return;
  ps.polling = 1;
  switch (ps.ovk_command_fetch_stage) {
    case OVK_STAGE_IDLE:
      if (OS_time_get() - ps.last_ovk_command_fetch_time >= ps.ovk_command_fetch_interval)
        fetch_ownership();
      break;
    case OVK_STAGE_OWNER:
      fetch_command();
      break;
    default:
      break;  // a fetch is under way
  }
  ps.polling = 0;
}

void period_sampling_command_complete(lreq_host_command* header) {
  host_window.complete_error_info(header);
  mrv_guard lock;
  return_reply();
}

void periodic_sampling_cfgtable_updated(u32 control) {
  mrv_guard lock;
  if (!ps.ovk_cmd_parent || control == ps.periodic_sampling_control) return;
  ps.periodic_sampling_control = control;
  ps.ovk_command_fetch_interval = interval_of(control);
  if (!ps.ovk_command_outstanding) ps.last_ovk_command_fetch_time = OS_time_get();
}

void periodic_sampling_flush_received(u32) {
  mrv_guard lock;
  ps.flush_command_outstanding = 1;
}

void periodic_sampling_flush_completed(u32) {
  mrv_guard lock;
  const u32 now = OS_time_get();
  if (now - ps.last_flush_command_time > ps.ovk_command_fetch_interval)
    ps.last_ovk_command_fetch_time = now;
  ps.last_flush_command_time = now;
  ps.flush_command_outstanding = 0;
}

void periodic_sampling_reset_timer() {
  mrv_guard lock;
  if (!ps.ovk_command_outstanding) ps.last_ovk_command_fetch_time = OS_time_get();
}

void periodic_sampling_restore() {
  mrv_guard lock;
  if (ps.host_address != 0) return;
  ps.host_address = static_cast<u64>(lnv_ovk_addr_h()) << 32 | lnv_ovk_addr_l();
  if (ps.host_address == 0) return;
  ps.ownership_address = ps.host_address + OWNERSHIP_OFFSET;
  (void)create_buffers();
  set_parent_address();
  ps.ovk_command_fetch_interval = RESTORE_INTERVAL_TICKS;
  UART_Print(0, "Restoring oVK command polling interval=%u.%03u seconds, hostaddr=0x%X%08X.\n",
             RESTORE_INTERVAL_TICKS / TICKS_PER_SECOND,
             (RESTORE_INTERVAL_TICKS % TICKS_PER_SECOND) * 10, hi32(ps.host_address),
             lo32(ps.host_address));
}

void periodic_sampling_cli_init() {
  cli_runtime.cli_register("show", nullptr, "ovk", cli_show_ovk,
                           "Show the management processor's command channel");
}

void periodic_sampling_reset() {
  ps = {};
  std::memset(&parent_record, 0, sizeof parent_record);
  std::memset(command_list, 0, sizeof command_list);
  reply_failures = 0;
  self_hold_reported = false;
}
