/*
 * Reads SAS expander parameters with SMP requests and stores them in the PAL device, expander and
 * drive records. PAL_CO_GetExpanderParams chooses one expander or the management range, obtains a
 * request and buffer through smp_work, and has read_expander send its frames one at a time through
 * smp_send. A reply lives in the shared buffer and the next send clears it, so needed values must
 * be copied out first. The order of steps matters: the first reply sets the phy count and frame
 * format, the second the switch flag and bay adjustment that the phy scan uses.
 */
#include "firmware/drive/expander_smp.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/board_config.h"
#include "firmware/drive/core/identify.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 PAL_EVENT_TASK_ID = 0;
constexpr u32 WORK_SECTORS = 3;

// Reply layouts (byte offsets of the SAS SMP responses).
constexpr u32 RG_NUM_PHYS = 9;
constexpr u32 RG_FLAGS = 10;  // bit 7: table to table supported
constexpr u32 RG_ENCLOSURE_ID = 12;
constexpr u32 RG_ZONING = 36;        // bit 0: zoning enabled
constexpr u32 RMI_SAS11_FORMAT = 8;  // bit 0
constexpr u32 RMI_VENDOR = 12;
constexpr u32 RMI_PRODUCT = 20;
constexpr u32 RMI_REVISION = 36;
constexpr u32 RMI_COMPONENT_VENDOR = 40;
constexpr u32 RMI_COMPONENT_ID = 48;
constexpr u32 RMI_COMPONENT_REVISION = 50;
constexpr u32 PEL_INVALID_DWORD = 12;
constexpr u32 PEL_DISPARITY = 16;

// The two bounds together test that the top four bits of the identifier are 5.
constexpr u64 NAA5_FIRST = 0x5000000000000000ull;
constexpr u64 NAA5_LAST = 0x5FFFFFFFFFFFFFFFull;

// The enclosure products the expander rules know; the mechanism holds for any list.
constexpr const char* ENCLOSURE_ID_EXCLUDED[] = {"QX-JBOD-12G", "QX-DUAL-DOMAIN", "QX-BACKPLANE-E"};
constexpr const char* PRODUCT_CLASS_2[] = {"QX-ENCL-D3700", "QX-ENCL-D6000"};
constexpr const char* BAY_ADJUSTED_BACKPLANE = "QX-SRV-BP-8";

bool in_list(const char* product, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::strcmp(product, list[i]) == 0) return true;
  }
  return false;
}

// The request and buffer of one run: the hot-plug ones in the PAL event task, fresh ones elsewhere.
class smp_work {
 public:
  smp_work() {
    // The event task reuses the preallocated pair; if its request does not exist, it allocates
    // like any other task.
    if (PAL_CO_GetCurrentTaskId() == PAL_EVENT_TASK_ID && hot_logical) {
      logical_ = hot_logical;
      buffer_ = hot_plug_buffer;
      hot_ = true;
    } else {
      logical_ = alloc_logical_request();
      buffer_ = static_cast<u8*>(XRRAM_Alloc(WORK_SECTORS, &desc_, 1));
    }
  }
  ~smp_work() {
    // The hot-plug request and buffer outlive this object, so only the physical request is
    // finished with and nothing is freed.
    if (hot_) {
      finished_with_physical(logical_);
      return;
    }
    // Each part is tested alone, because one allocation may have succeeded where the other failed.
    if (desc_) XRRAM_Free(desc_);
    if (logical_) free_logical_request(logical_);
  }
  // A copy would release the same request and buffer a second time.
  smp_work(const smp_work&) = delete;
  smp_work& operator=(const smp_work&) = delete;
  bool ok() const { return logical_ && buffer_; }
  logical_request* logical() const { return logical_; }
  u8* buffer() const { return buffer_; }

 private:
  logical_request* logical_ = nullptr;
  u8* buffer_ = nullptr;
  mem_block_desc* desc_ = nullptr;
  bool hot_ = false;
};

bool pass_through_mode() { return lnv_initiator_pass_through() && ctrlr_all_connectors_hba(); }

