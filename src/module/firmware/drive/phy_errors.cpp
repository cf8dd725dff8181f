/*
 * Compares the link error counters of controller phys, expander phys and drives with stored
 * baselines and reports growth past a limit. One sweep runs in that order, and the root's
 * restarted flag is cleared after the expanders because the first two stages need it to take new
 * baselines quietly. Baselines, limits and times live in the PAL root, expander and path records,
 * so a sweep is judged against what earlier ones left there. The stages share the caller's buffer
 * or, without one, take their own. Apart from the sweep, an enclosure processor can be asked for
 * the connector status of one expander phy.
 */
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/drive/encl_bay_services.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/runtime/console.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/identify.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/drive/expander_smp.h"
#include "firmware/pal/encl_services.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/pal/host_services.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "hw/ata.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

// Takes the place of the weak definition that hot plug's least behaviour supplies. It holds the
// start time of the latest sweep that was not skipped.
u32 last_phy_error_check_time = 0;
// Non-zero prints drive counters and names drives without the needed log page; 2 or more also
// dumps the SAS log page in hex.
u8 verbose_link_monitor = 0;

namespace {

// The CSMI link-errors record handed to the physical layer: a 28-byte header, then the block.
constexpr u32 CSMI_HEADER_SIZE = 28;
// The header's 28 bytes plus a 20-byte block. The last field read here, the disparity count, ends
// at byte 40.
constexpr u32 CSMI_LINK_ERRORS_SIZE = 48;
constexpr u32 CSMI_PHY_ID = CSMI_HEADER_SIZE + 0;
constexpr u32 CSMI_RESET_COUNTS = CSMI_HEADER_SIZE + 1;
constexpr u32 CSMI_INVALID_DWORD = CSMI_HEADER_SIZE + 4;
constexpr u32 CSMI_DISPARITY = CSMI_HEADER_SIZE + 8;

constexpr u32 EXP_SECTORS = 3;
constexpr u32 SAS_LOG_BUFFER = 3072;
constexpr u32 SATA_LOG_BUFFER = 512;
constexpr u32 SMP_PEL_REPLY = 28;

constexpr u8 LOG_PAGE_PROTOCOL_SPECIFIC = 0x18;
constexpr u8 LOG_PAGE_CONTROL_CUMULATIVE = 0x40;  // page control 01b
constexpr u8 ATA_STATS_TRANSPORT_PAGE = 0x06;
constexpr u8 SES_PAGE_CONFIGURATION = 0x01;
constexpr u8 SES_PAGE_STATUS = 0x02;
constexpr u8 SES_ELEMENT_SAS_CONNECTOR = 0x19;

using zbytes::be32;
using zbytes::le32;
// Maps are arrays of 32-bit words: bit 37 is bit 5 of word 1. The caller must keep the bit inside
// the array, as no size is passed.
bool map_test(const u32* m, u32 bit) { return (m[bit / 32] >> (bit % 32)) & 1u; }
void map_set(u32* m, u32 bit) { m[bit / 32] |= 1u << (bit % 32); }
void map_clear(u32* m, u32 bit) { m[bit / 32] &= ~(1u << (bit % 32)); }

// The arguments are device index, path and phy. The drive checks pass 0 as the phy, so their event
// does not tell which phy of the path it was.
void raise_phy_event(u32 a0, u32 a1, u32 a2) {
  host_drive._log_event(EVT_CLASS_PHY, EVT_SUBCLASS_PHY, EVT_DETAIL_PHY_ERRORS, a0, a1, a2, 0, 0);
}

// A shared-memory block given back when the scope ends; size 0 asks for none (the allocator takes
// a request for 0 bytes for a fault and locks up).
class shram_block {
 public:
  // The block comes back zeroed. A failed allocation leaves a null pointer, as size 0 does, so
  // users test get() before use.
  explicit shram_block(u32 size)
      : p_(size ? static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, size)) : nullptr) {
    if (p_) std::memset(p_, 0, size);
  }
  ~shram_block() {
    if (p_) __mem_free(MEM_POOL_SHRAM, p_);
  }
  // A copy would free the same block a second time when its scope ends.
  shram_block(const shram_block&) = delete;
  shram_block& operator=(const shram_block&) = delete;
  u8* get() const { return p_; }

 private:
  u8* p_;
};

// ---- 1. controller phys
// --------------------------------------------------------------------------

