// Controller and connector modes: current state, next-start requests with the dual-domain
// consistency rule, and the stored places (platform table 14, the local NVRAM's connector bytes).
#include "firmware/drive/ctrlr_mode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/runtime/console.h"
#include "firmware/drive/health_log.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/pal/encl_services.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"

// Keeps the RAID, HBA or Mixed mode of the controller and its connectors in two layers: the active
// modes, set at start, and the modes for the next boot, held in the platform table and the NVRAM
// connector bytes. Console commands, board defaults and flag updates all build a request and pass
// it to check_and_set_ctrlr_and_connector_modes, which changes only the second layer.
// ctrlr_mode_load_from_nvram copies stored modes into the active layer and leaves it untouched
// when nothing valid is stored, so ctrlr_mode_set_to_raid has to come first to provide the RAID
// start.
u32 global_controller_mode;
u32 global_connector_mode[CTRLR_CONNECTOR_IDS];
// Mirrors the mode in the platform table. It saves table writes that would change nothing and
// answers questions about the next boot.
u32 cached_persistent_controller_mode;

namespace {

constexpr u32 MODE_TABLE_LENGTH = 4;  // three header bytes and the mode
constexpr u32 MODE_TABLE_MODE_AT = 3;

constexpr const char* ctrlr_mode_ascii_list[] = {"RAID", "HBA", "Mixed"};
constexpr const char* SSP_INITIATOR_TEXT = "SSP Initiator";
constexpr const char* CERT_MODE_TEXT = "QX HD Cert Mode";

u32 internal_count() { return board_get_internal_connector_count(); }
u32 connector_count() {
  return static_cast<u32>(board_get_internal_connector_count()) +
         board_get_external_connector_count();
}
// The connector ids in use: the board's connectors, never more than the 16 the records hold.
u32 connector_ids_used() { return std::min(connector_count(), CTRLR_CONNECTOR_IDS); }

bool ssp_initiator_bit() { return lnv_initiator_pass_through(); }
bool cert_mode_bit() { return lnv_expose_drives_bit(); }
void set_cert_mode_bit(bool on) { lnv_set_flag(lnv::nvram_flags, lnv::NVF_EXPOSE_DRIVES, on); }

// Recomputes both summary flags, and must run after every change to global_connector_mode.
// Connectors RAID, RAID, HBA clear both flags. Records beyond the board's connectors are ignored,
// and a board without connectors would set both.
void derive_io_path_flags() {
  const u32 n = connector_ids_used();
  bool all_hba = true;
  bool all_raid = true;
  for (u32 id = 0; id < n; ++id) {
    all_hba = all_hba && global_connector_mode[id] == CTRLR_MODE_HBA;
    all_raid = all_raid && global_connector_mode[id] == CTRLR_MODE_RAID;
  }
  CtrlrModeVars.all_connectors_hba.store(all_hba ? 1 : 0, std::memory_order_relaxed);
  CtrlrModeVars.all_connectors_raid.store(all_raid ? 1 : 0, std::memory_order_relaxed);
}

// Mode of a connector inside a request; ids outside the board give 3 (255 without a line).
u32 request_connector_mode(const ctrlr_mode_request* r, u32 id) {
  if (id < connector_ids_used()) return r->connector_mode[id];
  if (id != CTRLR_NO_CONNECTOR_ID) sob_debug("C%02u is not valid\n", id);
  return CTRLR_MODE_NONE;
}

// Every path of a device must see one mode. The first path with a valid connector gives the
// reference; a path whose connector is not valid gives 3 and passes the reference on.
bool paths_agree(const ctrlr_mode_request* r, u32 index, const pal_device_info* e) {
  bool have_reference = false;
  u32 reference = 0;
  u32 reference_connector = 0;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!pal_path_present(e, p)) continue;
    const u32 connector = e->Path[p].ConnID;
    const u32 mode = request_connector_mode(r, connector);
    if (!have_reference) {
      // An invalid connector is skipped only while no reference exists. Paths giving 3, HBA, HBA
      // agree, whereas HBA followed by 3 counts as a difference. A device with no valid connector
      // at all passes.
      if (mode == CTRLR_MODE_NONE) continue;
      have_reference = true;
      reference = mode;
      reference_connector = connector;
      continue;
    }
    if (mode != reference) {
      sob_info("D%03u is dual domain and connectors %u and %u have different modes.\n", index,
               connector, reference_connector);
      return false;
    }
  }
  return true;
}