void read_expander(u32 i, logical_request* l, u8* buf) {
  pal_device_info* e = pal_entry(i);
  pal_exp_info* x = pal_exp(i);
  drive_parms* dr = drive_record(i);
  if (!e || !x || !dr) return;
  u8 f[SMP_FRAME_MAX] = {SMP_REQUEST_FRAME};
  u8 result = 0;

  // 1. REPORT GENERAL.
  f[1] = SMP_REPORT_GENERAL;
  // The allocated length counts 4-byte units behind a 4-byte header: 17 * 4 + 4 = 72, the reply
  // length passed below. The later pairs agree: 14 with 60, 28 with 116 and 6 with 28.
  f[2] = 0x11;
  bool long_response = false;
  // Starts from the stored value, so a failed request leaves the old identifier to be judged in
  // step 2.
  u64 enclosure_id = x->enclosure_id;
  const u8* r = smp_send(i, l, buf, f, 4, 72, &result);
  if (r && result == SMP_RESULT_ACCEPTED) {
    long_response = (r[RG_LONG_RESPONSE] & 0x80) != 0;
    // Clamped because the phy number indexes arrays of PAL_MAX_EXP_PHYS entries.
    e->NumPhys = std::min<u16>(r[RG_NUM_PHYS], PAL_MAX_EXP_PHYS);
    if ((e->Flags & DEVFLAG_UPSTREAM) && (r[RG_FLAGS] & 0x80)) e->Flags &= ~DEVFLAG_UPSTREAM;
    enclosure_id = zbytes::be64(r + RG_ENCLOSURE_ID);
    if (r[3] != 0 && (r[RG_ZONING] & 0x01)) {
      UART_Print(0, "Expander D%03u reports zoning enabled\n", i);
      // In pass-through mode the flag is not set here, so this expander alone does not trigger the
      // second scan in step 5.
      if (!pass_through_mode()) pal_mgr_flags_set(MGRFLAG_ZONING);
    }
  }

  // 2. REPORT MANUFACTURER INFORMATION.
  std::memset(f, 0, sizeof f);
  f[0] = SMP_REQUEST_FRAME;
  f[1] = SMP_REPORT_MANUFACTURER_INFO;
  f[2] = long_response ? 14 : 0;
  r = smp_send(i, l, buf, f, 4, 60, &result);
  // Reset before the reply is checked, so a failed request does not leave an earlier adjustment in
  // force.
  x->bay_adjust = 0;
  if (r && result == SMP_RESULT_ACCEPTED) {
    std::memcpy(dr->inquiry_data + 8, r + RMI_VENDOR, 8);
    std::memcpy(dr->inquiry_data + 16, r + RMI_PRODUCT, 16);
    std::memcpy(dr->inquiry_data + 32, r + RMI_REVISION, 4);
    dr->inquiry_data[36] = r[RMI_COMPONENT_REVISION];
    if (std::memcmp(r + RMI_COMPONENT_VENDOR, "TQBVENDR", 8) == 0 && r[RMI_COMPONENT_ID] == 0x80 &&
        (r[RMI_COMPONENT_ID + 1] == 4 || r[RMI_COMPONENT_ID + 1] == 5)) {
      x->component_flags |= EXP_COMPONENT_SPINUP_CHECK;
    }
    char product[16] = {};
    // Copies 15 of the 16 bytes so that the last one stays a terminator for the string
    // comparisons.
    std::memcpy(product, r + RMI_PRODUCT, 15);
    if (std::strncmp(product, "SWITCH", 6) == 0) {
      e->Flags |= DEVFLAG_SWITCH_EXP;
      UART_Print(0, "D%03u is a switch expander\n", i);
    }
    // Trailing blanks of the identification do not take part in the comparisons.
    for (int k = 14; k >= 0 && (product[k] == ' ' || product[k] == 0); --k) product[k] = 0;
    constexpr size_t n_excluded = sizeof ENCLOSURE_ID_EXCLUDED / sizeof ENCLOSURE_ID_EXCLUDED[0];
    if ((r[RMI_SAS11_FORMAT] & 0x01) && !in_list(product, ENCLOSURE_ID_EXCLUDED, n_excluded) &&
        enclosure_id >= NAA5_FIRST && enclosure_id <= NAA5_LAST) {
      e->Flags |= DEVFLAG_ENCLOSURE_ID_VALID;
      x->enclosure_id = enclosure_id;
    } else if (e->Flags & (DEVFLAG_ONBOARD_EXP | DEVFLAG_SWITCH_EXP)) {
      // Onboard and switch expanders without an acceptable identifier lose it; others keep the
      // stored one.
      x->enclosure_id = 0;
    }
    x->product_class =
        in_list(product, PRODUCT_CLASS_2, sizeof PRODUCT_CLASS_2 / sizeof PRODUCT_CLASS_2[0]) ? 2
                                                                                              : 0;
    x->bay_adjust = std::strcmp(product, BAY_ADJUSTED_BACKPLANE) == 0 ? 1 : 0;
  }

  // 3, 4. DISCOVER every phy.
  x->default_bay = 0xFF;
  // Read only now, because step 2 may just have set the flag.
  const bool is_switch = (e->Flags & DEVFLAG_SWITCH_EXP) != 0;
  const u32 phys = std::min<u32>(e->NumPhys, PAL_MAX_EXP_PHYS);
  for (u32 p = 0; p < phys; ++p) {
    smp_phy_frame(f, SMP_DISCOVER, long_response, 28, p);
    r = smp_send(i, l, buf, f, 12, 116, &result);
    if (!r) continue;
    if (result == SMP_RESULT_PHY_VACANT) {
      x->routing[p] = EXP_ROUTE_VACANT;
      e->NegLinkRate[p] = 0;
      continue;
    }
    if (result != SMP_RESULT_ACCEPTED) continue;
    pal_exp_phy_desc& d = x->phy_desc[p];
    d.connector_code = r[DSC_CONNECTOR_TYPE];
    d.connector_index = r[DSC_CONNECTOR_INDEX];
    if (is_switch) {
      char two[3] = {static_cast<char>(r[DSC_CONNECTOR_NAME]),
                     static_cast<char>(r[DSC_CONNECTOR_NAME + 1]), 0};
      board_convert_qx_connector_format(x->switch_connector_name[p], two);
      if (x->default_bay == 0xFF) x->default_bay = r[DSC_DEFAULT_BAY];
      d.bay = r[DSC_BAY];
    } else {
      const u8 type = r[DSC_CONNECTOR_TYPE];
      // Types outside 0 and 32 to 46 use the connector index as the bay. The others use the
      // reply's bay field in the long format, or index plus adjustment in the short one: index 3
      // with adjustment 1 gives bay 4.
      if (type != 0 && (type < 32 || type > 46)) {
        d.bay = r[DSC_CONNECTOR_INDEX];
      } else if (long_response) {
        d.bay = r[DSC_BAY];
      } else {
        d.bay = static_cast<u8>(r[DSC_CONNECTOR_INDEX] + x->bay_adjust);
      }
    }
  }

  // 5. With zoning, vacant phys may only be hidden by their zone group: ask again, ignoring it.
  if ((pal_mgr_flags() & MGRFLAG_ZONING) && !is_switch) {
    for (u32 p = 0; p < phys; ++p) {
      if (x->routing[p] != EXP_ROUTE_VACANT) continue;
      smp_phy_frame(f, SMP_DISCOVER, long_response, 28, p);
      f[8] = 1;  // ignore zone group
      r = smp_send(i, l, buf, f, 12, 116, &result);
      // Only the connector code is refreshed; the phy stays marked vacant.
      if (r && result == SMP_RESULT_ACCEPTED) x->phy_desc[p].connector_code = r[DSC_CONNECTOR_TYPE];
    }
  }

  // 6. REPORT PHY ERROR LOG: the first baselines of link error monitoring.
  const u32 now = OS_time_get();
  for (u32 p = 0; p < phys; ++p) {
    // Zeroed before asking, so a phy that does not answer starts from 0; its time stamps are then
    // left alone.
    x->invalid_dword_count[p] = 0;
    x->disparity_error_count[p] = 0;
    smp_phy_frame(f, SMP_REPORT_PHY_ERROR_LOG, long_response, 6, p);
    r = smp_send(i, l, buf, f, 12, 28, &result);
    if (!r || result != SMP_RESULT_ACCEPTED) continue;
    x->invalid_dword_count[p] = zbytes::be32(r + PEL_INVALID_DWORD);
    x->disparity_error_count[p] = zbytes::be32(r + PEL_DISPARITY);
    x->invalid_dword_time[p] = now;
    x->disparity_error_time[p] = now;
  }
}

}  // namespace