void check_controller_phys(u8* caller_buffer) {
  pal_root* root = pal_root_at(0);
  // The counters come through an entry point of the first root's physical layer; without it this
  // stage does nothing.
  if (!root || !root->CallIn.csmi_get_link_errors) return;
  shram_block own(caller_buffer ? 0 : CSMI_LINK_ERRORS_SIZE);
  u8* buf = caller_buffer ? caller_buffer : own.get();
  if (!buf) return;
  const u8 phys = std::min<u8>(board_get_number_of_phys(), PAL_ROOT_PHY_TABLE_SIZE);
  for (u8 l = 0; l < phys; ++l) {
    const u8 p = board_logical_to_physical_phy(l);
    // The range test comes first because p is both a shift count and the index of the root's
    // per-phy arrays.
    if (p >= PAL_ROOT_PHY_TABLE_SIZE || !(PALMGR.CtlrPhyActiveMap & (1u << p))) continue;
    // A record left from an earlier phy would be taken for this phy's counters.
    std::memset(buf, 0, CSMI_LINK_ERRORS_SIZE);
    buf[CSMI_PHY_ID] = p;
    buf[CSMI_RESET_COUNTS] = 1;
    if (root->CallIn.csmi_get_link_errors(root->RootIndex, p, buf) != 0) continue;
    const u32 I = le32(buf + CSMI_INVALID_DWORD);
    const u32 D = le32(buf + CSMI_DISPARITY);
    const u32 now = OS_time_get();
    const u32 b = 1u << p;
    // After a phy change or a root restart the old baseline no longer compares with the counters.
    // The current values become the baseline, the limit returns to its start value and no event is
    // raised.
    if ((root->PhyStsChgdMap & b) || (root->Flags & ROOTFLAG_RESTARTED)) {
      root->ErrorLimit[p] = PHY_ERROR_LIMIT_INITIAL;
      root->InvalidDwordCount[p] = I;
      root->RunningDisparityErrorCount[p] = D;
      root->LastErrorCheckTime[p] = now;
      root->PhyStsChgdMap &= ~b;
      continue;
    }
    // Unsigned subtraction carries across a wrapped counter: a baseline of 0xFFFFFFF0 and a
    // reading of 0x10 give 32.
    const u32 dI = I - root->InvalidDwordCount[p];
    const u32 dD = D - root->RunningDisparityErrorCount[p];
    // A negative difference means the counter went backwards: a baseline of 500 and a reading of
    // 20 give -480. New baselines are taken without an event, and the error limit stays as it was.
    if (static_cast<s32>(dI) < 0 || static_cast<s32>(dD) < 0) {
      // The link layer restarted its counters.
      root->InvalidDwordCount[p] = I;
      root->RunningDisparityErrorCount[p] = D;
      root->LastErrorCheckTime[p] = now;
      continue;
    }
    if (dI > root->ErrorLimit[p] || dD > root->ErrorLimit[p]) {
      UART_Print(0,
                 "Error(s) detected on controller phy %u\n\tInvalid DWORD Count - Initial: "
                 "%u\tCurrent: %u\n"
                 "\tDisparity Error Count - Initial: %u\tCurrent: %u\n",
                 p, root->InvalidDwordCount[p], I, root->RunningDisparityErrorCount[p], D);
      host_drive._log_event(EVT_CLASS_PHY, EVT_SUBCLASS_PHY, EVT_DETAIL_PHY_ERRORS, root->DevIndex,
                            0, p, 0, 0);
      root->ErrorEventGeneratedMap |= b;
      // A counter that stayed within the limit keeps its old baseline, so its slow growth still
      // adds up towards a later report. The limit itself is shared by both counters.
      if (dI > root->ErrorLimit[p]) root->InvalidDwordCount[p] = I;
      if (dD > root->ErrorLimit[p]) root->RunningDisparityErrorCount[p] = D;
      root->ErrorLimit[p] = phy_next_error_limit(root->ErrorLimit[p], PHY_ERROR_LIMIT_INITIAL);
    }
    // LastErrorCheckTime is the time of the last quiet rebaseline, not of the last sweep or
    // report. When the interval has passed, small growth is forgotten and a raised limit drops
    // back to its start value.
    if (now - root->LastErrorCheckTime[p] > PHY_REBASELINE_TICKS) {
      root->InvalidDwordCount[p] = I;
      root->RunningDisparityErrorCount[p] = D;
      root->LastErrorCheckTime[p] = now;
      root->ErrorLimit[p] = PHY_ERROR_LIMIT_INITIAL;
    }
  }
}

// ---- 2. expander phys
// ----------------------------------------------------------------------------