// Counts the set bits of the map, so a map of 0101 gives 2 paths.
u32 path_count(const pal_device_info* e) {
  return std::popcount(static_cast<u32>(e->PathPresentMap));
}

// Mixed mode: devices seen through more than one connector must see the same mode on each.
bool mixed_request_consistent(const ctrlr_mode_request* r) {
  // First pass: the direct-attached devices. One path can never disagree with itself, so
  // single-path devices are skipped.
  const u32 direct = std::min<u32>(PALMGR.MaxDirectAttachDevices, PAL_MAX_DEVICES);
  for (u32 n = 0; n < direct; ++n) {
    const pal_device_info* e = pal_entry(n);
    if (!pal_present(e) || e->PathsPresent <= 1) continue;
    if (n > PAL_LAST_DEVICE_INDEX) return false;
    if (!paths_agree(r, n, e)) return false;
  }
  // Management devices fill the table from the top index downwards. Clamping to one past the top
  // makes both loops below run zero times when the end index lies beyond it.
  const u32 low = std::min<u32>(PALMGR.MgmtDevEndIndex, PAL_MGMT_TOP_INDEX + 1);
  bool dual_path_expander = false;
  // The counter is signed because low may be 0: an unsigned one would wrap past zero and never end
  // the loop.
  for (s32 x = PAL_MGMT_TOP_INDEX; x >= static_cast<s32>(low); --x) {
    const pal_device_info* e = pal_entry(static_cast<u32>(x));
    if (pal_present(e) && e->DeviceType == PAL_DEV_EXPANDER && path_count(e) > 1) {
      dual_path_expander = true;
      break;
    }
  }
  // One expander with two paths is enough to have every management device checked path by path.
  // The box comparison further down is then not reached.
  if (dual_path_expander) {
    for (s32 x = PAL_MGMT_TOP_INDEX; x >= static_cast<s32>(low); --x) {
      const pal_device_info* e = pal_entry(static_cast<u32>(x));
      if (pal_present(e) && !paths_agree(r, static_cast<u32>(x), e)) return false;
    }
    return true;
  }
  // Single-path expanders of one box, each on its own connector.
  for (u32 b = 0; b < PAL_BOX_COUNT; ++b) {
    // Here both domains are separate expanders with one path each, so no single device shows the
    // conflict. It appears only when the expanders of a box are compared with each other.
    const SAS_ENCLOSURE_DATA& box = sas_enclosure[b];
    if (!box.present || box.num_expanders <= 1) continue;
    bool have_reference = false;
    u32 reference = 0;
    u32 reference_connector = 0;
    for (u16 x : box.exp_dev_index) {
      const pal_device_info* e = pal_entry(x);
      // Index 0 marks an unused slot in the box's expander list.
      if (x == 0 || !pal_present(e) || e->DeviceType != PAL_DEV_EXPANDER) continue;
      // ActivePath indexes Path just below, so an out-of-range value has to be skipped first.
      if (e->ActivePath >= PAL_MAX_PATHS) continue;
      const u32 connector = e->Path[e->ActivePath].ConnID;
      const u32 mode = request_connector_mode(r, connector);
      // Unlike in paths_agree, 3 can become the reference here: two expanders on invalid
      // connectors agree, but one on an invalid connector and one on a RAID connector do not.
      if (!have_reference) {
        have_reference = true;
        reference = mode;
        reference_connector = connector;
      } else if (mode != reference) {
        sob_info("D%03u is dual domain and connectors %u and %u have different modes.\n", x,
                 connector, reference_connector);
        return false;
      }
    }
  }
  return true;
}

