// The SAS domain: chained expanders, their SMP answers, and the routing of SCSI commands to the
// SEPs and disks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sas_internal.h"

namespace emu {

using namespace sas;

namespace {

// SMP function results.
constexpr u8 SMP_UNKNOWN_FUNCTION = 0x01, SMP_PHY_DOES_NOT_EXIST = 0x10,
             SMP_PHY_VACANT = 0x16;
constexpr u32 SMP_RESPONSE_BYTES = 120;

expander* find_expander(sas_domain* d, u64 address) {
  for (auto& x : d->x)
    if (x->c.sas_address == address) return x.get();
  return nullptr;
}

// What one phy of an expander reaches.
struct phy_view {
  bool vacant = true;
  u8 device_type = 0;  // 0 none, 1 end device, 2 expander
  u8 initiator = 0, target = 0;
  u64 attached = 0;
  u8 attached_phy = 0;
  u8 routing = 0;  // 0 direct, 1 subtractive, 2 table
  u8 connector_type = 0, connector_index = 0, link = 0;
  u8 bay = 0;
};

phy_view view_phy(sas_domain* d, const expander& x, u8 phy) {
  phy_view v;
  const u8 bays = x.c.bays;
  if (phy < UPSTREAM_PHYS) {
    v.vacant = false;
    v.routing = 1;
    v.connector_type = x.c.connector_type;
    v.link = phy;
    if (x.parent_address) {
      v.device_type = 2;
      v.target = 0x02;
      v.attached = x.parent_address;
      const expander* p = find_expander(d, x.parent_address);
      v.attached_phy = static_cast<u8>((p ? downstream_phy(p->c.bays) : 0) + phy);
    } else {
      v.device_type = 1;
      v.initiator = 0x0A;  // SMP and SSP initiator: the controller
    }
    return v;
  }
  if (phy < sep_phy(bays)) {
    const u8 bay = static_cast<u8>(phy - UPSTREAM_PHYS + 1);
    v.vacant = false;
    v.bay = bay;
    v.connector_type = x.c.bay_connector_type;
    v.connector_index = static_cast<u8>(bay - 1);
    const disk* k = x.bays[bay - 1].get();
    if (k && k->present) {
      v.device_type = 1;
      v.target = 0x08;
      v.attached = k->c.sas_address;
    }
    return v;
  }
  if (phy == sep_phy(bays)) {
    if (!x.s) return v;
    v.vacant = false;
    v.device_type = 1;
    v.target = 0x08;
    v.attached = x.s->c.sas_address;
    return v;
  }
  if (phy < downstream_phy(bays) + DOWNSTREAM_PHYS) {
    v.vacant = false;
    v.routing = 2;
    v.connector_type = x.c.connector_type;
    v.connector_index = 1;
    v.link = static_cast<u8>(phy - downstream_phy(bays));
    if (x.child_address) {
      v.device_type = 2;
      v.target = 0x02;
      v.attached = x.child_address;
      v.attached_phy = v.link;
    }
  }
  return v;
}

// With zoning the last bay's phy is outside the controller's zone group.
bool zoned_out(const expander& x, u8 phy, u8 request_byte_8) {
  return x.c.zoning && phy == bay_phy(x.c.bays) && !(request_byte_8 & 0x01);
}

u32 smp_answer(sas_domain* d, const expander& x, const u8* f, u32 flen, u8* out, u32 cap) {
  u8 a[SMP_RESPONSE_BYTES] = {};
  a[0] = 0x41;
  a[1] = flen > 1 ? f[1] : 0;
  a[3] = (SMP_RESPONSE_BYTES - 8) / 4;
  const u8 phy = flen > 9 ? f[9] : 0;
  switch (a[1]) {
    case 0x00:  // REPORT GENERAL
      put_be(&a[4], x.change_count, 2);
      a[8] = 0x80;  // long responses
      a[9] = x.c.num_phys;
      put_be(&a[12], x.c.enclosure_id, 8);
      if (x.c.zoning) a[36] |= 0x01;  // zoning enabled
      a[3] = 0x11;
      break;
    case 0x01:  // REPORT MANUFACTURER INFORMATION
      a[8] = 1;
      put_text(&a[12], "ZEMU", 8);
      put_text(&a[20], "SAS EXPANDER", 16);
      put_text(&a[36], "0100", 4);
      break;
    case 0x10: {  // DISCOVER
      if (phy >= x.c.num_phys) {
        a[2] = SMP_PHY_DOES_NOT_EXIST;
        break;
      }
      const phy_view v = view_phy(d, x, phy);
      if (v.vacant || zoned_out(x, phy, flen > 8 ? f[8] : 0)) {
        a[2] = SMP_PHY_VACANT;
        break;
      }
      a[9] = phy;
      a[12] = static_cast<u8>(v.device_type << 4);
      a[13] = v.device_type ? 0x0A : 0x00;  // 12 Gbit/s
      a[14] = v.initiator;
      a[15] = v.target;
      put_be(&a[16], x.c.sas_address, 8);
      put_be(&a[24], v.attached, 8);
      a[32] = v.attached_phy;
      a[44] = v.routing;
      a[45] = v.connector_type;
      a[46] = v.connector_index;
      a[47] = v.link;
      char name[9] = {};
      std::snprintf(name, sizeof name, "PORT%u", v.connector_index);
      put_text(&a[50], name, 8);
      a[108] = v.bay;
      a[109] = 0;
      break;
    }
    default:
      a[2] = SMP_UNKNOWN_FUNCTION;
      break;
  }
  const u32 n = std::min<u32>(cap, sizeof a);
  std::memcpy(out, a, n);
  return n;
}

bool grow_store(sata::store* s, const std::string& path, u64 bytes, std::string* error) {
  return sata::store_open(s, path, -1, bytes, error);
}

}  // namespace

namespace sas {

void put_be(u8* p, u64 v, u32 n) {
  for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * (n - 1 - i)));
}

