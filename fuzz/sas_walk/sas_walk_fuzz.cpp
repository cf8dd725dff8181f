// The SAS layer's walk of its domain, over a controller whose every answer comes from the input:
// REPORT GENERAL and DISCOVER replies of each expander (phy counts, attached addresses, device
// types, routing, connectors, bays), the INQUIRY answers of the end devices, the results and
// transferred counts the controller reports. The controller is a register window on the PCI bus
// of the drive bench served here; the layer's command block and data buffer are the target's.
//
// Input: u8 controller phys, u64 attached address (little-endian), then one answer per frame in
// the order the walk sends them: u8 result (hw::SASC_RESULT_*), u8 SCSI status, u8 length claimed,
// then up to that many bytes of the reply (fewer when the input ends). Past the input's end every
// frame finds no device.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "firmware/pal/pal_types.h"
#include "firmware/sas/sas_layer.h"
#include "fuzz_machine.h"
#include "hw/sas_ctl.h"
#include "interface/lock_ranks.h"
#include "interface/os_services.h"
#include "kernel/io.h"
#include "kernel/log.h"
#include "kernel/pci.h"
#include "load_bench.h"

namespace {

// The controller's side: the registers the walk reads and the answer to each block.
struct fake_controller {
  u32 phys = 0;
  u64 attached = 0;
  const u8* input = nullptr;
  size_t size = 0, at = 0;
  u8* block = nullptr;   // the layer's command block
  u8* buffer = nullptr;  // the layer's data buffer
  u32 frames = 0;

  u8 next() { return at < size ? input[at++] : 0; }
  void answer() {
    ++frames;
    u8* b = block;
    if (at >= size) {
      b[hw::SASC_CB_RESULT] = hw::SASC_RESULT_NO_DEVICE;
      return;
    }
    b[hw::SASC_CB_RESULT] = next();
    b[hw::SASC_CB_SCSI_STATUS] = next();
    const u32 claimed = next();
    const u32 room = std::min<u32>(SAS_BUFFER_BYTES, static_cast<u32>(size - at));
    const u32 n = std::min(claimed, room);
    std::memcpy(buffer, input + at, n);
    at += n;
    // The count the controller reports may claim more than it moved.
    for (u32 i = 0; i < 4; ++i) b[hw::SASC_CB_TRANSFERRED + i] = static_cast<u8>(claimed >> (8 * i));
  }
};
fake_controller ctl;

u64 read_register(void*, u64 offset, unsigned) {
  switch (offset) {
    case hw::SASC_REG_ID: return hw::SASC_ID_VALUE;
    case hw::SASC_REG_PHYS: return ctl.phys;
    case hw::SASC_REG_ATTACHED_LO: return static_cast<u32>(ctl.attached);
    case hw::SASC_REG_ATTACHED_HI: return static_cast<u32>(ctl.attached >> 32);
    case hw::SASC_REG_MAX_SG: return hw::SASC_MAX_SG;
    default: return 0;
  }
}
void write_register(void*, u64 offset, u64 value, unsigned) {
  if (offset == hw::SASC_REG_DOORBELL && value == hw::SASC_DOORBELL_GO) ctl.answer();
}
constexpr mmio_ops OPS = {read_register, write_register};

class walk_bench : public zfuzz::load::start_bench {
 public:
  walk_bench() : start_bench("sas_walk") {}

  void open() {
    boot();
    pci_function_desc d{};
    d.vendor = 0x1AF4;  // an id no driver of the bench takes
    d.device = 0x7FF0;
    d.class_code = 0x010700;
    d.bus = 0x7E;
    d.bars[hw::SASC_BAR] = {hw::SASC_BAR_SIZE, false, false, false, &OPS, nullptr};
    pci_function* fn = pci_bus_add_function(&d);
    if (!fn) give_up("the controller's function was not added");
    layer_.regs = static_cast<volatile u32*>(
        ioremap(pci_function_bar_address(fn, hw::SASC_BAR), hw::SASC_BAR_SIZE));
    if (!layer_.regs) give_up("the controller's window was not mapped");
    os_spinlock_set_rank(&layer_.lock, &ZORVA_LOCK_SAS_LAYER);
    OS_InitializeSpinLock(&layer_.lock);
    layer_.block = block_.data();
    layer_.buffer = buffer_.data();
    ctl.block = block_.data();
    ctl.buffer = buffer_.data();
    start_loop([this] { walk(); });
  }

  void one(const u8* data, size_t size) {
    ctl.phys = size > 0 ? data[0] : 0;
    ctl.attached = 0;
    for (size_t i = 0; i < 8 && 1 + i < size; ++i) ctl.attached |= u64{data[1 + i]} << (8 * i);
    ctl.input = data;
    ctl.size = size;
    ctl.at = std::min<size_t>(size, 9);
    ctl.frames = 0;
    run_once();
  }

 private:
  // In PARSE: the walk as a scan or a broadcast makes it, and what the layer's reports rely on.
  void walk() {
    const u32 n = sas_walk_domain(&layer_, found_.data(), SAS_MAX_DEVICES);
    if (n > SAS_MAX_DEVICES) __builtin_trap();
    for (u32 i = 0; i < n; ++i) {
      const sas_device& d = found_[i];
      if (d.kind != PAL_DEV_EXPANDER && d.kind != PAL_DEV_SEP && d.kind != PAL_DEV_SAS)
        __builtin_trap();
      if (d.num_phys > PAL_MAX_EXP_PHYS || d.hops > SAS_MAX_HOPS + 1) __builtin_trap();
      for (u32 j = 0; j < i; ++j)
        if (found_[j].address == d.address) __builtin_trap();  // each device once
    }
  }

  sas_layer layer_;
  alignas(16) std::array<u8, hw::SASC_CB_SIZE> block_{};
  alignas(16) std::array<u8, SAS_BUFFER_BYTES> buffer_{};
  std::array<sas_device, SAS_MAX_DEVICES> found_{};
};

walk_bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  bench = new walk_bench;
  bench->open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  bench->one(data, size);
  return 0;
}