void check_expander_phy(u32 e, u32 i, pal_device_info* x, pal_exp_info* xi, logical_request* l,
                        u8* buf) {
  // Byte 9 of the SMP request carries the phy number; the other bytes not set here stay zero.
  u8 f[12] = {SMP_REQUEST_FRAME, SMP_REPORT_PHY_ERROR_LOG};
  f[9] = static_cast<u8>(i);
  u8 result = 0;
  const u8* r = smp_send(e, l, buf, f, sizeof f, SMP_PEL_REPLY, &result);
  // Without an accepted reply the baselines and their times stay untouched, and the next sweep
  // compares over the longer span.
  if (!r || result != SMP_RESULT_ACCEPTED) return;
  // SMP counters are big-endian, unlike the little-endian ones in the controller's link-errors
  // record.
  const u32 I = be32(r + 12);
  const u32 D = be32(r + 16);
  const u32 dI = I - xi->invalid_dword_count[i];
  const u32 dD = D - xi->disparity_error_count[i];
  const u32 now = OS_time_get();
  const pal_dev_path_info& a = x->Path[x->ActivePath & 3];
  const bool root_restarted = a.PALRootPtr && (a.PALRootPtr->Flags & ROOTFLAG_RESTARTED);
  const bool rebaseline = map_test(xi->phy_rebaseline_map, i);
  // With the link down, a rebaseline requested or the root restarted, growth says nothing about a
  // working link, so the readings are stored quietly. The request bit is used up here, and a
  // counter's time moves only when its baseline changes.
  if (x->NegLinkRate[i] < PAL_LINK_RATE_UP || rebaseline || root_restarted) {
    if (rebaseline) map_clear(xi->phy_rebaseline_map, i);
    if (xi->invalid_dword_count[i] != I) {
      xi->invalid_dword_count[i] = I;
      xi->invalid_dword_time[i] = now;
    }
    if (xi->disparity_error_count[i] != D) {
      xi->disparity_error_count[i] = D;
      xi->disparity_error_time[i] = now;
    }
    return;
  }
  const s32 sI = static_cast<s32>(dI), sD = static_cast<s32>(dD);
  // Printed once per phy while its bit stays set, at the first growth of either counter, however
  // small. It runs ahead of the baseline updates below so that the message shows the old values.
  if (!map_test(xi->phy_first_error_map, i) && (sI > 0 || sD > 0)) {
    UART_Print(0,
               "First error(s) detected on expander D%03u, phy %u\n\tInvalid DWORD Count - "
               "Initial: %u\tCurrent: %u\n"
               "\tDisparity Error Count - Initial: %u\tCurrent: %u\n",
               e, i, xi->invalid_dword_count[i], I, xi->disparity_error_count[i], D);
    map_set(xi->phy_first_error_map, i);
    phy_errors_mark_in_box(e);
  }
  // The counter restarted below its baseline, so the baseline follows it down. The signed
  // difference also keeps this case out of the threshold test below, where dI alone would look
  // huge.
  if (sI < 0) {
    xi->invalid_dword_count[i] = I;
    xi->invalid_dword_time[i] = now;
  }
  if (sD < 0) {
    xi->disparity_error_count[i] = D;
    xi->disparity_error_time[i] = now;
  }
  // The threshold depends on the phy's routing and is fixed, whereas the limits of controller and
  // drive phys change after a report.
  const u32 T =
      xi->routing[i] == EXP_ROUTE_DIRECT ? PHY_EXP_THRESHOLD_DIRECT : PHY_EXP_THRESHOLD_OTHER;
  const bool over_i = sI > 0 && dI > T;
  const bool over_d = sD > 0 && dD > T;
  // Crossing the threshold moves the baseline but not its time, so the periodic renewal below
  // still counts from the last quiet change.
  if (over_i) xi->invalid_dword_count[i] = I;
  if (over_d) xi->disparity_error_count[i] = D;
  // Onboard expanders have their baselines moved like the others, but raise no event and get no
  // bit in the event map.
  if ((over_i || over_d) && !(x->Flags & DEVFLAG_ONBOARD_EXP)) {
    raise_phy_event(e, x->ActivePath, i);
    map_set(xi->phy_error_event_map, i);
  }
  if (now - xi->invalid_dword_time[i] > PHY_REBASELINE_TICKS) {
    xi->invalid_dword_count[i] = I;
    xi->invalid_dword_time[i] = now;
  }
  if (now - xi->disparity_error_time[i] > PHY_REBASELINE_TICKS) {
    xi->disparity_error_count[i] = D;
    xi->disparity_error_time[i] = now;
  }
}