u64 get_be(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void put_text(u8* p, const std::string& s, u32 width) {
  std::memset(p, ' ', width);
  std::memcpy(p, s.data(), std::min<size_t>(width, s.size()));
}

void check_condition(sas_scsi_result* r, u8 key, u8 asc, u8 ascq) {
  r->status = 2;
  r->transferred = 0;
  std::memset(r->sense, 0, sizeof r->sense);
  r->sense[0] = 0x70;
  r->sense[2] = key;
  r->sense[7] = 10;
  r->sense[12] = asc;
  r->sense[13] = ascq;
}

}  // namespace sas

sas_domain_config sas_two_box_domain(u8 bays, u64 capacity) {
  sas_domain_config c;
  for (u32 e = 0; e < 2; ++e) {
    sas_expander_config x;
    x.sas_address = 0x5000CCA000000000ull + 0x1000ull * (e + 1);
    x.enclosure_id = x.sas_address | 0xFFull;
    x.bays = bays;
    x.sep_config.sas_address = x.sas_address + 0x3Eu;
    x.sep_config.revision = e == 0 ? "E001" : "E002";
    for (u32 b = 0; b < bays; ++b) {
      sas_disk_config k;
      k.sas_address = x.sas_address + 0x100u + b;
      k.capacity_sectors = capacity;
      char serial[32] = {};
      std::snprintf(serial, sizeof serial, "ZSAS%02u%02u", (e + 1) % 100, (b + 1) % 100);
      k.serial = std::string(serial) + std::string(12, '0');
      x.disks.push_back(k);
    }
    c.expanders.push_back(x);
  }
  return c;
}