// Reads the table before writing so that its three header bytes survive and only the mode byte
// changes. The cache is updated last: after a failed read or write it still holds the old mode,
// and the next request tries again.
void store_persistent_controller_mode(u32 mode) {
  if (cached_persistent_controller_mode == mode) return;
  u8 table[MODE_TABLE_LENGTH] = {};
  if (read_embedded_platform_table(table, MODE_TABLE_LENGTH, PLATFORM_TABLE_CTRLR_MODE) != 0)
    return;
  table[MODE_TABLE_MODE_AT] = static_cast<u8>(mode);
  if (write_embedded_platform_table(table, MODE_TABLE_LENGTH, PLATFORM_TABLE_CTRLR_MODE) != 0)
    return;
  cached_persistent_controller_mode = mode;
}

// The last mode is included and indexes names, so it may be at most 4.
void print_mode_options(u32 last) {
  static constexpr const char* names[] = {"RAID", "HBA", "Mixed", "SSP Initiator",
                                          "QX HD Cert Mode"};
  UART_Print(0, "  Controller Modes:\n");
  for (u32 m = 0; m <= last; ++m) UART_Print(0, "  %d) %s\n", static_cast<int>(m), names[m]);
}

void connector_lines(bool reboot) {
  const u32 n = connector_ids_used();
  const u32 internal = internal_count();
  for (u32 id = 0; id < n; ++id) {
    // Connector ids count the internal connectors first. With 2 internal ones, id 3 is external
    // connector number 1.
    const bool external = id >= internal;
    const board_connector* c =
        board_get_connector_name(external ? id - internal : id, external ? 1 : 0);
    const u32 mode = reboot ? lnv_connector_mode(id) : global_connector_mode[id];
    // The precision limits the read to the size of the name field, so a name that fills it without
    // a terminator prints correctly.
    UART_Print(0, "   C%02u (%.*s): %s\n", id, static_cast<int>(BOARD_CONNECTOR_NAME_SIZE),
               c ? c->name : "", ctrlr_mode_ascii(mode));
  }
}

// Starts from the stored connector modes, so connectors a command does not mention keep theirs.
ctrlr_mode_request request_from_nvram(u32 controller_mode) {
  ctrlr_mode_request r{};
  r.controller_mode = static_cast<u8>(controller_mode);
  for (u32 id = 0; id < CTRLR_CONNECTOR_IDS; ++id) r.connector_mode[id] = lnv_connector_mode(id);
  return r;
}

}  // namespace

// Changes the active modes only; the table, the NVRAM bytes and the cache stay as they are. Since
// every record was just filled with RAID, the returned flag is 1.
u8 ctrlr_mode_set_to_raid() {
  global_controller_mode = CTRLR_MODE_RAID;
  std::fill(std::begin(global_connector_mode), std::end(global_connector_mode), CTRLR_MODE_RAID);
  derive_io_path_flags();
  return load_relaxed(CtrlrModeVars.all_connectors_raid);
}

void ctrlr_mode_load_from_nvram() {
  // A failed read gives CTRLR_MODE_NONE, which is above CTRLR_MODE_MIXED and so leaves by the same
  // exit as an invalid stored byte.
  const u32 stored = read_controller_mode();
  if (stored > CTRLR_MODE_MIXED) return;  // nothing stored: the start stays RAID
  // The cache follows what is stored, so that a later request for RAID is written back.
  cached_persistent_controller_mode = stored;
  global_controller_mode = stored;
  // All 16 records are filled, also those without a connector. A stored HBA puts HBA in each of
  // them; only a stored Mixed looks at the individual connector bytes.
  for (u32 id = 0; id < CTRLR_CONNECTOR_IDS; ++id) {
    u32 mode = stored;
    if (stored == CTRLR_MODE_MIXED) {
      mode = lnv_connector_mode(id);
      if (mode > CTRLR_MODE_HBA) mode = CTRLR_MODE_RAID;  // a connector is RAID or HBA
    }
    global_connector_mode[id] = mode;
  }
  derive_io_path_flags();
}

u32 get_ctrlr_mode() { return global_controller_mode; }
u32 get_persistent_controller_mode() { return cached_persistent_controller_mode; }

u32 get_connector_mode(u32 id) {
  if (id < connector_ids_used()) return global_connector_mode[id];
  if (id != CTRLR_NO_CONNECTOR_ID) sob_debug("C%02u is not valid\n", id);
  return CTRLR_MODE_NONE;
}

