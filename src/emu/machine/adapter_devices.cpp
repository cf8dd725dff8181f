// The machine's software-RAID adapter (with its I2C population) and cache adapter.
#include <filesystem>
#include <fstream>

#include "emu/adapter/adapter.h"
#include "emu/machine/machine.h"
#include "kernel/log.h"

namespace emu {

namespace {

// The parts whose contents outlive a run of the server, as files under var/nvram.
struct persisted_part {
  u8 address;
  const char* file;
};
constexpr persisted_part kPersisted[] = {
    {hw::I2C_ADDR_BOOTSTRAP_NVRAM, "bootstrap.bin"},
    {hw::I2C_ADDR_LOCAL_NVRAM, "local.bin"},
    {hw::I2C_ADDR_CACHE_NVRAM, "cache.bin"},
};

std::filesystem::path nvram_dir(const machine_desc& d) {
  return std::filesystem::path(d.var_dir) / "nvram";
}

void load_parts(i2c_fabric& f, const machine_desc& d) {
  for (const persisted_part& p : kPersisted) {
    std::vector<u8> cur = i2c_device_contents(f, hw::I2C_BUS_ENGINE, p.address);
    if (cur.empty()) continue;
    std::ifstream in(nvram_dir(d) / p.file, std::ios::binary);
    if (!in) continue;
    std::vector<u8> img(cur.size());
    in.read(reinterpret_cast<char*>(img.data()), static_cast<std::streamsize>(img.size()));
    if (in.gcount() != static_cast<std::streamsize>(img.size()) || in.peek() != EOF) {
      printk(KERN_WARNING "machine: %s/%s has the wrong size, using a fresh image\n",
             nvram_dir(d).c_str(), p.file);
      continue;
    }
    i2c_device_fill(f, hw::I2C_BUS_ENGINE, p.address, 0, img);
  }
}

void save_parts(i2c_fabric& f, const machine_desc& d) {
  std::error_code ec;
  std::filesystem::create_directories(nvram_dir(d), ec);
  if (ec) {
    printk(KERN_WARNING "machine: cannot keep the NVRAM contents in %s: %s\n",
           nvram_dir(d).c_str(), ec.message().c_str());
    return;
  }
  for (const persisted_part& p : kPersisted) {
    std::vector<u8> cur = i2c_device_contents(f, hw::I2C_BUS_ENGINE, p.address);
    if (cur.empty()) continue;
    std::filesystem::path tmp = nvram_dir(d) / (std::string(p.file) + ".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(cur.data()), static_cast<std::streamsize>(cur.size()));
      if (!out) {
        printk(KERN_WARNING "machine: cannot write %s\n", tmp.c_str());
        continue;
      }
    }
    std::filesystem::rename(tmp, nvram_dir(d) / p.file, ec);  // whole file or the old one
  }
}

}  // namespace

bool build_adapter_devices(machine& m, std::string* error) {
  const machine_desc& d = m.desc();
  if (machine_has_adapter(d)) {
    auto a = std::make_shared<swraid_adapter>();
    i2c_populate(a->fabric, d.i2c, machine_board(d));
    if (d.i2c.persist) load_parts(a->fabric, d);
    if (!swraid_adapter_plug(*a, swraid_adapter_desc{})) {
      *error = "the PCI bus refused the software-RAID adapter";
      return false;
    }
    m.set_adapter(a);
    m.add_teardown([a, d] {
      swraid_adapter_unplug(*a);
      if (d.i2c.persist) save_parts(a->fabric, d);
    });
  }
  if (d.cache_adapter) {
    auto c = std::make_shared<cache_adapter>();
    if (!cache_adapter_plug(*c, cache_adapter_desc{})) {
      *error = "the PCI bus refused the cache adapter";
      return false;
    }
    m.set_cache_adapter(c);
    m.add_teardown([c] { cache_adapter_unplug(*c); });
  }
  return true;
}

}  // namespace emu