sas_domain_ptr sas_domain_create(const sas_domain_config& c, std::string* error) {
  auto d = std::make_shared<sas_domain>();
  u64 parent = 0;
  u8 hops = 1;
  for (const sas_expander_config& xc : c.expanders) {
    if (!xc.sas_address) {
      if (error) *error = "an expander needs a SAS address";
      return nullptr;
    }
    if (xc.bays == 0 || static_cast<u32>(xc.num_phys) < UPSTREAM_PHYS + xc.bays + 1u + DOWNSTREAM_PHYS) {
      if (error) *error = "an expander has too few phys for its bays";
      return nullptr;
    }
    if (xc.disks.size() > xc.bays) {
      if (error) *error = "more disks than bays";
      return nullptr;
    }
    auto x = std::make_unique<expander>();
    x->c = xc;
    x->parent_address = parent;
    x->hops = hops;
    if (xc.sep) {
      auto s = std::make_unique<sep>();
      s->c = xc.sep_config;
      s->bays = xc.bays;
      s->expander_address = xc.sas_address;
      s->bay_control.assign(3u * xc.bays, 0);
      s->temperatures.assign(s->c.temp_sensors, s->c.temperature_c);
      s->psu_failed.assign(s->c.power_supplies, false);
      s->bay_selected.assign(xc.bays, false);
      s->nvram = s->c.nvram.bytes;
      s->nvram.resize(s->c.nvram.capacity, 0);
      if (s->c.carriers) {
        s->carrier_regs.assign(SEP_CARRIER_REGS * xc.bays, 0);
        s->trays.assign(SEP_TRAY_BYTES * xc.bays, 0xFF);  // an erased EEPROM
        s->carrier_auth.assign(xc.bays, SEP_CARRIER_AUTHENTIC);
        for (u32 b = 0; b < xc.bays; ++b) {
          u8* r = &s->carrier_regs[SEP_CARRIER_REGS * b];
          r[1] = SEP_CARRIER_TYPE;
          r[2] = SEP_CARRIER_FIRMWARE;
        }
      }
      x->s = std::move(s);
    }
    x->bays.resize(xc.bays);
    for (size_t b = 0; b < xc.disks.size(); ++b) {
      if (!xc.disks[b].sas_address) continue;
      auto k = std::make_unique<disk>();
      k->c = xc.disks[b];
      if (!k->c.sector_size || k->c.sector_size % 512) {
        if (error) *error = "a disk's sector size is not a multiple of 512";
        return nullptr;
      }
      if (!grow_store(&k->medium, k->c.image_path, k->c.capacity_sectors * k->c.sector_size,
                      error))
        return nullptr;
      x->bays[b] = std::move(k);
    }
    if (!d->x.empty()) d->x.back()->child_address = xc.sas_address;
    parent = xc.sas_address;
    ++hops;
    d->x.push_back(std::move(x));
  }
  return d;
}

std::vector<sas_dev_entry> sas_domain_devices(sas_domain* d) {
  std::lock_guard<std::mutex> g(d->m);
  std::vector<sas_dev_entry> out;
  for (auto& x : d->x) {
    const expander* p = x->parent_address ? find_expander(d, x->parent_address) : nullptr;
    out.push_back({sas_dev_kind::expander, x->c.sas_address, x->parent_address,
                   static_cast<u8>(p ? downstream_phy(p->c.bays) : 0), UPSTREAM_PHYS, x->hops,
                   x->c.num_phys});
    if (x->s)
      out.push_back({sas_dev_kind::sep, x->s->c.sas_address, x->c.sas_address,
                     sep_phy(x->c.bays), 1, static_cast<u8>(x->hops + 1), 1});
    for (u8 b = 1; b <= x->c.bays; ++b) {
      const disk* k = x->bays[b - 1].get();
      if (k && k->present)
        out.push_back({sas_dev_kind::disk, k->c.sas_address, x->c.sas_address, bay_phy(b), 1,
                       static_cast<u8>(x->hops + 1), 1});
    }
  }
  return out;
}

u32 sas_domain_smp(sas_domain* d, u64 address, const u8* request, u32 request_length, u8* out,
                   u32 cap) {
  std::lock_guard<std::mutex> g(d->m);
  const expander* x = find_expander(d, address);
  if (!x || !request || request_length < 2 || request[0] != 0x40 || !out) return 0;
  return smp_answer(d, *x, request, request_length, out, cap);
}