void check_expander_phys(logical_request* l, u8* caller_buffer) {
  xr_buffer own;
  u8* buf = caller_buffer ? caller_buffer : own.take(EXP_SECTORS);
  if (!buf) return;
  // The index is unsigned and runs downwards. The upper bound and the break at 0 both keep it from
  // going on after a wrap below zero.
  for (u32 e = PAL_MGMT_TOP_INDEX; e >= PALMGR.MgmtDevEndIndex && e <= PAL_MGMT_TOP_INDEX; --e) {
    pal_device_info* x = pal_entry(e);
    pal_exp_info* xi = pal_exp(e);
    const drive_parms* dr = drive_record(e);
    if (!pal_present(x) || x->DeviceType != PAL_DEV_EXPANDER || !xi || !dr) continue;
    if (!dr->non_disk_device_present || x->NumPhys == 0) continue;
    const u8 path = PAL_API_GetDevicePath(static_cast<pal_dev_index>(e));
    // An expander is asked only if its path leads through at least one controller phy that is
    // active now.
    if (path >= PAL_MAX_PATHS || !(x->Path[path].CtlrPhyMap & PALMGR.CtlrPhyActiveMap)) continue;
    const u32 phys = std::min<u32>(x->NumPhys, PAL_MAX_EXP_PHYS);
    for (u32 i = 0; i < phys; ++i) {
      if (x->NegLinkRate[i] == 1 || xi->routing[i] == EXP_ROUTE_VACANT) continue;
      // The attached index may lie outside the device table, so it is checked before the lookup; a
      // phy without a known device is still read.
      const u16 t = x->PhytoIndex[i];
      const pal_device_info* attached = t <= PAL_LAST_DEVICE_INDEX ? pal_entry(t) : nullptr;
      if (attached && attached->DevState == 2) continue;
      check_expander_phy(e, i, x, xi, l, buf);
    }
    if (e == 0) break;
  }
  finished_with_physical(l);
}

// ---- 4. drives
// -----------------------------------------------------------------------------------

struct sas_phy_counts {
  u32 v[4];  // invalid DWORD, disparity, loss of sync, phy reset problem
};

// Reuses the logical request's own physical request and waits for the command, so the buffer can
// be read on return. Callers treat a status of 4 or more as failure.
u8 log_sense(u32 d, logical_request* l, u8* buf, u32 length) {
  internal_command_block b{};
  b.opcode = hw::SCSI_LOG_SENSE;
  b.device = static_cast<u16>(d);
  b.parameter = LOG_PAGE_CONTROL_CUMULATIVE | LOG_PAGE_PROTOCOL_SPECIFIC;
  b.wait = 1;
  b.buffer = buf;
  b.length = length;
  b.logical = l;
  b.physical = l->physical;
  l->physical->request_type = PREQ_TYPE_SCSI;
  l->physical_count = 1;
  return internal_command(&b);
}

