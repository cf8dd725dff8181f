// Booting and stopping a machine.
#include "emu/machine/machine.h"

#include <map>
#include <mutex>

#include "kernel/hostmem.h"
#include "kernel/log.h"
#include "kernel/thread.h"

namespace emu {
namespace {

constexpr u32 SMBIOS_ENTRY_OFFSET = 0x0010;  // in the BIOS area: entry point, then the table
constexpr u32 SMBIOS_TABLE_OFFSET = 0x1000;

// The mutex and the map live inside functions, so a model can be registered from a static
// initializer of another source file, whatever the order of initialization.
std::mutex& models_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, device_builder>& models() {
  static auto* m = new std::map<std::string, device_builder>;
  return *m;
}

// The BIOS area and the reserved regions, with the SMBIOS tables in the BIOS area.
bool lay_out_memory(const machine_desc& d, std::string* error) {
  u8* bios = static_cast<u8*>(hostmem_add_region(BIOS_AREA_START, BIOS_AREA_END - BIOS_AREA_START,
                                                 "BIOS area", hostmem_kind::rom));
  if (!bios) {
    *error = "cannot lay out the BIOS area";
    return false;
  }
  // A copy, because regions are appended below and the machine's description must stay as it was
  // given.
  smbios_desc sm = d.smbios;
  for (const host_region_desc& r : d.host_regions) {
    if (!hostmem_add_region(r.phys, r.size, r.name.c_str(), hostmem_kind::reserved)) {
      *error = "host region " + r.name + " is empty, not page-aligned or overlaps another";
      return false;
    }
    // A region without a signature is still reserved but is not announced in the SMBIOS tables.
    if (!r.signature.empty()) sm.regions.push_back({r.signature, r.phys, r.size, r.size_in_kib});
  }
  // MiB become bytes by a shift of 20. The value is widened first, so 4096 MiB gives 4294967296
  // instead of wrapping at 32 bits.
  if (d.backed.mib != 0)
    sm.regions.push_back({BACKED_CACHE_SIGNATURE, BACKED_CACHE_PHYS,
                          static_cast<u64>(d.backed.mib) << 20, false});
  if (sm.present &&
      !smbios_install(sm, bios, BIOS_AREA_START, SMBIOS_ENTRY_OFFSET, SMBIOS_TABLE_OFFSET)) {
    *error = "the SMBIOS tables do not fit in the BIOS area";
    return false;
  }
  return true;
}

}  // namespace

// Registering a name again replaces its builder; boot looks the name up when it reaches the
// device.
void register_device_model(const std::string& model, device_builder builder) {
  std::lock_guard<std::mutex> g(models_lock());
  models()[model] = std::move(builder);
}

// The range must lie within one region, or the result is null. Comparing differences avoids
// overflow in phys + size: for a region at 0x1000 of size 0x1000, a request for 0x200 bytes at
// 0x1F00 fails because 0xF00 exceeds 0xE00.
u8* machine::host_memory(u64 phys, u64 size) const {
  for (const hostmem_region_info& r : hostmem_regions())
    if (phys >= r.phys && size <= r.size && phys - r.phys <= r.size - size)
      return static_cast<u8*>(r.backing) + (phys - r.phys);
  return nullptr;
}

machine::machine(machine_desc d) : desc_(std::move(d)) {}

machine::~machine() {
  // This also cleans up after a boot that failed halfway. Files claimed by a boot that stopped
  // earlier are released by the next line.
  if (booted_) shutdown();
  machine_release_files(locks_);
}

bool machine::boot(std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (!machine_validate(desc_, error) || !claim_files(error)) {
    printk(KERN_ERR "machine: %s\n", error->c_str());
    return false;
  }
  clock_configure(desc_.clock, desc_.speed);
  // The caller's thread builds the devices and runs the module's init: counted while it does, so
  // the virtual clock cannot jump ahead of work still being done here.
  kernel_adopt_scope adopt("machine");
  printk(KERN_INFO "machine: booting (%s clock)\n",
         desc_.clock == clock_mode::virt ? "virtual" : "real");
  // Set before the first region is added, so that shutdown removes the memory even if a later step
  // fails.
  booted_ = true;
  if (desc_.online_cpus > 0) kernel_set_online_cpus(desc_.online_cpus);
  if (!lay_out_memory(desc_, error)) {
    printk(KERN_ERR "machine: %s\n", error->c_str());
    return false;
  }
  if (!backed_cache_attach(*this, error) || !mgmt_window_attach(*this, error)) {
    printk(KERN_ERR "machine: %s\n", error->c_str());
    return false;
  }
  if (!build_adapter_devices(*this, error)) {
    printk(KERN_ERR "machine: %s\n", error->c_str());
    return false;
  }
  for (const device_desc& dev : desc_.devices) {
    device_builder b;
    if (!dev.build) {
      // The builder is copied under the lock and called after it is released, so building a device
      // does not block registration.
      std::lock_guard<std::mutex> g(models_lock());
      auto it = models().find(dev.model);
      if (it != models().end()) b = it->second;
    }
    const bool ok = dev.build ? dev.build(*this, error) : (b ? b(*this, dev, error) : false);
    if (!ok) {
      // A builder that ran has written its own reason; this text is for a model nobody registered.
      if (!dev.build && !b) *error = "unknown device model " + dev.model;
      printk(KERN_ERR "machine: device %s not built: %s\n", dev.model.c_str(), error->c_str());
      return false;
    }
  }
  if (!machine_build_ahci(*this, error)) {
    printk(KERN_ERR "machine: AHCI controllers not built: %s\n", error->c_str());
    return false;
  }
  // The module comes last because its init expects the devices to be present. An empty path boots
  // without one.
  if (!desc_.module_path.empty()) {
    module_ = module_load(desc_.module_path, desc_.module_params, error);
    if (!module_) {
      printk(KERN_ERR "machine: module %s not loaded: %s\n", desc_.module_path.c_str(),
             error->c_str());
      return false;
    }
  }
  return true;
}

// Takes the machine apart in the reverse of boot: the module while its devices still exist, then
// the devices, and the memory they may use last. Returns what module_unload reported, or 0 without
// a module.
int machine::shutdown(std::vector<std::string>* leftovers) {
  kernel_adopt_scope adopt("machine");
  int n = 0;
  if (module_) {
    n = module_unload(module_, leftovers);
    module_ = nullptr;
  }
  for (auto it = teardowns_.rbegin(); it != teardowns_.rend(); ++it) (*it)();
  // Emptied so that a second shutdown does not run the same teardowns again.
  teardowns_.clear();
  adapter_.reset();
  cache_adapter_.reset();
  if (booted_) hostmem_remove_all();
  machine_release_files(locks_);
  claimed_ = false;
  if (booted_) printk(KERN_INFO "machine: stopped\n");
  booted_ = false;
  return n;
}

}  // namespace emu