void smp_phy_frame(u8 (&f)[SMP_FRAME_MAX], u8 function, bool long_response, u8 allocated, u32 phy) {
  std::memset(f, 0, sizeof f);
  f[0] = SMP_REQUEST_FRAME;
  f[1] = function;
  if (long_response) {
    f[2] = allocated;
    // Two 4-byte units of request behind the header make the 12 bytes that callers send. The short
    // format leaves both length bytes 0.
    f[3] = 2;
  }
  f[9] = static_cast<u8>(phy);
}

const u8* smp_send(u32 device, logical_request* logical, u8* buffer, const u8* frame,
                   u32 request_length, u32 reply_length, u8* result) {
  *result = 0xFF;
  const pal_device_info* e = pal_entry(device);
  if (!e || !logical || !logical->physical || !buffer) return nullptr;
  request_length = std::min(request_length, SMP_FRAME_MAX);
  physical_request* p = logical->physical;
  std::memset(p->cdb, 0, sizeof p->cdb);
  // The buffer must have room for the response offset plus the reply. Clearing it makes bytes that
  // a shorter reply does not fill read as 0.
  std::memset(buffer, 0, SMP_RESPONSE_OFFSET + reply_length);
  internal_command_block b{};
  b.opcode = SMP_FRAME_OPCODE;
  b.device = static_cast<u16>(device);
  b.wait = 1;
  b.buffer = buffer;
  b.length = reply_length;
  b.logical = logical;
  b.physical = p;
  p->request_type = PREQ_TYPE_SMP;
  p->cdb_length = static_cast<u8>(request_length);
  const u8* reply = buffer;
  if (e->Flags & DEVFLAG_EXPANDER) {
    // The request frame travels in the buffer, the reply lands behind it.
    std::memcpy(buffer, frame, request_length);
    b.parameter = ICB_SMP_FRAME_IN_BUFFER;
    reply = buffer + SMP_RESPONSE_OFFSET;
  } else {
    // For other devices the frame travels in the command bytes and the reply starts at the front
    // of the buffer. Byte 0 of the frame is not copied.
    for (u32 k = 1; k < request_length && k < sizeof p->cdb; ++k) p->cdb[k] = frame[k];
  }
  logical->physical_count = 1;
  const u8 status = internal_command(&b);
  // Null means that the command itself failed. A non-null reply may still carry a refusal, so
  // callers check `result` as well.
  if (!ic_ok(status)) return nullptr;
  *result = reply[2];
  return reply;
}

void PAL_CO_GetExpanderParams(u32 index) {
  u32 first = index, last = index;
  // An index beyond the device range asks for all management devices instead of one.
  if (index > PAL_LAST_DEVICE_INDEX) {
    first = PALMGR.MgmtDevEndIndex;
    last = PAL_MGMT_TOP_INDEX;
  }
  // One request and buffer serve the whole range and are released when the function returns.
  smp_work w;
  if (!w.ok()) return;
  for (u32 i = first; i <= last; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!pal_present(e) || e->DeviceType != PAL_DEV_EXPANDER) continue;
    read_expander(i, w.logical(), w.buffer());
  }
}

u8 expander_component_flags(u32 index) {
  const pal_exp_info* x = pal_exp(index);
  // Without an expander record the answer is 0, the same as for an expander with no flags set.
  return x ? x->component_flags : 0;
}
