// A server assembled from a description: its clock, its devices and the module it loads.
// zorva-host boots one; tests boot the same in-process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/machine_ahci.h"
#include "kernel/module.h"
#include "kernel/time.h"

namespace emu {

struct machine_desc {
  clock_mode clock = clock_mode::real;
  double speed = 1.0;
  std::string module_path;  // empty: no module
  std::vector<std::string> module_params;
  std::string var_dir = "var";  // drives/, log/ and run/ live below it
  std::string log_file;         // empty: var_dir/log/zorva-host.log when a server runs
  std::vector<machine_ahci_desc> ahci;  // AHCI controllers with their ports and drives
};

// Parses "key = value" lines (# comments); answers false with the line's error.
bool parse_machine_file(const std::string& path, machine_desc* d, std::string* error);
bool parse_machine_line(const std::string& line, machine_desc* d, std::string* error);

// The module shared object next to the running program (../lib/zorva.so), if present.
std::string default_module_path();

class machine {
 public:
  explicit machine(machine_desc d);
  ~machine();
  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;

  // Sets the clock, builds the devices and loads the module.
  bool boot(std::string* error);
  // Unloads the module (leftovers reported by the kernel) and removes the devices.
  int shutdown(std::vector<std::string>* leftovers = nullptr);

  const machine_desc& desc() const { return desc_; }
  kmodule* module() const { return module_; }
  bool booted() const { return booted_; }

  // Device builders registered by model folders run at boot, in registration order; each
  // returns a teardown run at shutdown in reverse order.
  using teardown = std::function<void()>;
  void add_teardown(teardown t) { teardowns_.push_back(std::move(t)); }

  // The AHCI controllers and devices built at boot (emu/machine/machine_ahci.h).
  std::shared_ptr<machine_ahci_set> ahci_set;

 private:
  machine_desc desc_;
  kmodule* module_ = nullptr;
  bool booted_ = false;
  std::vector<teardown> teardowns_;
};

}  // namespace emu