sas_scsi_result sas_domain_scsi(sas_domain* d, u64 address, const u8 cdb[16], u8* data,
                                u32 length) {
  std::lock_guard<std::mutex> g(d->m);
  sas_scsi_result none;
  none.status = 0xFF;
  if (!data) length = 0;
  for (auto& x : d->x) {
    if (x->s && x->s->c.sas_address == address) return sep_command(*x->s, *x, cdb, data, length);
    for (auto& k : x->bays)
      if (k && k->c.sas_address == address)
        return k->present ? disk_command(*k, cdb, data, length) : none;
  }
  return none;
}

namespace {
sep* find_sep(sas_domain* d, u64 address) {
  for (auto& x : d->x)
    if (x->s && x->s->c.sas_address == address) return x->s.get();
  return nullptr;
}
}  // namespace

bool sas_domain_sep_carrier(sas_domain* d, u64 address, u32 bay, std::vector<u8>* tray,
                            std::vector<u8>* registers) {
  std::lock_guard<std::mutex> g(d->m);
  const sep* s = find_sep(d, address);
  if (!s || s->trays.empty() || bay == 0 || bay > s->bays) return false;
  if (tray)
    tray->assign(s->trays.begin() + SEP_TRAY_BYTES * (bay - 1),
                 s->trays.begin() + SEP_TRAY_BYTES * bay);
  if (registers)
    registers->assign(s->carrier_regs.begin() + SEP_CARRIER_REGS * (bay - 1),
                      s->carrier_regs.begin() + SEP_CARRIER_REGS * bay);
  return true;
}

bool sas_domain_set_sep_carrier_auth(sas_domain* d, u64 address, u32 bay, u8 code) {
  std::lock_guard<std::mutex> g(d->m);
  sep* s = find_sep(d, address);
  if (!s || s->carrier_auth.empty() || bay == 0 || bay > s->bays) return false;
  s->carrier_auth[bay - 1] = code;
  ++s->generation;
  return true;
}

bool sas_domain_set_sep_carrier_register(sas_domain* d, u64 address, u32 bay, u32 reg, u8 value) {
  std::lock_guard<std::mutex> g(d->m);
  sep* s = find_sep(d, address);
  if (!s || s->carrier_regs.empty() || bay == 0 || bay > s->bays || reg >= SEP_CARRIER_REGS)
    return false;
  s->carrier_regs[SEP_CARRIER_REGS * (bay - 1) + reg] = value;
  return true;
}

bool sas_domain_sep_auth(sas_domain* d, u64 address, sas_sep_auth_state* out) {
  std::lock_guard<std::mutex> g(d->m);
  const sep* s = find_sep(d, address);
  if (!s || s->carrier_auth.empty() || !out) return false;
  out->sent = s->auth_sent;
  out->checks = s->auth_checks;
  out->resets = s->carrier_resets;
  return true;
}

bool sas_domain_put_sep_carrier_tray(sas_domain* d, u64 address, u32 bay, u32 offset,
                                     const std::vector<u8>& bytes) {
  std::lock_guard<std::mutex> g(d->m);
  sep* s = find_sep(d, address);
  if (!s || s->trays.empty() || bay == 0 || bay > s->bays || offset > SEP_TRAY_BYTES ||
      bytes.size() > SEP_TRAY_BYTES - offset)
    return false;
  std::copy(bytes.begin(), bytes.end(), s->trays.begin() + SEP_TRAY_BYTES * (bay - 1) + offset);
  return true;
}

bool sas_domain_sep_state(sas_domain* d, u64 address, sas_sep_state* out) {
  std::lock_guard<std::mutex> g(d->m);
  const sep* s = find_sep(d, address);
  if (!s || !out) return false;
  out->bay_control = s->bay_control;
  out->display = s->display;
  out->temperatures = s->temperatures;
  out->psu_failed = s->psu_failed;
  out->bay_selected = s->bay_selected;
  out->host_mode = s->host_mode;
  out->control_pages = s->control_pages;
  out->failed_reads = s->failed_reads;
  out->sob_reads[0] = s->sob_reads[0];
  out->sob_reads[1] = s->sob_reads[1];
  return true;
}