// Judges one phy descriptor of the drive's log: it finds the path the descriptor belongs to,
// gathers up to four counters and compares them with that path's baselines. j is the descriptor's
// position within its log parameter and serves as the phy index.
void sas_descriptor(u32 d, u32 j, const u8* desc, u32 desc_len) {
  static const char* const fn = "check_SAS_drive_phy_DWORD_errors";
  pal_device_info* e = pal_entry(d);
  // The event list starts at byte 52, so a shorter descriptor has no complete fixed part.
  if (!e || desc_len < 52) return;
  // PAL_MAX_PATHS means no match. Bytes 8 to 15 hold the address compared with each present path's
  // WWN; if two paths match, the later one is used.
  u32 k = PAL_MAX_PATHS;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (pal_path_present(e, p) && std::memcmp(e->Path[p].WWN, desc + 8, 8) == 0) k = p;
  }
  if (k == PAL_MAX_PATHS || desc[50] != 12) return;
  // The baseline arrays of a path have room for this many phys, so a higher index must not reach
  // them.
  if (j >= PHY_MAX_DEVICE_PHYS_PER_PATH) {
    sob_alert(
        "PAL can't keep track of these errors because phy_index %u > %u "
        "(PAL_MAX_DEVICE_PHYS_PER_PATH)\n",
        j, PHY_MAX_DEVICE_PHYS_PER_PATH);
    return;
  }
  sas_phy_counts c{};
  const u32 n = desc[51];
  // Bounded by both the drive's event count and the descriptor's length, so a count that is too
  // high cannot lead past the descriptor.
  for (u32 q = 0; q < n && 52 + 12 * q + 12 <= desc_len; ++q) {
    const u8* pe = desc + 52 + 12 * q;
    // Codes 1 to 4 go to entries 0 to 3, and other events are ignored. A counter the drive does
    // not list stays 0.
    if (pe[3] >= 1 && pe[3] <= 4) c.v[pe[3] - 1] = be32(pe + 4);
  }
  pal_dev_path_info& P = e->Path[k];
  const u32 now = OS_time_get();
  // A time of 0 means that this phy has no baseline yet. Here the renewal comes before the limits
  // are tested, so a sweep that renews the baselines raises no event.
  if (P.LastErrorCheckTime[j] == 0 || now - P.LastErrorCheckTime[j] > PHY_REBASELINE_TICKS) {
    P.InvalidDwordCount[j] = c.v[0];
    P.DisparityErrorCount[j] = c.v[1];
    P.LossOfDwordSync[j] = c.v[2];
    P.PhyResetProblem[j] = c.v[3];
    P.ErrorLimit[j] = PHY_ERROR_LIMIT_INITIAL;
    P.LODS_ErrorLimit[j] = PHY_ERROR_LIMIT_INITIAL;
    P.PRP_ErrorLimit[j] = PHY_PRP_LIMIT_INITIAL;
    P.LastErrorCheckTime[j] = now;
    return;
  }
  u32* base[4] = {&P.InvalidDwordCount[j], &P.DisparityErrorCount[j], &P.LossOfDwordSync[j],
                  &P.PhyResetProblem[j]};
  u32 delta[4];
  for (u32 q = 0; q < 4; ++q) {
    // A reading below its baseline means the counter was restarted. A baseline of 40 and a reading
    // of 5 move the baseline to 5 and give a delta of 0, which keeps the unsigned subtraction from
    // wrapping.
    if (*base[q] > c.v[q]) *base[q] = c.v[q];
    delta[q] = c.v[q] - *base[q];
  }
  if (verbose_link_monitor) {
    UART_Print(0, "%s: drive = %d path index = %d phy index = %d\n", fn, d, k, j);
    UART_Print(0,
               "\t dev_path_info->InvalidDwordCount   = %8d invalid_dword_count   = %8d idc_delta  "
               "= %8d\n",
               *base[0], c.v[0], delta[0]);
    UART_Print(0,
               "\t dev_path_info->DisparityErrorCount = %8d disparity_error_count = %8d dec_delta  "
               "= %8d\n",
               *base[1], c.v[1], delta[1]);
    UART_Print(0,
               "\t dev_path_info->LossOfDwordSync     = %8d lossofdwordsync_count = %8d lods_delta "
               "= %8d\n",
               *base[2], c.v[2], delta[2]);
    UART_Print(0,
               "\t dev_path_info->PhyResetProblem     = %8d phyresetproblem_count = %8d prp_delta  "
               "= %8d\n",
               *base[3], c.v[3], delta[3]);
    UART_Print(0, "\t ErrorLimit = %8d LODS_ErrorLimit = %8d PhyResetProblem = %8d\n",
               P.ErrorLimit[j], P.LODS_ErrorLimit[j], P.PRP_ErrorLimit[j]);
  }
  // Collects the three limit tests, so a descriptor raises at most one event even when several
  // counters are over.
  bool fired = false;
  // Invalid DWORDs and disparity errors share one limit, but only the counter that passed it gets
  // a new baseline.
  if (delta[0] > P.ErrorLimit[j] || delta[1] > P.ErrorLimit[j]) {
    UART_Print(0,
               "%s: drive = %d path index = %d phy index = %d invalid dword count delta = %d "
               "disparity error count delta = %d\n",
               fn, d, k, j, delta[0], delta[1]);
    if (delta[0] > P.ErrorLimit[j]) *base[0] = c.v[0];
    if (delta[1] > P.ErrorLimit[j]) *base[1] = c.v[1];
    P.ErrorLimit[j] = phy_next_error_limit(P.ErrorLimit[j], PHY_ERROR_LIMIT_INITIAL);
    fired = true;
  }
  if (delta[2] > P.LODS_ErrorLimit[j]) {
    UART_Print(0, "%s: drive = %d path index = %d phy index = %d lods_delta = %d\n", fn, d, k, j,
               delta[2]);
    *base[2] = c.v[2];
    P.LODS_ErrorLimit[j] = phy_next_error_limit(P.LODS_ErrorLimit[j], PHY_ERROR_LIMIT_INITIAL);
    fired = true;
  }
  // Unlike the other two limits, this one is not changed after a report and keeps its start value.
  if (delta[3] > P.PRP_ErrorLimit[j]) {
    UART_Print(0, "%s: drive = %d path index = %d phy index = %d prp_delta = %d\n", fn, d, k, j,
               delta[3]);
    *base[3] = c.v[3];
    fired = true;
  }
  if (fired) {
    map_set(P.ErrorPrintedMap, j);
    raise_phy_event(d, k, 0);
  }
}

// Reads the log page twice, first the 4-byte header to learn the length and then the whole page.
void check_sas_drive(u32 d, logical_request* l, u8* buf) {
  std::memset(buf, 0, SAS_LOG_BUFFER);
  if (log_sense(d, l, buf, 4) >= 4) return;
  // The page length leaves out the header: a value of 104 gives a transfer of 108 bytes, capped at
  // the size of the buffer.
  const u32 total = std::min<u32>(zbytes::be16(buf + 2) + 4u, SAS_LOG_BUFFER);
  if (log_sense(d, l, buf, total) >= 4) return;
  if (verbose_link_monitor >= 2) dump_hex(buf, total, 0);
  // Walk the log parameters and their phy descriptors, never past what the drive sent.
  for (u32 off = 4; off + 8 <= total;) {
    // The length byte leaves out the parameter's own 4-byte header. Adding it makes plen at least
    // 4, so the outer loop advances even on a zero length.
    const u32 plen = 4u + buf[off + 3];
    const u32 pend = std::min(off + plen, total);
    const u32 count = buf[off + 7];
    u32 desc = off + 8;
    for (u32 j = 0; j < count && desc + 4 <= pend; ++j) {
      // A length byte of 96 gives a descriptor of 100 bytes: the 52-byte fixed part and four
      // events of 12 bytes. A descriptor that would cross the end of its parameter stops the walk
      // of that parameter.
      const u32 dlen = 4u + buf[desc + 3];
      if (desc + dlen > pend) break;
      sas_descriptor(d, j, buf + desc, dlen);
      desc += dlen;
    }
    off += plen;
  }
}

