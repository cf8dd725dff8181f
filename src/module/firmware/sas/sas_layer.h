// The SAS physical layer: a child root of the virtual PAL over the SAS controller, whose domain of
// expanders, enclosure processors (SEPs) and SAS disks it discovers through SMP and reports to the
// PAL manager with their paths, phy maps and expander phy records; SCSI requests go to the end
// devices as frames through the controller's command block; changes the domain broadcasts are
// found by a periodic look at the controller and turned into hot-plug events.
//
// Locking: the layer's lock (ZORVA_LOCK_SAS_LAYER) guards the command block, the device list and
// the layer's flags. It is never held across a call into the PAL (device reports, events, request
// completion).
#pragma once

#include <atomic>

#include "firmware/pal/pal_types.h"
#include "interface/os_services.h"
#include "kernel/types.h"

struct zorva_ctlr_info;

inline constexpr u32 SAS_MAX_DEVICES = 40;
inline constexpr u32 SAS_MAX_HOPS = 8;
// The period of the look at the controller's broadcast count, in milliseconds.
inline constexpr u32 SAS_BROADCAST_POLL_MS = 500;

// One device of the domain as the layer found it.
struct sas_device {
  u64 address = 0;
  u64 parent = 0;  // the expander it hangs on; 0: the controller
  u8 kind = 0;     // PAL_DEV_EXPANDER, PAL_DEV_SEP or PAL_DEV_SAS
  u8 parent_phy = 0;  // first phy of the parent's port
  u8 port_width = 1;
  u8 hops = 1;
  u8 num_phys = 1;
  u8 bay = 0;  // 0: none
  u8 connector_type = 0, connector_index = 0;
  u8 rate = 0;  // negotiated link rate on the parent's phy
  u16 change_count = 0;  // expanders: REPORT GENERAL's count at discovery
  u64 enclosure_id = 0;
  // Expanders: what DISCOVER answered for each phy.
  u8 routing[PAL_MAX_EXP_PHYS] = {};
  u8 phy_rate[PAL_MAX_EXP_PHYS] = {};
  u8 phy_connector[PAL_MAX_EXP_PHYS] = {};
  u8 phy_connector_index[PAL_MAX_EXP_PHYS] = {};
  u8 phy_bay[PAL_MAX_EXP_PHYS] = {};
  u64 local = 0;  // the handle the layer gave it
  u64 upper = 0;  // the handle the PAL manager knows it by
};

struct sas_layer {
  pal_root* root = nullptr;
  zorva_ctlr_info* ctx = nullptr;
  volatile u32* regs = nullptr;
  os_spinlock lock{};
  void* area = nullptr;  // the DMA area: command block, then the layer's own data buffer
  u8* block = nullptr;
  u64 block_bus = 0;
  u8* buffer = nullptr;
  u64 buffer_bus = 0;
  sas_device devices[SAS_MAX_DEVICES];
  u32 count = 0;
  u64 next_handle = 1;
  u32 generation = 0;
  bool scan_done = false;
  std::atomic<bool> discovering{false};
  std::atomic<bool> stopping{false};
  void* timer = nullptr;
};

// Bring-up of the child root the driver made for the SAS controller (VmDriver_InitDevice).
u32 PALInit_SAS_VPAL(pal_root* child, void* adapter_context);
// Whether a child root of the virtual PAL is this layer's.
bool sas_layer_root(const pal_root* root);
sas_layer* sas_layer_of(const pal_root* root);

// ---- the controller's command block (sas_frames.cpp) -----------------------------------------
// The size of the layer's own data buffer (SMP answers, discovery's INQUIRY).
inline constexpr u32 SAS_BUFFER_BYTES = 1024;
struct sas_frame_result {
  u8 result = 0;  // hw::SASC_RESULT_*
  u8 scsi_status = 0;
  u32 transferred = 0;
  u8 sense[18] = {};
};
// One SMP request to an expander; the answer lands in the layer's buffer. Caller holds the lock.
sas_frame_result sas_smp(sas_layer* L, u64 address, const u8* request, u32 length, u32 answer_cap);
// One SCSI command into the layer's buffer (data-in, at most SAS_BUFFER_BYTES). Caller holds the
// lock.
sas_frame_result sas_scsi_in(sas_layer* L, u64 address, const u8* cdb, u32 cdb_length, u32 length);
struct sas_sg {
  u64 bus;
  u32 length;
};
// One SMP request whose answer goes to a list. Caller holds the lock.
sas_frame_result sas_smp_to(sas_layer* L, u64 address, const u8* request, u32 length,
                            const sas_sg* sg, u32 sg_count);
// One SCSI command over a host list. Caller holds the lock.
sas_frame_result sas_scsi(sas_layer* L, u64 address, const u8* cdb, u32 cdb_length, u8 direction,
                          const sas_sg* sg, u32 sg_count);
u32 sas_read_reg(sas_layer* L, u32 reg);
void sas_lock(sas_layer* L);
void sas_unlock(sas_layer* L);

// ---- discovery and hot plug (sas_discover.cpp) -----------------------------------------------
// Walks the domain from the controller's port into `out` (at most SAS_MAX_DEVICES); answers the
// count. Takes the layer's lock per frame.
u32 sas_walk_domain(sas_layer* L, sas_device* out, u32 cap);
// The start-up scan: the walk, every device reported to the manager (expanders first), then the
// table re-ordered.
u32 sas_scan(sas_layer* L);
// A look at the broadcast count: when it moved, the domain is walked again and what left or came
// raises the hot-plug events.
void sas_poll_broadcast(sas_layer* L);
// Finds a device by the layer's handle; caller holds the lock.
sas_device* sas_find_local(sas_layer* L, u64 handle);