// Turns a board connector number into the id used by the mode records. With 2 internal connectors,
// internal 1 becomes id 1 and external 1 becomes id 3. The id is checked against the board only,
// so code that indexes the 16 records must test it against CTRLR_CONNECTOR_IDS as well.
u8 connector_number_to_id(u8 number, u8 external) {
  const u32 internal = internal_count();
  u32 id = CTRLR_NO_CONNECTOR_ID;
  if (!external) {
    if (number < internal) id = number;
  } else if (number < board_get_external_connector_count()) {
    id = internal + number;
  }
  // A number that matched nothing still carries CTRLR_NO_CONNECTOR_ID, which also lands here, so
  // one message covers internal and external connectors.
  if (id >= connector_count()) {
    sob_error("Connector ID is not available for %s connector %u\n",
              external ? "external" : "internal", number);
    id = CTRLR_NO_CONNECTOR_ID;
  }
  return static_cast<u8>(id);
}

u8 ctrlr_all_connectors_hba() { return load_relaxed(CtrlrModeVars.all_connectors_hba); }

// Checks a request and stores it for the next boot; the active modes do not change. True means
// that connector bytes changed, so false covers refusals as well as requests that alter none.
// Going from HBA to Mixed with every connector left at HBA updates the table and still returns
// false. With write_now 0 the connector bytes change only in the memory image, and writing them to
// the device is left to the caller.
bool check_and_set_ctrlr_and_connector_modes(ctrlr_mode_request* r, u32 write_now) {
  if (!r) return false;
  const u32 mode = r->controller_mode;
  if (mode > CTRLR_MODE_MIXED) {
    sob_debug("Tried to set an invalid controller mode %u.\n", mode);
    return false;
  }
  if (mode != CTRLR_MODE_MIXED) {
    // Writes into the caller's request: for RAID or HBA any connector modes it carried are
    // replaced by the controller mode.
    std::fill(std::begin(r->connector_mode), std::end(r->connector_mode), static_cast<u8>(mode));
  } else if (is_device_discovery_complete() && !mixed_request_consistent(r)) {
    return false;
  }
  // Nothing is stored before this point, so a refused request leaves the table and the connector
  // bytes as they were.
  store_persistent_controller_mode(mode);
  bool changed = false;
  for (u32 id = 0; id < CTRLR_CONNECTOR_IDS; ++id) {
    if (lnv_connector_mode(id) == r->connector_mode[id]) continue;
    lnv_set_connector_mode(id, r->connector_mode[id]);
    changed = true;
  }
  if (!write_now) return changed;
  // Without a changed byte the NVRAM device is not written at all.
  if (!changed) return false;
  (void)I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
  return true;
}

// Builds a request from the board's defaults and sends it through the same checks as any other.
// The connector defaults matter only if the default controller mode is Mixed, because other modes
// overwrite them.
bool ctrlr_mode_set_default(u32 write_now) {
  ctrlr_mode_request r{};
  r.controller_mode = board_get_default_controller_mode();
  for (u32 i = 0; i < board_get_internal_connector_count(); ++i) {
    const u8 id = connector_number_to_id(static_cast<u8>(i), 0);
    // Filters out both the "no connector" answer and ids beyond the 16 records before the array is
    // written.
    if (id < CTRLR_CONNECTOR_IDS)
      r.connector_mode[id] = board_get_default_internal_connector_mode(i);
  }
  for (u32 i = 0; i < board_get_external_connector_count(); ++i) {
    const u8 id = connector_number_to_id(static_cast<u8>(i), 1);
    if (id < CTRLR_CONNECTOR_IDS)
      r.connector_mode[id] = board_get_default_external_connector_mode(i);
  }
  return check_and_set_ctrlr_and_connector_modes(&r, write_now);
}

// Shows and logs the new mode only when a connector byte changed. The 0 keeps the change in the
// NVRAM memory image.
void ctrlr_mode_flag_update(ctrlr_mode_request* r) {
  if (!r) return;
  const u32 mode = r->controller_mode;
  if (!check_and_set_ctrlr_and_connector_modes(r, 0)) return;
  (void)cli_ctrlr_mode_show(0, nullptr);
  diag_drive.log_rvl_event(140, HEALTH_SEVERITY, "controller will be in %s mode next boot",
                           ctrlr_mode_ascii(mode));
}