// A SATA drive is judged by one number, its interface CRC errors, on path 0 and phy 0. The count
// is kept in the InvalidDwordCount slot, which for SAS drives holds invalid DWORDs.
void check_sata_drive(u32 d, logical_request* l, u8* buf) {
  static const char* const fn = "check_SATA_drive_phy_DWORD_errors";
  std::memset(buf, 0, SATA_LOG_BUFFER);
  internal_command_block b{};
  physical_request* p = l->physical;
  std::memset(p->cdb, 0, sizeof p->cdb);
  // READ LOG EXT of the device statistics log, transport statistics page, one block.
  ata_pt16_read_log(p->cdb, hw::ATA_LOG_DEVICE_STATISTICS, ATA_STATS_TRANSPORT_PAGE);
  if (internal_ata_passthru_pio_in(&b, l, p, buf, d, 16) >= 4) return;
  // Each statistic takes eight bytes with its flags in the last one, so the count at byte 24 has
  // its flags at byte 31.
  const u32 crc = le32(buf + 24);
  const u8 crc_flags = buf[31];
  if (verbose_link_monitor) {
    UART_Print(0, "revision                 = %d\n", zbytes::le16(buf));
    UART_Print(0, "page                     = %d\n", buf[2]);
    UART_Print(0, "num_hardware_resets      = 0x%08x\n", le32(buf + 8));
    UART_Print(0, "hardware_resets_flag     = 0x%02x\n", buf[15]);
    UART_Print(0, "num_asr_events           = 0x%08x\n", le32(buf + 16));
    UART_Print(0, "asr_events_flag          = 0x%02x\n", buf[23]);
    UART_Print(0, "num_interface_crc_errors = 0x%08x\n", crc);
    UART_Print(0, "crc_errors_flag          = 0x%02x\n", crc_flags);
  }
  if (!(crc_flags & 0xC0)) return;  // the statistic is not supported or not valid
  pal_device_info* e = pal_entry(d);
  if (!e) return;
  pal_dev_path_info& P = e->Path[0];
  const u32 now = OS_time_get();
  // On the first reading, or once the interval has passed, the count becomes the baseline and the
  // limit returns to its start value without an event.
  if (P.LastErrorCheckTime[0] == 0 || now - P.LastErrorCheckTime[0] > PHY_REBASELINE_TICKS) {
    P.LastErrorCheckTime[0] = now;
    P.ErrorLimit[0] = PHY_SATA_CRC_LIMIT_INITIAL;
    P.InvalidDwordCount[0] = crc;
    return;
  }
  const u32 delta = crc - P.InvalidDwordCount[0];
  if (delta > P.ErrorLimit[0]) {
    UART_Print(0, "%s: drive = %d num_interface_crc_errors = %d delta = %d \n", fn, d, crc, delta);
    map_set(P.ErrorPrintedMap, 0);
    raise_phy_event(d, 0, 0);
    // Later growth is measured from the reported count, so the same errors are not reported again.
    P.InvalidDwordCount[0] = crc;
    P.ErrorLimit[0] = phy_next_error_limit(P.ErrorLimit[0], PHY_SATA_CRC_LIMIT_INITIAL);
  }
}

void check_drives(logical_request* l, u8* caller_buffer) {
  if (lnv_initiator_pass_through() && ctrlr_all_connectors_hba()) return;
  for (u32 d = 0; d < PALMGR.MaxDrivesOnCtlr && d < DRIVE_PARAMS_COUNT; ++d) {
    const pal_device_info* e = pal_entry(d);
    const drive_parms* dr = drive_record(d);
    if (!pal_present(e) || !dr || !dr->drive_present) continue;
    const bool sas = e->DeviceType == PAL_DEV_SAS;
    if (!sas && e->DeviceType != PAL_DEV_SATA) continue;
    // The drive must support the page its check reads: the protocol-specific log page for SAS,
    // device statistics for SATA.
    const bool supported = sas ? (dr->supported_log_page_flags & LOG_PAGE_18) != 0
                               : (dr->support_flags & DRIVE_SUPPORT_DEVICE_STATS) != 0;
    if (!supported) {
      if (verbose_link_monitor) {
        UART_Print(0, "%s: drive %d does not support %s Page.\n",
                   sas ? "check_SAS_drive_phy_DWORD_errors" : "check_SATA_drive_phy_DWORD_errors",
                   d, sas ? "Protocol-Specific Log" : "Transport Statistics");
      }
      continue;
    }
    // Allocated per drive at the size its type needs and freed at the end of the iteration. If the
    // allocation fails, this drive is passed over and the loop goes on.
    shram_block own(caller_buffer ? 0 : (sas ? SAS_LOG_BUFFER : SATA_LOG_BUFFER));
    u8* buf = caller_buffer ? caller_buffer : own.get();
    if (buf) sas ? check_sas_drive(d, l, buf) : check_sata_drive(d, l, buf);
    finished_with_physical(l);
  }
}

}  // namespace