void sas_domain_set_temperature(sas_domain* d, u64 address, u32 sensor, u8 celsius) {
  std::lock_guard<std::mutex> g(d->m);
  sep* s = find_sep(d, address);
  if (s && sensor < s->temperatures.size()) s->temperatures[sensor] = celsius, ++s->generation;
}

void sas_domain_set_psu_failed(sas_domain* d, u64 address, u32 psu, bool failed) {
  std::lock_guard<std::mutex> g(d->m);
  sep* s = find_sep(d, address);
  if (s && psu < s->psu_failed.size()) s->psu_failed[psu] = failed, ++s->generation;
}

void sas_domain_fail_sep_reads(sas_domain* d, u64 address, u32 count) {
  std::lock_guard<std::mutex> g(d->m);
  if (sep* s = find_sep(d, address)) s->fail_next_reads = count;
}

void sas_domain_fail_sep_log_records(sas_domain* d, u64 address, u32 count) {
  std::lock_guard<std::mutex> g(d->m);
  if (sep* s = find_sep(d, address)) s->fail_next_log_records = count;
}

void sas_domain_set_sep_sob(sas_domain* d, u64 address, u32 buffer_id, const std::string& text) {
  std::lock_guard<std::mutex> g(d->m);
  sep* s = find_sep(d, address);
  if (s && buffer_id < 2) s->sob_text[buffer_id] = text.substr(0, SEP_SOB_BYTES);
}

void sas_domain_refuse_sep_sob_buffer1(sas_domain* d, u64 address, bool refuse) {
  std::lock_guard<std::mutex> g(d->m);
  if (sep* s = find_sep(d, address)) s->sob_refuse_buffer1 = refuse;
}

void sas_domain_fail_sep_sob_reads(sas_domain* d, u64 address, u32 count) {
  std::lock_guard<std::mutex> g(d->m);
  if (sep* s = find_sep(d, address)) s->fail_next_sob_reads = count;
}

void sas_domain_set_sep_sob_short(sas_domain* d, u64 address, bool short_replies) {
  std::lock_guard<std::mutex> g(d->m);
  if (sep* s = find_sep(d, address)) s->sob_short = short_replies;
}

void sas_domain_set_sep_status(sas_domain* d, u64 address, u8 scsi_status) {
  std::lock_guard<std::mutex> g(d->m);
  if (sep* s = find_sep(d, address)) s->forced_status = scsi_status;
}

bool sas_domain_set_disk_present(sas_domain* d, u64 address, bool present, bool seated) {
  std::lock_guard<std::mutex> g(d->m);
  for (auto& x : d->x)
    for (auto& k : x->bays)
      if (k && k->c.sas_address == address) {
        const bool was_seated = k->seated;
        k->seated = !present && seated;
        if (k->present != present || was_seated != k->seated) {
          k->present = present;
          ++x->change_count;
          if (x->s) ++x->s->generation;
        }
        return true;
      }
  return false;
}

bool sas_domain_read_disk(sas_domain* d, u64 address, u64 lba, u32 sectors, void* out) {
  std::lock_guard<std::mutex> g(d->m);
  for (auto& x : d->x)
    for (auto& k : x->bays)
      if (k && k->c.sas_address == address) {
        if (lba > k->c.capacity_sectors || sectors > k->c.capacity_sectors - lba) return false;
        return sata::store_read(&k->medium, lba * k->c.sector_size, out,
                                static_cast<size_t>(sectors) * k->c.sector_size);
      }
  return false;
}

u16 sas_domain_change_count(sas_domain* d, u64 address) {
  std::lock_guard<std::mutex> g(d->m);
  const expander* x = find_expander(d, address);
  return x ? x->change_count : 0;
}

u32 sas_domain_generation(sas_domain* d) {
  std::lock_guard<std::mutex> g(d->m);
  u32 sum = 0;
  for (const auto& x : d->x) sum += x->change_count;
  return sum;
}

}  // namespace emu
