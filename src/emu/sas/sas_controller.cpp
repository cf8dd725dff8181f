// The SAS controller on the PCI bus: a register window and a command block in DMA memory through
// which its host sends SMP requests to the domain's expanders and SCSI commands to its SEPs and
// disks (hw/sas_ctl.h describes both). Each block is carried out within the doorbell write.
#include "emu/sas/sas_controller.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "hw/pci_ids.h"
#include "hw/sas_ctl.h"
#include "kernel/dma.h"
#include "kernel/log.h"
#include "kernel/pci.h"

namespace emu {

struct sas_controller {
  sas_domain_ptr domain;
  pci_function* fn = nullptr;
  std::mutex m;  // one block at a time
  u64 cmd_addr = 0;
  u32 status = 0;
};

namespace {

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u64 le64(const u8* p) { return le32(p) | static_cast<u64>(le32(p + 4)) << 32; }
void put_le32(u8* p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

struct sg_entry {
  u64 address;
  u32 length;
};

// Moves `data` to or from the host's list; false when an entry cannot be reached.
bool move_data(pci_function* fn, const std::vector<sg_entry>& sg, std::vector<u8>& data, bool in,
               u32 count) {
  u32 at = 0;
  for (const sg_entry& e : sg) {
    if (at >= count) break;
    const u32 n = std::min(e.length, count - at);
    const int rc = in ? dma_write(fn, e.address, data.data() + at, n)
                      : dma_read(fn, e.address, data.data() + at, n);
    if (rc != 0) return false;
    at += n;
  }
  return true;
}

u8 run_block(sas_controller* c, u8* b) {
  const u8 kind = b[hw::SASC_CB_KIND];
  const u32 sg_count = b[hw::SASC_CB_SG_COUNT];
  const u8 dir = b[hw::SASC_CB_DIRECTION];
  const u32 length = le32(b + hw::SASC_CB_DATA_LENGTH);
  const u64 address = le64(b + hw::SASC_CB_ADDRESS);
  const u32 frame_length = le32(b + hw::SASC_CB_FRAME_LENGTH);
  if (sg_count > hw::SASC_MAX_SG || length > hw::SASC_MAX_TRANSFER ||
      frame_length > hw::SASC_FRAME_MAX || dir > hw::SASC_DIR_OUT)
    return hw::SASC_RESULT_BAD_BLOCK;
  std::vector<sg_entry> sg;
  u64 listed = 0;
  for (u32 i = 0; i < sg_count; ++i) {
    const u8* e = b + hw::SASC_CB_SG + i * hw::SASC_SG_ENTRY;
    sg.push_back({le64(e + hw::SASC_SG_ADDRESS), le32(e + hw::SASC_SG_LENGTH)});
    listed += sg.back().length;
  }
  if (listed < length) return hw::SASC_RESULT_BAD_BLOCK;
  std::vector<u8> data(length, 0);
  if (kind == hw::SASC_KIND_SMP) {
    if (dir != hw::SASC_DIR_IN) return hw::SASC_RESULT_BAD_BLOCK;
    const u32 n = sas_domain_smp(c->domain.get(), address, b + hw::SASC_CB_FRAME, frame_length,
                                 data.data(), length);
    if (n == 0) return hw::SASC_RESULT_NO_DEVICE;
    if (!move_data(c->fn, sg, data, true, n)) return hw::SASC_RESULT_DMA_ERROR;
    put_le32(b + hw::SASC_CB_TRANSFERRED, n);
    b[hw::SASC_CB_SCSI_STATUS] = 0;
    return hw::SASC_RESULT_DONE;
  }
  if (kind != hw::SASC_KIND_SSP) return hw::SASC_RESULT_BAD_BLOCK;
  if (dir == hw::SASC_DIR_OUT && !move_data(c->fn, sg, data, false, length))
    return hw::SASC_RESULT_DMA_ERROR;
  u8 cdb[16] = {};
  std::memcpy(cdb, b + hw::SASC_CB_FRAME, sizeof cdb);
  const sas_scsi_result r =
      sas_domain_scsi(c->domain.get(), address, cdb, length ? data.data() : nullptr, length);
  if (r.status == 0xFF) return hw::SASC_RESULT_NO_DEVICE;
  const u32 moved = std::min(r.transferred, length);
  if (dir == hw::SASC_DIR_IN && moved && !move_data(c->fn, sg, data, true, moved))
    return hw::SASC_RESULT_DMA_ERROR;
  b[hw::SASC_CB_SCSI_STATUS] = r.status;
  put_le32(b + hw::SASC_CB_TRANSFERRED, moved);
  std::memcpy(b + hw::SASC_CB_SENSE, r.sense, std::min<size_t>(sizeof r.sense, hw::SASC_SENSE_MAX));
  return hw::SASC_RESULT_DONE;
}

void doorbell(sas_controller* c) {
  u8 b[hw::SASC_CB_SIZE] = {};
  if (dma_read(c->fn, c->cmd_addr, b, sizeof b) != 0) {
    c->status = hw::SASC_RESULT_DMA_ERROR;
    return;
  }
  b[hw::SASC_CB_SCSI_STATUS] = 0;
  put_le32(b + hw::SASC_CB_TRANSFERRED, 0);
  std::memset(b + hw::SASC_CB_SENSE, 0, hw::SASC_SENSE_MAX);
  const u8 result = run_block(c, b);
  b[hw::SASC_CB_RESULT] = result;
  c->status = result;
  // Only the outcome goes back: the host's frame and list stay as it wrote them.
  (void)dma_write(c->fn, c->cmd_addr + hw::SASC_CB_RESULT, b + hw::SASC_CB_RESULT,
                  hw::SASC_CB_SG - hw::SASC_CB_RESULT);
}

// The first expander hangs on the controller's port.
u64 attached(sas_controller* c) {
  for (const sas_dev_entry& e : sas_domain_devices(c->domain.get()))
    if (e.kind == sas_dev_kind::expander && e.parent_address == 0) return e.sas_address;
  return 0;
}

u64 bar_read(void* opaque, u64 off, unsigned) {
  auto* c = static_cast<sas_controller*>(opaque);
  std::lock_guard<std::mutex> g(c->m);
  switch (off) {
    case hw::SASC_REG_ID:
      return hw::SASC_ID_VALUE;
    case hw::SASC_REG_PHYS:
      return 4;
    case hw::SASC_REG_CMD_ADDR_LO:
      return static_cast<u32>(c->cmd_addr);
    case hw::SASC_REG_CMD_ADDR_HI:
      return static_cast<u32>(c->cmd_addr >> 32);
    case hw::SASC_REG_STATUS:
      return c->status;
    case hw::SASC_REG_GENERATION:
      return sas_domain_generation(c->domain.get());
    case hw::SASC_REG_MAX_SG:
      return hw::SASC_MAX_SG;
    case hw::SASC_REG_ATTACHED_LO:
      return static_cast<u32>(attached(c));
    case hw::SASC_REG_ATTACHED_HI:
      return static_cast<u32>(attached(c) >> 32);
    default:
      return 0;
  }
}

void bar_write(void* opaque, u64 off, u64 v, unsigned) {
  auto* c = static_cast<sas_controller*>(opaque);
  std::lock_guard<std::mutex> g(c->m);
  switch (off) {
    case hw::SASC_REG_CMD_ADDR_LO:
      c->cmd_addr = (c->cmd_addr & ~0xFFFFFFFFull) | static_cast<u32>(v);
      break;
    case hw::SASC_REG_CMD_ADDR_HI:
      c->cmd_addr = (c->cmd_addr & 0xFFFFFFFFull) | (static_cast<u64>(static_cast<u32>(v)) << 32);
      break;
    case hw::SASC_REG_DOORBELL:
      if (static_cast<u32>(v) == hw::SASC_DOORBELL_GO) doorbell(c);
      break;
    default:
      break;
  }
}

constexpr mmio_ops kBarOps = {bar_read, bar_write};

}  // namespace

sas_controller* sas_controller_add(sas_domain_ptr domain, std::string* error) {
  auto* c = new sas_controller;
  c->domain = std::move(domain);
  pci_function_desc d{};
  d.vendor = hw::PCI_ROW_SAS_CONTROLLER.vendor;
  d.device = hw::PCI_ROW_SAS_CONTROLLER.device;
  d.subvendor = hw::PCI_ROW_SAS_CONTROLLER.subvendor;
  d.subdevice = hw::PCI_ROW_SAS_CONTROLLER.subdevice;
  d.class_code = hw::PCI_CLASS_SAS_CONTROLLER;
  d.bus = 0;
  d.devfn = static_cast<u8>(PCI_DEVFN(30, 0));
  d.bars[hw::SASC_BAR] = {hw::SASC_BAR_SIZE, false, false, false, &kBarOps, c};
  d.intx = false;
  d.self = &c->fn;
  if (!pci_bus_add_function(&d)) {
    *error = "the PCI bus refused the SAS controller";
    delete c;
    return nullptr;
  }
  pci_dev_get(pci_function_dev(c->fn));
  return c;
}

void sas_controller_remove(sas_controller* c) {
  if (!c) return;
  pci_bus_remove_function(c->fn);
  pci_dev_put(pci_function_dev(c->fn));
  delete c;
}

}  // namespace emu