void phy_errors_mark_in_box(u32 e) {
  const pal_device_info* x = pal_entry(e);
  const drive_parms* dr = drive_record(e);
  if (!x || !dr) return;
  const u8 b = dr->box_index;
  // Onboard and switch expanders are not marked here, even when they have a box index.
  if (b >= PAL_BOX_COUNT || (x->Flags & (DEVFLAG_ONBOARD_EXP | DEVFLAG_SWITCH_EXP))) return;
  SAS_ENCLOSURE_DATA& box = sas_enclosure[b];
  box.flags |= SAS_ENCL_PHY_ERRORS;
  // Module and slot stay -1 until the expander is found in one of the two modules' eight slots.
  int m = -1, s = -1;
  for (int mi = 0; mi < 2; ++mi) {
    for (int si = 0; si < 8; ++si) {
      if (box.io_module[mi].module_exp_dev_index[si] == e) m = mi, s = si;
    }
  }
  if (m < 0) {
    sob_error("Exp D%03u has valid box_index (%u) but is not present in that box\n", e, b);
    // The error is still recorded, under module 0 and slot 0, when the box does not list the
    // expander.
    m = 0;
    s = 0;
  }
  box.io_module_err_map |= 1u << m;
  box.io_module[m].exp_err_info[s].index = e;
  box.io_module[m].exp_err_info[s].flags |= SAS_EXP_ERR_REPORTED;
}

void check_all_phy_DWORD_errors(logical_request* logical, u8* buffer) {
  // A sweep skipped during a device scan leaves the time stamp alone, so it does not pass for a
  // completed check.
  if (is_device_scan_in_progress()) return;
  last_phy_error_check_time = OS_time_get();
  check_controller_phys(buffer);
  // Without a logical request no commands can be sent to expanders or drives, and the sweep ends
  // after the controller phys.
  logical_request* l = logical ? logical : get_thread_logical();
  if (l) check_expander_phys(l, buffer);
  // Both stages above read this flag to rebaseline quietly. Cleared earlier, it would let them
  // compare restarted counters with old baselines; left set, it would keep them rebaselining on
  // later sweeps without reporting.
  for (u32 r = 0; r < PALMGR.PALRootCount && r < PAL_MAX_ROOTS; ++r)
    PALRoot[r].Flags &= ~ROOTFLAG_RESTARTED;
  if (l) check_drives(l, buffer);
}

// Looks for an enclosure processor attached to the expander, learns from its configuration page
// where the SAS connector elements begin, then reads the status page and hands the phy's element
// over.
void check_expander_phy_status(u32 e, u8 phy) {
  const pal_device_info* x = pal_entry(e);
  const pal_exp_info* xi = pal_exp(e);
  if (!pal_present(x) || !xi || x->NumPhys == 0 || phy >= PAL_MAX_EXP_PHYS ||
      xi->routing[phy] == EXP_ROUTE_VACANT)
    return;
  u32 sep = PAL_INVALID_INDEX;
  const u32 phys = std::min<u32>(x->NumPhys, PAL_MAX_EXP_PHYS);
  for (u32 i = 0; i < phys && sep == PAL_INVALID_INDEX; ++i) {
    const pal_device_info* a =
        x->PhytoIndex[i] <= PAL_LAST_DEVICE_INDEX ? pal_entry(x->PhytoIndex[i]) : nullptr;
    if (pal_present(a) && a->DeviceType == PAL_DEV_SEP) sep = x->PhytoIndex[i];
  }
  if (sep > PAL_MGMT_TOP_INDEX) return;
  // This is the shared hot-plug buffer, so its previous contents are lost and the caller must run
  // where that buffer may be used.
  u8* page = hot_plug_buffer;
  u32 length = 0;
  if (encl_pal.ses_page_length(SES_PAGE_CONFIGURATION, sep, &length) >= 4) return;
  // The reported length leaves out the 4-byte page header, which is why 4 is added here and in the
  // read.
  if (length + 4 >= HOT_PLUG_BUFFER_SIZE) {
    sob_alert("check_expander_phy_status: Invalid config page length: %d, devIndex: %d, phy: %d\n",
              length, e, phy);
    return;
  }
  std::memset(page, 0, HOT_PLUG_BUFFER_SIZE);
  if (encl_pal.ses_received_diags_page(SES_PAGE_CONFIGURATION, sep, page, length + 4) >= 4) return;
  const u32 cfg_end = length + 4;
  const u32 headers = page[10];
  // The type headers follow the enclosure descriptor, whose length byte does not count the first
  // 12 bytes of the page: with 36 in byte 11 they start at byte 48.
  u32 h = 12u + page[11];
  u32 offset = 0;
  bool found = false;
  for (u32 k = 0; k < headers && h + 4 <= cfg_end; ++k, h += 4) {
    if (page[h] == SES_ELEMENT_SAS_CONNECTOR) {
      found = true;
      break;
    }
    // Each element type has one overall element ahead of its individual ones. Types with 12 and 2
    // elements before the connectors give 13 + 3 = 16.
    offset += page[h + 1] + 1u;
  }
  if (!found) return;
  // The status page replaces the configuration page in the same buffer, so the offset had to be
  // worked out before this point.
  if (encl_pal.ses_page_length(SES_PAGE_STATUS, sep, &length) >= 4) return;
  if (length + 4 >= HOT_PLUG_BUFFER_SIZE) {
    sob_alert("check_expander_phy_status: Invalid status page length: %d, devIndex: %d, phy: %d\n",
              length, e, phy);
    return;
  }
  std::memset(page, 0, HOT_PLUG_BUFFER_SIZE);
  if (encl_pal.ses_received_diags_page(SES_PAGE_STATUS, sep, page, length + 4) >= 4) return;
  ses_connector_status(e, phy, page, length + 4, offset);
}