// The bit alone is not enough: it counts only if the next boot is in HBA mode, so a bit left set
// under RAID gives false. The active mode plays no part.
bool is_ssp_initiator_mode_configured() {
  return ssp_initiator_bit() && cached_persistent_controller_mode == CTRLR_MODE_HBA;
}

// The caller must take the previous value before it changes the bit or the mode, otherwise both
// sides are equal and no new power configuration is made.
void ssp_initiator_update_power(bool previous) {
  if (previous != is_ssp_initiator_mode_configured())
    (void)power_setting_new_predetermined_config();
}

// Reads the table itself rather than the cache. The byte comes back without a range check, so
// callers must compare it with CTRLR_MODE_MIXED.
u32 read_controller_mode() {
  u8 table[MODE_TABLE_LENGTH] = {};
  if (read_embedded_platform_table(table, MODE_TABLE_LENGTH, PLATFORM_TABLE_CTRLR_MODE) >= 0)
    return table[MODE_TABLE_MODE_AT];
  return CTRLR_MODE_NONE;
}

const char* ctrlr_mode_ascii(u32 mode) {
  return mode <= CTRLR_MODE_MIXED ? ctrlr_mode_ascii_list[mode] : "unknown";
}

void ctrlr_connector_modes_check() {}

// ---- displays --------------------------------------------------------------------------------

void ctrlr_mode_show_detail(u32 mode, u32 ssp, u32 cert) {
  UART_Print(0, "%s", ctrlr_mode_ascii(mode));
  // This is a bitwise test, so both arguments must be 0 or 1, as the callers pass them; 1 and 2
  // would print only the first text.
  if (ssp & cert)
    UART_Print(0, ", %s & %s", SSP_INITIATOR_TEXT, CERT_MODE_TEXT);
  else if (ssp)
    UART_Print(0, ", %s", SSP_INITIATOR_TEXT);
  else if (cert)
    UART_Print(0, ", %s", CERT_MODE_TEXT);
  UART_Print(0, "\n");
}

void ctrlr_mode_connector_show() {
  UART_Print(0, "  Controller Connector Modes:\n");
  connector_lines(false);
}

void ctrlr_mode_connector_show_reboot() {
  UART_Print(0, "  Controller Connector Modes on Reboot:\n");
  connector_lines(true);
}

void ctrlr_mode_show() {
  // Serves as a mask: the two extra mode texts appear only while every connector in use is HBA.
  const u32 hba = ctrlr_all_connectors_hba();
  UART_Print(0, "  Controller Mode: ");
  ctrlr_mode_show_detail(global_controller_mode, ssp_initiator_bit() ? hba : 0,
                         cert_mode_bit() ? hba : 0);
  ctrlr_mode_connector_show();
}

int cli_ctrlr_mode_show(int, char**) {
  ctrlr_mode_show();
  // The same mask for the next boot, taken from the cached controller mode instead of the
  // connectors.
  const u32 persistent_hba = cached_persistent_controller_mode == CTRLR_MODE_HBA ? 1 : 0;
  UART_Print(0, "  Controller Mode on Reboot: ");
  ctrlr_mode_show_detail(cached_persistent_controller_mode,
                         ssp_initiator_bit() ? persistent_hba : 0,
                         cert_mode_bit() ? persistent_hba : 0);
  ctrlr_mode_connector_show_reboot();
  return 0;
}

// ---- console ---------------------------------------------------------------------------------

int cli_ctrlr_mode_options(int, char**) {
  print_mode_options(CTRLR_MODE_CERT);
  return 0;
}

