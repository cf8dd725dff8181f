// A server assembled from a description: its clock, its devices and the module it loads.
// zorva-host boots one; tests boot the same in-process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/firmware-tables/smbios.h"
#include "emu/machine/backed_cache.h"
#include "emu/machine/mgmt_window.h"
#include "emu/machine/board.h"
#include "emu/machine/machine_ahci.h"
#include "kernel/module.h"
#include "kernel/time.h"

namespace emu {

class machine;

// Host RAM the platform reserves for the controller. A signature lists the region in the SMBIOS
// type-229 record ("$XFB" transfer buffer, "$RAC" cache area); regions without one (the
// management-processor window, the sensor record) are only in the memory map.
struct host_region_desc {
  std::string name;
  u64 phys;
  u64 size;
  std::string signature;
  bool size_in_kib = false;  // how the SMBIOS entry states the size
};

inline constexpr u64 DEFAULT_XFER_BUFFER_PHYS = 0x40000000ull;
inline constexpr u64 DEFAULT_XFER_BUFFER_SIZE = 64ull << 20;

// A device of the machine: a model name with options ("ports=6"), built by the model's
// registered builder, or a builder given in code.
struct device_desc {
  std::string model;
  std::map<std::string, std::string> options;
  std::function<bool(machine&, std::string* error)> build;
};
using device_builder = std::function<bool(machine&, const device_desc&, std::string* error)>;
// Model folders register their builders by name (explicitly, before a machine boots).
void register_device_model(const std::string& model, device_builder builder);
struct swraid_adapter;
struct cache_adapter;

struct machine_desc {
  clock_mode clock = clock_mode::real;
  double speed = 1.0;
  std::string module_path;  // empty: no module
  bool no_module = false;   // "module = none": booting without one is what was asked for
  std::vector<std::string> module_params;
  std::string var_dir = "var";  // drives/, log/ and run/ live below it
  std::string log_file;         // empty: var_dir/log/zorva-host.log when a server runs
  // Firmware memory: the BIOS area always exists; the regions and SMBIOS content below.
  std::vector<host_region_desc> host_regions = {
      {"transfer buffer", DEFAULT_XFER_BUFFER_PHYS, DEFAULT_XFER_BUFFER_SIZE, "$XFB"}};
  smbios_desc smbios;                // its regions are filled from host_regions with a signature
  std::vector<device_desc> devices;  // built in order at boot, before the module loads
  int online_cpus = 0;               // 0: leave the kernel's setting
  bool regions_set = false;          // a "region" line replaced the default regions
  // Hardware (keys "board", "adapter", "cache_adapter", "i2c.*"): the board variant names the
  // PCI functions; "adapter" overrides whether the software-RAID adapter is fitted.
  std::string board = std::string(DEFAULT_BOARD_VARIANT);
  std::optional<bool> adapter;
  bool cache_adapter = false;
  i2c_population i2c;
  // The cache board (keys "cache", "backup_power", "backup_fault"): the product's read cache
  // only, or the test board's backed memory (emu/machine/backed_cache.h).
  backed_cache_desc backed;
  mgmt_window_desc mgmt;  // the management processor's window (emu/machine/mgmt_window.h)
  std::vector<machine_ahci_desc> ahci;  // AHCI controllers with their ports and drives
  unsigned drive_lines = 0;             // drives declared so far (their numbers)
  int line = 0;                         // the file line being parsed (0: the command line)
  std::string source;                   // the description file, for messages
};

// The variant the description names (the default when the name is unknown) and whether the
// software-RAID adapter is fitted after the override.
const board_variant& machine_board(const machine_desc& d);
bool machine_has_adapter(const machine_desc& d);

// Parses "key = value" lines (# comments); answers false with the line's error (naming the file
// and line, and the key). A path that is no regular file is an error.
bool parse_machine_file(const std::string& path, machine_desc* d, std::string* error);
bool parse_machine_line(const std::string& line, machine_desc* d, std::string* error);
// What whole descriptions must satisfy beyond their lines (no image file backing two drives).
bool machine_validate(const machine_desc& d, std::string* error);

// The clock speed factors a description accepts.
inline constexpr double MIN_SPEED = 0.1;
inline constexpr double MAX_SPEED = 100.0;

// The module shared object next to the running program (../lib/zorva.so), if present.
std::string default_module_path();
// Where that module belongs, whether or not it is there.
std::string default_module_place();

class machine {
 public:
  explicit machine(machine_desc d);
  ~machine();
  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;

