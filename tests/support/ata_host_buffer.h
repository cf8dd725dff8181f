// Host memory as a device model sees it through a port: a flat buffer for each command, what the
// device sent and what it may fetch.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "emu/sata/ata_device.h"
#include "hw/ata.h"
#include "kernel/types.h"

namespace ztest {

struct host_buffer {
  std::vector<u8> in;   // what the device sent
  std::vector<u8> out;  // what the device may fetch
  size_t out_pos = 0;
  static emu::ata_xfer_status to_host(void* c, const void* src, size_t len) {
    auto* b = static_cast<host_buffer*>(c);
    b->in.insert(b->in.end(), static_cast<const u8*>(src), static_cast<const u8*>(src) + len);
    return emu::ata_xfer_status::ok;
  }
  static emu::ata_xfer_status from_host(void* c, void* dst, size_t len) {
    auto* b = static_cast<host_buffer*>(c);
    if (b->out_pos + len > b->out.size()) return emu::ata_xfer_status::overflow;
    std::memcpy(dst, b->out.data() + b->out_pos, len);
    b->out_pos += len;
    return emu::ata_xfer_status::ok;
  }
  emu::ata_data_path path() { return {to_host, from_host, this}; }
};

// One command to the device in LBA mode, with `out` for it to fetch; `host` gets what it sent.
inline emu::ata_result ata_exec(const emu::ata_device& dev, host_buffer& host, u8 op, u64 lba,
                                u16 count, u16 features, std::vector<u8> out) {
  emu::ata_command c;
  c.command = op;
  c.lba = lba;
  c.count = count;
  c.features = features;
  c.device = hw::ATA_DEV_LBA;
  host = {};
  host.out = std::move(out);
  emu::ata_result r;
  dev.ops->execute(dev.self, c, 0, host.path(), &r);
  return r;
}

}  // namespace ztest
