// The "sas" device model of the machine description: a SAS domain built at boot.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "emu/machine/machine.h"
#include "emu/sas/sas_controller.h"
#include "emu/sas/sas_domain.h"

namespace emu {

namespace {

std::mutex& domains_lock() {
  static std::mutex m;
  return m;
}
std::map<const machine*, sas_domain_ptr>& domains() {
  static std::map<const machine*, sas_domain_ptr> d;
  return d;
}

bool number(const std::string& s, u64 low, u64 high, u64* out) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

// The items of sep_backplanes: a bay count (0..64), "sum" or "id"; at most 16.
std::vector<std::string> backplane_items(const std::string& v) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= v.size()) {
    const size_t comma = v.find(',', at);
    out.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

bool backplane_list_ok(const std::string& v) {
  const std::vector<std::string> items = backplane_items(v);
  if (items.empty() || items.size() > 16) return false;
  u64 bays = 0;
  for (const std::string& i : items)
    if (i != "sum" && i != "id" && !number(i, 0, 64, &bays)) return false;
  return true;
}

// Box `box`'s SEP NVRAM: one 256-byte backplane slot per item (see sas_domain.h).
void fill_backplanes(sas_sep_nvram& n, const std::string& v, u32 box) {
  constexpr u32 SLOT = 256;
  const std::vector<std::string> items = backplane_items(v);
  n.boundary = 8;
  n.capacity = static_cast<u32>(SLOT * items.size());
  n.bytes.assign(n.capacity, 0);
  for (u32 s = 0; s < items.size(); ++s) {
    u8* p = &n.bytes[SLOT * s];
    u64 bays = 1;
    if (items[s] != "sum" && items[s] != "id") (void)number(items[s], 0, 64, &bays);
    const u32 id = items[s] == "id" ? 0xFFFF : 0x0100 + 0x10 * box + s;
    p[2] = static_cast<u8>(id >> 8);
    p[3] = static_cast<u8>(id);
    p[4] = static_cast<u8>(bays);
    p[128] = static_cast<u8>(0x40 + s);
    p[129] = static_cast<u8>(0x20 + s);
    u8 sum = 0;
    for (u32 i = 0; i < 127; ++i) sum = static_cast<u8>(sum + p[i]);
    p[127] = static_cast<u8>(-sum + (items[s] == "sum" ? 1 : 0));
  }
}

// Every box gets a second I/O module: an expander of its own with the box's enclosure id, chained
// right below the first one, whose enclosure processor is process 2 of 2 (the first one process
// 1 of 2). The disks are single-ported: they hang on the first module only, so the second
// module's bays stay empty. The second expander has one phy more (a vacant one): it is no mirror
// of the first, which on a board without dual-domain support would stop discovery.
void add_second_modules(sas_domain_config& c) {
  std::vector<sas_expander_config> both;
  for (const sas_expander_config& first : c.expanders) {
    sas_expander_config one = first, two = first;
    one.sep_config.process_count = two.sep_config.process_count = 2;
    one.sep_config.process_id = 1;
    two.sep_config.process_id = 2;
    constexpr u64 second = 0x800;
    two.sas_address += second;
    two.sep_config.sas_address += second;
    two.disks.clear();
    ++two.num_phys;
    both.push_back(one);
    both.push_back(two);
  }
  c.expanders = both;
}

}  // namespace

bool sas_domain_config_from_options(const std::map<std::string, std::string>& options,
                                    sas_domain_config* out, std::string* error) {
  u64 boxes = 2, bays = 8, size = 1u << 20, sep_nvram = 0, carriers = 0, zoning = 0, modules = 1,
      temperature = 0, encl_log = 3, sep_sob = 0;
  std::string images, cabling = "good", sep_product, backplanes;
  bool temperature_set = false;
  for (const auto& [k, v] : options) {
    bool ok = false;
    if (k == "images")
      ok = !v.empty() && (images = v, true);
    else if (k == "boxes")
      ok = number(v, 1, 8, &boxes);
    else if (k == "bays")
      ok = number(v, 1, 64, &bays);
    else if (k == "size")
      ok = number(v, 1, 1ull << 40, &size);
    else if (k == "sep_nvram")
      ok = number(v, 0, 1u << 20, &sep_nvram);
    else if (k == "cabling")
      ok = (v == "good" || v == "wrong_port" || v == "bay_external" || v == "unlabelled") &&
           (cabling = v, true);
    else if (k == "carriers")
      ok = number(v, 0, 1, &carriers);
    else if (k == "zoning")  // every expander reports zoning enabled
      ok = number(v, 0, 1, &zoning);
    else if (k == "sep_backplanes")
      ok = backplane_list_ok(v) && (backplanes = v, true);
    else if (k == "sep_temperature")  // every temperature sensor's reading at boot, in C
      ok = number(v, 0, 200, &temperature) && (temperature_set = true);
    else if (k == "modules")  // I/O modules per box
      ok = number(v, 1, 2, &modules);
    else if (k == "encl_log")  // the type byte of the SEPs' enclosure log record
      ok = number(v, 0, 255, &encl_log);
    else if (k == "sep_sob")  // the SEPs keep serial output in READ BUFFER buffers 0 and 1
      ok = number(v, 0, 1, &sep_sob);
    else if (k == "sep_product")  // the SEPs' INQUIRY product identification (16 characters)
      ok = !v.empty() && v.size() <= 16 && (sep_product = v, true);
    if (!ok) {
      *error = "sas: bad option " + k + "=" + v +
               " (boxes=1..8 bays=1..64 size=SECTORS images=DIR sep_nvram=0..1048576"
               " cabling=good|wrong_port|bay_external|unlabelled carriers=0..1"
               " sep_product=TEXT zoning=0..1 modules=1..2 sep_backplanes=N|sum|id,..."
               " sep_temperature=0..200 encl_log=0..255 sep_sob=0..1)";
      return false;
    }
  }
  sas_domain_config c = sas_two_box_domain(static_cast<u8>(bays), size);
  c.expanders.resize(1);
  for (u64 e = 1; e < boxes; ++e) {
    sas_expander_config x = c.expanders[0];
    const u64 shift = 0x1000ull * e;
    x.sas_address += shift;
    x.enclosure_id += shift;
    x.sep_config.sas_address += shift;
    for (size_t b = 0; b < x.disks.size(); ++b) {
      sas_disk_config& k = x.disks[b];
      k.sas_address += shift;
      // Serial numbers name the box and the bay, as in the first box.
      char serial[32] = {};
      std::snprintf(serial, sizeof serial, "ZSAS%02u%02u", static_cast<unsigned>((e + 1) % 100),
                    static_cast<unsigned>((b + 1) % 100));
      k.serial = std::string(serial) + std::string(12, '0');
    }
    c.expanders.push_back(x);
  }
  // With a folder every disk keeps its medium in a sparse image there, box-bay by name.
  if (!images.empty())
    for (size_t e = 0; e < c.expanders.size(); ++e)
      for (size_t k = 0; k < c.expanders[e].disks.size(); ++k)
        c.expanders[e].disks[k].image_path =
            images + "/sas-" + std::to_string(e + 1) + "-" + std::to_string(k + 1) + ".img";
  // Each expander needs its bays, the SEP and both wide ports; each SEP keeps `sep_nvram` bytes
  // of backplane NVRAM behind its buffer commands.
  for (sas_expander_config& x : c.expanders) {
    x.num_phys = static_cast<u8>(bays + 9 > 24 ? bays + 9 : 24);
    x.sep_config.nvram.capacity = static_cast<u32>(sep_nvram);
    x.sep_config.carriers = carriers != 0;
    x.sep_config.log_record_type = static_cast<u8>(encl_log);
    x.sep_config.sob = sep_sob != 0;
    if (carriers) x.sep_config.inquiry_54 |= SEP_INQUIRY_CARRIERS;
    if (!sep_product.empty()) x.sep_config.product = sep_product;
    x.zoning = zoning != 0;
    if (temperature_set) x.sep_config.temperature_c = static_cast<u8>(temperature);
  }
  // Miscabling of the box on the controller's port: its upstream port on a drive backplane
  // connector, its bays on an external connector, or no connector types reported at all.
  sas_expander_config& first = c.expanders[0];
  if (cabling == "wrong_port") first.connector_type = SAS_CONNECTOR_END_DEVICE;
  if (cabling == "bay_external") first.bay_connector_type = SAS_CONNECTOR_EXTERNAL_WIDE;
  if (cabling == "unlabelled")
    first.connector_type = first.bay_connector_type = SAS_CONNECTOR_UNSPECIFIED;
  if (!backplanes.empty())
    for (size_t e = 0; e < c.expanders.size(); ++e)
      fill_backplanes(c.expanders[e].sep_config.nvram, backplanes, static_cast<u32>(e + 1));
  if (modules == 2) add_second_modules(c);
  *out = c;
  return true;
}

bool build_sas_device(machine& m, const device_desc& d, std::string* error) {
  sas_domain_config c;
  if (!sas_domain_config_from_options(d.options, &c, error)) return false;
  sas_domain_ptr domain = sas_domain_create(c, error);
  if (!domain) return false;
  // The controller that serves the domain to the host sits on the PCI bus beside the AHCI ones.
  sas_controller* controller = nullptr;
  if (m.booted()) {
    controller = sas_controller_add(domain, error);
    if (!controller) return false;
  }
  {
    std::lock_guard<std::mutex> g(domains_lock());
    domains()[&m] = std::move(domain);
  }
  // The domain lives from boot to shutdown, like the machine's other devices.
  const machine* key = &m;
  m.add_teardown([key, controller] {
    sas_controller_remove(controller);
    std::lock_guard<std::mutex> g(domains_lock());
    domains().erase(key);
  });
  return true;
}

void register_sas_device_model() { register_device_model("sas", build_sas_device); }

sas_domain_ptr machine_sas_domain(const machine& m) {
  std::lock_guard<std::mutex> g(domains_lock());
  const auto it = domains().find(&m);
  return it == domains().end() ? nullptr : it->second;
}

}  // namespace emu
