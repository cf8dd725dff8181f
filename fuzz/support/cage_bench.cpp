#include "cage_bench.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/pal/pal.h"
#include "kernel/log.h"

namespace zfuzz::cage {

devices dev;

namespace {

// Set in the bench's task while it runs the work: the devices answer only it. A transfer from
// another firmware task (a background LED update, a poll) finds them silent, so what an input
// leaves in them follows from that input alone.
thread_local bool in_work = false;

bool carrier_handle(u32 h) { return h >= I2C_BP_CARRIER_FIRST && h < I2C_BP_PIC_FIRST; }
bool pic_handle(u32 h) { return h >= I2C_BP_PIC_FIRST && h < I2C_BP_HANDLES; }

// One carrier byte at `reg`, the tray window resolved through the page register.
u8* carrier_byte(u32 reg) {
  if (reg < DT_TRAY_WINDOW) return &dev.carrier[reg];
  return &dev.tray[(dev.carrier[DT_REG_PAGE] & 1u) * 128 + (reg - DT_TRAY_WINDOW) % 128];
}

// Every cage device's transfer, answered from the devices the input set. The layer has checked
// the offset and length against the device's size; the model checks again, since a transfer
// past a model's bytes would be the layer's fault showing as the bench's.
u32 device_io(u32 handle, u32 offset, u32 length, u8* in, const u8* out) {
  if (!in_work) return 0;
  if (++dev.transfers == dev.fail_at) return 0;
  if (carrier_handle(handle)) {
    if (offset > dev.carrier.size() || length > dev.carrier.size() - offset) __builtin_trap();
    for (u32 i = 0; i < length; ++i) {
      const u32 reg = offset + i;
      if (in) {
        in[i] = *carrier_byte(reg);
        continue;
      }
      if (reg >= DT_TRAY_WINDOW) {
        if (dev.carrier[DT_REG_WRITE_PROTECT]) continue;
        ++dev.tray_writes;
      }
      if (dev.echo_wrong && reg >= DT_REG_CHALLENGE && reg < DT_REG_CHALLENGE + DT_AUTH_BYTES)
        continue;
      *carrier_byte(reg) = out[i];
    }
    return length;
  }
  if (pic_handle(handle)) {
    if (offset > dev.pic.size() || length > dev.pic.size() - offset) __builtin_trap();
    if (in)
      std::memcpy(in, dev.pic.data() + offset, length);
    else
      std::memcpy(dev.pic.data() + offset, out, length);
    return length;
  }
  if (in) std::memset(in, 0, length);  // the backplane NVRAMs: blank
  return length;
}

}  // namespace

bench* bench::start(const char* target, std::function<void()> work) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  auto* b = new bench(target);
  b->open(std::move(work));
  return b;
}

void bench::open(std::function<void()> work) {
  boot();
  if (PALMGR.MaxDirectAttachDevices < I2C_BP_BAYS_PER_GROUP)
    give_up("the bench drives are not direct-attached");
  std::copy(std::begin(sas_enclosure), std::end(sas_enclosure), boxes_.begin());
  std::copy(std::begin(bp_data_cache), std::end(bp_data_cache), cache_.begin());
  auth_ = authentication_data;
  i2c_backplane_device_io = device_io;
  start_loop([work = std::move(work)] {
    in_work = true;
    work();
    in_work = false;
  });
}

void bench::one() {
  zfuzz::cage::dev.transfers = 0;  // (the fixture has a dev() of its own)
  zfuzz::cage::dev.tray_writes = 0;
  run_once();
  put_back_start();
  std::copy(boxes_.begin(), boxes_.end(), std::begin(sas_enclosure));
  std::copy(cache_.begin(), cache_.end(), std::begin(bp_data_cache));
  authentication_data = auth_;
}

}  // namespace zfuzz::cage