  // Opens the files the machine keeps before anything boots: drive images (created 0600 and
  // sparse; a regular file or a block device, one per drive by device and inode; folders made
  // only inside the var folder; one shorter than its drive refused unless the drive says
  // grow=yes and this server made the image) and the NVRAM
  // folder, each locked for as long as the machine runs, so that a second server on the same
  // files refuses to start, naming the process that holds them. boot claims them when the
  // caller did not.
  bool claim_files(std::string* error);
  // Sets the clock, lays out the firmware memory (BIOS area with SMBIOS, reserved regions),
  // builds the devices and loads the module.
  bool boot(std::string* error);
  // Unloads the module (leftovers reported by the kernel), removes the devices and the memory.
  int shutdown(std::vector<std::string>* leftovers = nullptr);

  const machine_desc& desc() const { return desc_; }
  // The open, checked image of the drive at controller:port after claim_files (-1: none).
  int image_fd(unsigned controller, unsigned port) const;
  kmodule* module() const { return module_; }
  bool booted() const { return booted_; }

  // Device builders registered by model folders run at boot, in registration order; each
  // returns a teardown run at shutdown in reverse order.
  using teardown = std::function<void()>;
  void add_teardown(teardown t) { teardowns_.push_back(std::move(t)); }
  // Backing memory of a reserved region or the BIOS area by physical address (null: none).
  u8* host_memory(u64 phys, u64 size) const;

  // The maker's functions, when the description fits them (null otherwise); valid from boot to
  // shutdown. Tests reach the I2C fabric and the chip's fault injection through them.
  swraid_adapter* adapter() const { return adapter_.get(); }
  cache_adapter* cache() const { return cache_adapter_.get(); }
  void set_adapter(std::shared_ptr<swraid_adapter> a) { adapter_ = std::move(a); }
  void set_cache_adapter(std::shared_ptr<cache_adapter> c) { cache_adapter_ = std::move(c); }
  // The AHCI controllers and devices built at boot (emu/machine/machine_ahci.h).
  std::shared_ptr<machine_ahci_set> ahci_set;
  // The test board's backed memory, mapped from its file at boot (null on the product board).
  u8* backed_memory() const { return backed_map_; }
  void set_backed_memory(u8* map, u64 size) { backed_map_ = map, backed_size_ = size; }
  u64 backed_size() const { return backed_size_; }
  // What ends the server at a power loss (zorva-host: leave the process at once). Without one
  // the machine stays up after its power loss (tests read what the board kept).
  void set_power_cut_hook(std::function<void()> h) { power_cut_ = std::move(h); }
  const std::function<void()>& power_cut_hook() const { return power_cut_; }

 private:
  machine_desc desc_;
  kmodule* module_ = nullptr;
  bool booted_ = false;
  std::vector<teardown> teardowns_;
  std::vector<int> locks_;                                  // descriptors holding the file locks
  std::map<std::pair<unsigned, unsigned>, int> image_fds_;  // controller:port -> one of locks_
  bool claimed_ = false;
  std::shared_ptr<swraid_adapter> adapter_;
  std::shared_ptr<cache_adapter> cache_adapter_;
  u8* backed_map_ = nullptr;
  u64 backed_size_ = 0;
  std::function<void()> power_cut_;
};

// Closes the descriptors that hold a machine's file locks.
void machine_release_files(std::vector<int>& locks);

// Builds the software-RAID adapter (with its I2C population) and the cache adapter that the
// description fits, registering their teardowns; called by boot before the module loads.
bool build_adapter_devices(machine& m, std::string* error);

}  // namespace emu