void ses_connector_status(u32 e, u8 phy, const u8* page, u32 page_length, u32 offset) {
  // Skips the 8-byte page header, the elements of earlier types and the connectors' overall
  // element. With offset 16 and phy 2 this is 8 + 4 * 19 = 84.
  const u32 at = 8 + 4 * (offset + 1 + phy);
  if (!page || at + 4 > page_length) return;  // the element lies outside what the SEP sent
  // Goes on only when bits 6 and 1 are set and bits 0, 2 and 3 are clear. Bits 4, 5 and 7 do not
  // matter, so 0x52 passes as well.
  if ((page[at] & 0x4F) != 0x42) return;
  const pal_device_info* x = pal_entry(e);
  const drive_parms* dr = drive_record(e);
  if (!x || !dr) return;
  const u8 path = x->ActivePath & 3;
  const u8 connector = x->Path[path].connector_number;
  // For a switch expander the name comes from the board's connector table; for others it is looked
  // up through the enclosure layer.
  const board_connector* c = (x->Flags & DEVFLAG_SWITCH_EXP)
                                 ? board_get_connector_name(connector, x->External)
                                 : encl_pal.get_switch_connector_name(e, connector);
  // Two blanks stand in when no connector is found. The characters travel in one argument, the
  // first in the higher byte: '1' and 'I' become 0x3149.
  char two[3] = {' ', ' ', 0};
  if (c) board_connector_name_to_qx_format(two, c->name);
  host_drive._log_event(EVT_CLASS_PHY, EVT_SUBCLASS_PHY, EVT_DETAIL_CONNECTOR_STATUS, dr->box_index,
                        e, phy, encl_drive.get_box_number_for_device(e, path),
                        static_cast<u32>(static_cast<u8>(two[0])) << 8 | static_cast<u8>(two[1]));
}

int cli_phy_check_all_phy_errors(int, char**) {
  if (cli_runtime.cli_check_invalid_mode()) return -1;
  // Null arguments make the sweep use this thread's logical request and buffers of its own.
  check_all_phy_DWORD_errors(nullptr, nullptr);
  UART_Print(0, "Phy errors checked for all devices (see errors above)\n");
  return 0;
}

// Marks an expander's box as having phy errors without any error on the link. The phy number is
// checked for range but not used further, because the mark belongs to the whole expander.
int cli_test_phy_error(int argc, char** argv) {
  if (argc != 3) {
    UART_Print(0, "   Usage: phy test_error <expander idx> <phy #>\n");
    return -1;
  }
  const u64 e = cli_runtime.aton(argv[1]);
  const u64 phy = cli_runtime.aton(argv[2]);
  if (phy > PAL_MAX_EXP_PHYS || e > PAL_LAST_DEVICE_INDEX) {
    UART_Print(0, "Invalid expander and/or phy\n");
    return -1;
  }
  const pal_device_info* x = pal_entry(static_cast<u32>(e));
  if (!pal_present(x) || x->DeviceType != PAL_DEV_EXPANDER) {
    sob_error("invalid expander index - check 'show devices' output for valid indices.\n");
    return -1;
  }
  phy_errors_mark_in_box(static_cast<u32>(e));
  return 0;
}
