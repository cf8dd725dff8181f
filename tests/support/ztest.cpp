/*
 * Gives tests their surroundings: scratch folders, image copies, DMA mappings, a virtual clock and
 * an emulated machine. The clock fixture records the lock-bug count and log position at the start
 * and compares them at the end; the machine fixture adds boot and shutdown inside that span. File
 * helpers throw on failure, while the fixtures report through test expectations.
 */
#include "ztest.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "kernel/dma.h"
#include "kernel/sync.h"

namespace ztest {

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorva-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void copy_image(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error("cannot create " + to);
  }
  bool ok = true;
  const off_t size = ::lseek(in, 0, SEEK_END);
  // Setting the full size first keeps a trailing hole. A file with no data at all skips the loop
  // and still counts as copied.
  ok = size >= 0 && ::ftruncate(out, size) == 0;
  std::vector<char> buf(1 << 20);
  // Each data extent is copied at its own offset; the holes between stay unwritten.
  for (off_t at = ok ? ::lseek(in, 0, SEEK_DATA) : -1; ok && at >= 0 && at < size;) {
    off_t end = ::lseek(in, at, SEEK_HOLE);
    if (end < 0) end = size;
    for (; ok && at < end;) {
      const ssize_t n =
          ::pread(in, buf.data(), std::min<off_t>(end - at, static_cast<off_t>(buf.size())), at);
      // A read of 0 bytes or a short write ends the copy as failed, so the loop cannot spin
      // without progress.
      ok = n > 0 && ::pwrite(out, buf.data(), static_cast<size_t>(n), at) == n;
      at += n > 0 ? n : 0;
    }
    at = ::lseek(in, end, SEEK_DATA);  // -1 (ENXIO) past the last extent
  }
  ::close(in);
  // close can report a delayed write error, so its result counts too.
  if (::close(out) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot copy " + from + " to " + to);
}

std::string module_path(const std::string& file) {
  return std::string(ZTEST_MODULE_DIR) + "/" + file;
}

host_mapping::host_mapping(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  const dma_addr_t bus = dma_map_single(nullptr, buffer, length, DMA_BIDIRECTIONAL);
  if (dma_mapping_error(nullptr, bus)) return;
  bus_ = bus;
  // Set only once the mapping succeeded, since the destructor takes a nonzero length as the sign
  // that there is something to unmap.
  length_ = length;
}

host_mapping::~host_mapping() {
  if (length_) dma_unmap_single(nullptr, bus_, length_, DMA_BIDIRECTIONAL);
}

void virtual_clock_test::SetUp() {
  clock_configure(clock_mode::virt);
  kernel_adopt_current("test");
  log_mark_ = klog_last_seq();
  lock_bugs_at_start_ = kernel_lock_bug_count();
}

void virtual_clock_test::TearDown() {
  kernel_release_current();
  // The match is exact: a test that expects one bug fails when none is counted, too.
  EXPECT_EQ(kernel_lock_bug_count() - lock_bugs_at_start_, expected_lock_bugs_)
      << "counted lock bugs (recursion, unbalanced or foreign unlock) during the test";
  const size_t bug_lines = klog_count("^BUG: ", log_mark_);
  EXPECT_EQ(bug_lines, expected_bug_lines_) << "\"BUG:\" lines in the kernel log during the test";
}

emu::machine& machine_test::boot(emu::machine_desc d) {
  d.clock = clock_mode::virt;
  machine_ = std::make_unique<emu::machine>(std::move(d));
  std::string err;
  // A failed boot is recorded without stopping the test, and the machine is returned all the same.
  EXPECT_TRUE(machine_->boot(&err)) << err;
  return *machine_;
}

void machine_test::shutdown_machine() {
  // Lets a test shut down early; the call from TearDown then does nothing.
  if (!machine_) return;
  std::vector<std::string> leftovers;
  machine_->shutdown(&leftovers);
  machine_.reset();
  std::string all;
  for (const std::string& l : leftovers) all += "\n  " + l;
  EXPECT_TRUE(leftovers.empty()) << "the module left behind:" << all;
}

void machine_test::TearDown() {
  // The machine goes first, while this thread is still adopted by the kernel, so bugs during its
  // shutdown are counted as well.
  shutdown_machine();
  virtual_clock_test::TearDown();
}

void* module_symbol_address(const std::string& file, const char* name) {
  // RTLD_NOLOAD finds only a module that is already loaded. The dlclose below drops just this
  // extra reference, so the address holds as long as the module stays loaded.
  void* h = dlopen(module_path(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* s = dlsym(h, name);
  dlclose(h);
  return s;
}

}  // namespace ztest
