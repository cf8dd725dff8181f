// Test support: a fixture that runs each test on the virtual clock with the test's own thread
// adopted as a kernel thread (time stands still while the test works and moves while it waits),
// temporary folders, and helpers to boot a machine in-process.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "emu/machine/machine.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "wait_for.h"

namespace ztest {

// `text` as a kernel-log pattern that matches it literally (the log is searched by regular
// expression).
inline std::string log_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

// A fresh folder under the system temporary directory, removed with the object.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the image file `from` to `to` (replaced), holes kept as holes: a 1 GiB drive image with a
// few megabytes written copies as those megabytes. Throws std::runtime_error on a failure.
void copy_image(const std::string& from, const std::string& to);

// Path of a module built into build/lib (e.g. "zorva.so").
std::string module_path(const std::string& file);

// Address of a symbol of the loaded module file (build/lib/FILE), or null when the module is not
// loaded or has no such symbol.
void* module_symbol_address(const std::string& file, const char* name);

// A function or variable of the loaded driver module, looked up by its (mangled) symbol.
template <typename T>
T* module_symbol(const char* name) {
  return reinterpret_cast<T*>(module_symbol_address("zorva.so", name));
}

// A host buffer mapped for devices in both directions while the object lives, as a driver maps
// what it hands to its controller (the controller's bridge moves only mapped host memory).
class host_mapping {
 public:
  host_mapping(void* buffer, size_t length);
  ~host_mapping();
  host_mapping(const host_mapping&) = delete;
  host_mapping& operator=(const host_mapping&) = delete;

 private:
  u64 bus_ = 0;
  size_t length_ = 0;
};

// Fails the test at its end on any kernel bug the test did not ask for: a counted lock bug
// (recursion, unbalanced or foreign unlock) or a "BUG:" line in the kernel log.
class virtual_clock_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The test provokes exactly `lock_bugs` counted lock bugs and `bug_lines` "BUG:" lines.
  void expect_kernel_bugs(u64 lock_bugs, size_t bug_lines) {
    expected_lock_bugs_ = lock_bugs;
    expected_bug_lines_ = bug_lines;
  }
  u64 log_mark_ = 0;  // log sequence at the start of the test

 private:
  u64 lock_bugs_at_start_ = 0;
  u64 expected_lock_bugs_ = 0;
  size_t expected_bug_lines_ = 0;
};

// Boots a machine with the virtual clock on top of virtual_clock_test. Shutting the machine down
// fails the test when the module it loaded leaves anything behind.
class machine_test : public virtual_clock_test {
 protected:
  void TearDown() override;
  emu::machine& boot(emu::machine_desc d);
  // Shuts the machine down (if booted) and fails the test on the module's leftovers.
  void shutdown_machine();
  std::unique_ptr<emu::machine> machine_;
};

}  // namespace ztest
