// Loadable modules: a shared object that exports `zk_module_info`, loaded and unloaded as a
// kernel loads a module. After unloading, the kernel reports (and reclaims) every resource the
// module's code still holds, by name.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

enum class kparam_type : u32 { int_, uint_, ulong_, bool_, charp };

struct kmodule_param {
  const char* name;
  kparam_type type;
  void* addr;  // int*, unsigned*, unsigned long*, bool*, or char** for charp
  const char* description;
};

inline constexpr u32 KMODULE_ABI = 1;

struct kmodule_info {
  u32 abi;
  const char* name;
  int (*init)();
  void (*exit)();
  const kmodule_param* params;
  size_t param_count;
};

#define ZK_MODULE_INFO_SYMBOL "zk_module_info"

struct kmodule;

// Loads the shared object, sets "name=value" parameters and runs its init. On failure answers
// null and says why in *error.
KAPI kmodule* module_load(const std::string& path, const std::vector<std::string>& params,
                          std::string* error);
// Runs exit, then reports every leftover ("timer <function>", "thread <name>", "heap block of
// N bytes" ...) into *leftovers, reclaims them and unloads the object. Answers the number of
// leftovers.
KAPI int module_unload(kmodule* m, std::vector<std::string>* leftovers);
KAPI const char* module_name(const kmodule* m);
// The loaded module whose code contains `code_addr`, or null.
KAPI kmodule* module_owner_of(const void* code_addr);

// Subsystems that hand out resources register a checker: it appends one line per resource that
// `owner` still holds and, with reclaim set, releases them.
using kleak_checker = void (*)(kmodule* owner, std::vector<std::string>* out, bool reclaim);
KAPI void kernel_register_leak_checker(const char* what, kleak_checker fn);

// A fatal stop of the module: logged, recorded, and the calling thread parks for ever. The
// process and the test around it carry on.
[[noreturn]] KAPI void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KAPI bool kernel_panicked();
KAPI std::string kernel_panic_message();
// Forgets a recorded panic (tests that provoke one on purpose). Parked threads stay parked.
KAPI void kernel_clear_panic();
