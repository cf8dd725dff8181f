#include "ztest.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "kernel/dma.h"

namespace ztest {

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorva-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string module_path(const std::string& file) { return std::string(ZTEST_MODULE_DIR) + "/" + file; }

host_mapping::host_mapping(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  const dma_addr_t bus = dma_map_single(nullptr, buffer, length, DMA_BIDIRECTIONAL);
  if (dma_mapping_error(nullptr, bus)) return;
  bus_ = bus;
  length_ = length;
}

host_mapping::~host_mapping() {
  if (length_) dma_unmap_single(nullptr, bus_, length_, DMA_BIDIRECTIONAL);
}

void virtual_clock_test::SetUp() {
  clock_configure(clock_mode::virt);
  kernel_adopt_current("test");
  log_mark_ = klog_last_seq();
}

void virtual_clock_test::TearDown() { kernel_release_current(); }

emu::machine& machine_test::boot(emu::machine_desc d) {
  d.clock = clock_mode::virt;
  machine_ = std::make_unique<emu::machine>(std::move(d));
  std::string err;
  EXPECT_TRUE(machine_->boot(&err)) << err;
  return *machine_;
}

void machine_test::TearDown() {
  if (machine_) {
    machine_->shutdown();
    machine_.reset();
  }
  virtual_clock_test::TearDown();
}

void* module_symbol_address(const std::string& file, const char* name) {
  void* h = dlopen(module_path(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* s = dlsym(h, name);
  dlclose(h);
  return s;
}

}  // namespace ztest