int cli_ctrlr_mode_set(int argc, char** argv) {
  if (argc < 2 || !argv) {
    UART_Print(0, "  Usage: ctrlr set_mode <mode>\n");
    print_mode_options(CTRLR_MODE_CERT);
    return -1;
  }
  const u64 requested = cli_runtime.aton(argv[1]);
  // Compared in 64 bits before narrowing, so a huge number cannot wrap into a valid mode.
  if (requested > CTRLR_MODE_CERT) {
    sob_error("Not a valid controller mode\n");
    print_mode_options(CTRLR_MODE_CERT);
    return -1;
  }
  // Must be taken before the bits below change, since the end of the function compares against it.
  const bool ssp_before = is_ssp_initiator_mode_configured();
  u32 mode = static_cast<u32>(requested);
  // The two special modes each set their own bit and leave the other alone, so choosing 3 and then
  // 4 ends with both on. Choosing 0, 1 or 2 clears both.
  if (mode == CTRLR_MODE_SSP_INITIATOR) {
    lnv_set_initiator_pass_through(true);
  } else if (mode == CTRLR_MODE_CERT) {
    set_cert_mode_bit(true);
  } else {
    lnv_set_initiator_pass_through(false);
    set_cert_mode_bit(false);
  }
  // The special modes are HBA with an extra bit: entering 4 sets the cert bit and stores mode 1.
  if (mode >= CTRLR_MODE_SSP_INITIATOR) mode = CTRLR_MODE_HBA;
  ctrlr_mode_request r = request_from_nvram(mode);
  (void)check_and_set_ctrlr_and_connector_modes(&r, 1);
  (void)cli_ctrlr_mode_show(0, nullptr);
  if (ssp_before != is_ssp_initiator_mode_configured())
    (void)power_setting_new_predetermined_config();
  return 0;
}

int cli_ctrlr_mode_connector_set(int argc, char** argv) {
  ctrlr_mode_request r = request_from_nvram(cached_persistent_controller_mode);
  const int args = argc - 1;
  if (args >= 2 && argv && cached_persistent_controller_mode == CTRLR_MODE_MIXED) {
    // Takes the arguments in pairs; a leftover single argument at the end is ignored. The pairs
    // gather in a local request, so a bad one returns before any earlier pair has been stored.
    for (int i = 1; i + 1 < argc; i += 2) {
      const u64 id = cli_runtime.aton(argv[i]);
      const u64 mode = cli_runtime.aton(argv[i + 1]);
      // Both limits are needed: the board may have fewer connectors than the 16 records, and the
      // id indexes the request's array below.
      if (id >= connector_count() || id >= CTRLR_CONNECTOR_IDS) {
        sob_error("C%02u is not present\n", static_cast<u32>(std::min<u64>(id, 0xFFFFFFFF)));
        return -1;
      }
      if (mode > CTRLR_MODE_MIXED) {
        sob_error("%u is not a valid connector mode\n",
                  static_cast<u32>(std::min<u64>(mode, 0xFFFFFFFF)));
        print_mode_options(CTRLR_MODE_CERT);
        return -1;
      }
      r.connector_mode[id] = static_cast<u8>(mode);
    }
    (void)check_and_set_ctrlr_and_connector_modes(&r, 1);
    ctrlr_mode_connector_show_reboot();
    return 0;
  }
  // Reached for too few arguments as well as for a wrong mode, so the Mixed hint is printed only
  // when it applies.
  if (cached_persistent_controller_mode != CTRLR_MODE_MIXED)
    UART_Print(0, "  Must be in Mixed Mode for the next reboot to change the connector modes.\n");
  UART_Print(0, "  Usage: ctrlr set_connector <connector #> <mode> [<connector #> <mode> ...]\n");
  print_mode_options(CTRLR_MODE_MIXED);
  return -1;
}

void ctrlr_mode_cli_init() {
  cli_runtime.cli_register("ctrlr", nullptr, "show_mode", cli_ctrlr_mode_show,
                           "Show Controller mode");
  cli_runtime.cli_register("ctrlr", nullptr, "show_options", cli_ctrlr_mode_options,
                           "Show Controller mode options");
  cli_runtime.cli_register("ctrlr", nullptr, "set_mode", cli_ctrlr_mode_set, "Set Controller mode");
  cli_runtime.cli_register("ctrlr", nullptr, "set_connector", cli_ctrlr_mode_connector_set,
                           "Set Controller Connector Mode");
}
