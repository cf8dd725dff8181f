// The management processor's command window and its agent (emu/machine/mgmt_window.h).
#include "emu/machine/mgmt_window.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "emu/machine/machine.h"
#include "hw/orom_handoff.h"
#include "kernel/hostmem.h"
#include "kernel/log.h"

namespace emu {

namespace {

constexpr u64 BELOW_4G = 1ull << 32;
constexpr u32 PAGE = 4096;
constexpr u32 MGMT_LEN_MAX = 32767;  // what the driver maps of a window

// The CISS command list as the agent writes it (little-endian).
constexpr u32 CL_SG_IN_LIST = 1, CL_SG_TOTAL = 2, CL_TAG = 4, CL_CDB_LEN = 20, CL_TYPE = 21,
              CL_TIMEOUT = 22, CL_CDB = 24, CL_ERR_ADDR = 40, CL_ERR_LEN = 48, CL_SG_ADDR = 52,
              CL_SG_LEN = 60;
constexpr u8 ATTR_SIMPLE = 4;
constexpr u64 AGENT_TAG = 0x4D47'4D54'0000'0000ull;

void put_le(u8* p, u64 v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
u64 get_le(const u8* p, unsigned n) {
  u64 v = 0;
  for (unsigned i = 0; i < n; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
  return v;
}

u8* region_backing(u64 phys, u64 size) {
  for (const hostmem_region_info& h : hostmem_regions())
    if (phys >= h.phys && size <= h.size && phys - h.phys <= h.size - size)
      return static_cast<u8*>(h.backing) + (phys - h.phys);
  return nullptr;
}

}  // namespace

int parse_mgmt_window_key(const std::string& key, const std::string& val, mgmt_window_desc* d,
                          std::string* error) {
  if (key != "mgmt_window") return -1;
  std::istringstream in(val);
  std::string phys, size, control, extra;
  in >> phys >> size >> control >> extra;
  char* e1 = nullptr;
  char* e2 = nullptr;
  char* e3 = nullptr;
  const u64 p = std::strtoull(phys.c_str(), &e1, 0);
  const u64 s = std::strtoull(size.c_str(), &e2, 0);
  const u64 c = std::strtoull(control.c_str(), &e3, 0);
  if (phys.empty() || size.empty() || control.empty() || !extra.empty() || *e1 || *e2 || *e3 ||
      p == 0 || p % PAGE != 0 || s < MGMT_WINDOW_MIN_SIZE || s % PAGE != 0 || s > MGMT_LEN_MAX + 1 ||
      p + s > BELOW_4G || c > 0xFFFFFFFFull) {
    *error = "mgmt_window = PHYS SIZE CONTROL (page-aligned, below 4 GiB, SIZE 4096 to 32768): " +
             val;
    return 0;
  }
  d->phys = p;
  d->size = static_cast<u32>(s);
  d->control = static_cast<u32>(c);
  return 1;
}

bool mgmt_window_attach(machine& m, std::string* error) {
  const machine_desc& d = m.desc();
  if (d.mgmt.size == 0) return true;
  if (!hostmem_add_region(d.mgmt.phys, d.mgmt.size, "management window", hostmem_kind::reserved)) {
    *error = "the management window overlaps another region";
    return false;
  }
  m.add_teardown([phys = d.mgmt.phys] { hostmem_remove_region(phys); });
  // The option ROM's hand-off block, at the start of the transfer buffer.
  for (const host_region_desc& r : d.host_regions) {
    if (r.signature != "$XFB") continue;
    u8* b = region_backing(r.phys, hw::OROM_BLOCK_SIZE);
    if (!b) break;
    put_le(b + hw::OROM_SIGNATURE_OFFSET, hw::OROM_SIGNATURE, 4);
    put_le(b + hw::OROM_MGMT_ADDR, d.mgmt.phys, 8);
    // The driver maps at most 32,767 bytes of a window.
    put_le(b + hw::OROM_MGMT_LEN, d.mgmt.size > MGMT_LEN_MAX ? MGMT_LEN_MAX : d.mgmt.size, 4);
    put_le(b + hw::OROM_MGMT_CONTROL, d.mgmt.control, 4);
    printk(KERN_INFO "machine: management window at 0x%llx, %u bytes, control 0x%x\n",
           static_cast<unsigned long long>(d.mgmt.phys), d.mgmt.size, d.mgmt.control);
    return true;
  }
  *error = "the management window needs a transfer buffer for the option ROM's hand-off";
  return false;
}

mgmt_window_agent::mgmt_window_agent(const machine& m) {
  const mgmt_window_desc& w = m.desc().mgmt;
  if (w.size == 0) return;
  window_ = region_backing(w.phys, w.size);
  if (window_) {
    phys_ = w.phys;
    size_ = w.size;
  }
}

void mgmt_window_agent::post(const std::vector<u8>& cdb, u8 dir, u32 data_length,
                             u32 reply_length, u16 owner, u8 fill) {
  if (!window_ || cdb.empty() || cdb.size() > 16 || data_length > size_ - MGMT_WINDOW_DATA)
    return;
  // Everything past the command but the ownership word starts as `fill`, so that what the
  // controller wrote shows.
  const u32 after_command = MGMT_WINDOW_COMMAND + MGMT_WINDOW_COMMAND_BYTES;
  std::memset(window_ + after_command, fill, MGMT_WINDOW_OWNERSHIP - after_command);
  std::memset(window_ + MGMT_WINDOW_OWNERSHIP + 4, fill, size_ - MGMT_WINDOW_OWNERSHIP - 4);
  std::vector<u8> c(MGMT_WINDOW_COMMAND_BYTES, 0);
  const bool element = data_length != 0;
  c[CL_SG_IN_LIST] = element ? 1 : 0;
  put_le(&c[CL_SG_TOTAL], element ? 1 : 0, 2);
  put_le(&c[CL_TAG], AGENT_TAG, 8);
  c[CL_CDB_LEN] = static_cast<u8>(cdb.size());
  c[CL_TYPE] = static_cast<u8>(ATTR_SIMPLE << 3 | (dir & 3) << 6);
  put_le(&c[CL_TIMEOUT], 0, 2);
  std::memcpy(&c[CL_CDB], cdb.data(), cdb.size());
  put_le(&c[CL_ERR_ADDR], phys_ + MGMT_WINDOW_REPLY, 8);
  put_le(&c[CL_ERR_LEN], reply_length, 4);
  if (element) {
    put_le(&c[CL_SG_ADDR], phys_ + MGMT_WINDOW_DATA, 8);
    put_le(&c[CL_SG_LEN], data_length, 4);
  }
  write_command(c);
  hand_over(owner);
}

void mgmt_window_agent::write_command(const std::vector<u8>& command) {
  if (!window_) return;
  std::memcpy(window_ + MGMT_WINDOW_COMMAND, command.data(),
              std::min<size_t>(command.size(), MGMT_WINDOW_COMMAND_BYTES));
}

void mgmt_window_agent::hand_over(u16 owner, u16 other) {
  if (window_) put_le(window_ + MGMT_WINDOW_OWNERSHIP, static_cast<u32>(other) << 16 | owner, 4);
}

u32 mgmt_window_agent::ownership() const {
  return window_ ? static_cast<u32>(get_le(window_ + MGMT_WINDOW_OWNERSHIP, 4)) : 0;
}

std::vector<u8> mgmt_window_agent::bytes(u32 offset, u32 n) const {
  if (!window_ || offset > size_ || n > size_ - offset) return {};
  return std::vector<u8>(window_ + offset, window_ + offset + n);
}

void mgmt_window_agent::write(u32 offset, const std::vector<u8>& b) {
  if (!window_ || offset > size_ || b.size() > size_ - offset) return;
  std::memcpy(window_ + offset, b.data(), b.size());
}

}  // namespace emu
