// Booting and stopping a machine.
#include "emu/machine/machine.h"

#include "kernel/log.h"

namespace emu {

machine::machine(machine_desc d) : desc_(std::move(d)) {}

machine::~machine() {
  if (booted_) shutdown();
}

bool machine::boot(std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  clock_configure(desc_.clock, desc_.speed);
  printk(KERN_INFO "machine: booting (%s clock)\n", desc_.clock == clock_mode::virt ? "virtual" : "real");
  booted_ = true;
  if (!build_adapter_devices(*this, error)) {
    printk(KERN_ERR "machine: %s\n", error->c_str());
    return false;
  }
  if (!desc_.module_path.empty()) {
    module_ = module_load(desc_.module_path, desc_.module_params, error);
    if (!module_) {
      printk(KERN_ERR "machine: module %s not loaded: %s\n", desc_.module_path.c_str(), error->c_str());
      return false;
    }
  }
  return true;
}

int machine::shutdown(std::vector<std::string>* leftovers) {
  int n = 0;
  if (module_) {
    n = module_unload(module_, leftovers);
    module_ = nullptr;
  }
  for (auto it = teardowns_.rbegin(); it != teardowns_.rend(); ++it) (*it)();
  teardowns_.clear();
  adapter_.reset();
  cache_adapter_.reset();
  if (booted_) printk(KERN_INFO "machine: stopped\n");
  booted_ = false;
  return n;
}

}  // namespace emu
