// Module loading and unloading, code-range ownership, leftover reports and panic.
#include <dlfcn.h>
#include <link.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core.h"
#include "kernel/log.h"
#include "kernel/module.h"
#include "kernel/thread.h"

struct kmodule {
  std::string path;
  std::string name;
  void* handle = nullptr;
  const kmodule_info* info = nullptr;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // loaded segments [begin, end)
};

namespace {

struct module_state {
  std::shared_mutex m;
  std::vector<kmodule*> loaded;
  std::vector<std::pair<std::string, kleak_checker>> checkers;
  std::mutex panic_m;
  bool panicked = false;
  std::string panic_message;
};

module_state& MS() {
  static auto* s = new module_state;
  return *s;
}

struct range_query {
  uintptr_t base;
  std::vector<std::pair<uintptr_t, uintptr_t>>* out;
};

int collect_ranges(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<range_query*>(data);
  if (info->dlpi_addr != q->base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
    q->out->emplace_back(b, b + ph.p_memsz);
  }
  return 1;
}

bool set_param(const kmodule_info* info, const std::string& kv, std::string* error) {
  const auto eq = kv.find('=');
  const std::string key = kv.substr(0, eq);
  const std::string val = eq == std::string::npos ? "1" : kv.substr(eq + 1);
  for (size_t i = 0; i < info->param_count; ++i) {
    const kmodule_param& p = info->params[i];
    if (key != p.name) continue;
    char* end = nullptr;
    errno = 0;
    switch (p.type) {
      case kparam_type::int_: {
        const long v = std::strtol(val.c_str(), &end, 0);
        if (*end || errno) break;
        *static_cast<int*>(p.addr) = static_cast<int>(v);
        return true;
      }
      case kparam_type::uint_: {
        const unsigned long v = std::strtoul(val.c_str(), &end, 0);
        if (*end || errno || v > 0xffffffffu) break;
        *static_cast<unsigned*>(p.addr) = static_cast<unsigned>(v);
        return true;
      }
      case kparam_type::ulong_: {
        const unsigned long v = std::strtoul(val.c_str(), &end, 0);
        if (*end || errno) break;
        *static_cast<unsigned long*>(p.addr) = v;
        return true;
      }
      case kparam_type::bool_:
        if (val == "1" || val == "y" || val == "Y" || val == "true") {
          *static_cast<bool*>(p.addr) = true;
          return true;
        }
        if (val == "0" || val == "n" || val == "N" || val == "false") {
          *static_cast<bool*>(p.addr) = false;
          return true;
        }
        break;
      case kparam_type::charp:
        // The module sees a string that lives as long as the process.
        *static_cast<char**>(p.addr) = strdup(val.c_str());
        return true;
    }
    *error = "invalid value for parameter " + key + ": " + val;
    return false;
  }
  *error = "unknown parameter " + key;
  return false;
}

std::vector<std::string> check_leftovers(kmodule* m, bool reclaim) {
  std::vector<std::pair<std::string, kleak_checker>> checkers;
  {
    std::shared_lock<std::shared_mutex> g(MS().m);
    checkers = MS().checkers;
  }
  std::vector<std::string> out;
  // Threads go first, so nothing of the module runs while its resources are taken back; heap
  // blocks go last, since other records (timers, waiters) may live inside them. The rest in
  // reverse order of registration: later subsystems hold resources of earlier ones.
  auto run = [&](auto pred) {
    for (auto it = checkers.rbegin(); it != checkers.rend(); ++it)
      if (pred(it->first)) it->second(m, &out, reclaim);
  };
  run([](const std::string& w) { return w == "threads"; });
  run([](const std::string& w) { return w != "threads" && w != "heap"; });
  run([](const std::string& w) { return w == "heap"; });
  return out;
}

bool any_stuck(const std::vector<std::string>& leftovers) {
  for (const auto& l : leftovers)
    if (l.find("would not stop") != std::string::npos) return true;
  return false;
}

// A module whose threads would not stop keeps its code and its record: those threads still name
// the record as their owner, and a freed record's address would pass for the next module's.
void detach(kmodule* m, bool unmap) {
  {
    std::unique_lock<std::shared_mutex> g(MS().m);
    std::erase(MS().loaded, m);
  }
  if (!unmap) return;
  if (m->handle) dlclose(m->handle);
  delete m;
}

}  // namespace

kmodule* kcore::owner_of_code(const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  std::shared_lock<std::shared_mutex> g(MS().m);
  for (kmodule* m : MS().loaded)
    for (auto [b, e] : m->ranges)
      if (a >= b && a < e) return m;
  return nullptr;
}

kmodule* module_owner_of(const void* code_addr) { return kcore::owner_of_code(code_addr); }
const char* module_name(const kmodule* m) { return m ? m->name.c_str() : ""; }

void kernel_register_leak_checker(const char* what, kleak_checker fn) {
  std::unique_lock<std::shared_mutex> g(MS().m);
  MS().checkers.emplace_back(what, fn);
}

kmodule* module_load(const std::string& path, const std::vector<std::string>& params,
                     std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    *error = dlerror();
    return nullptr;
  }
  const auto* info = static_cast<const kmodule_info*>(dlsym(h, ZK_MODULE_INFO_SYMBOL));
  if (!info || info->abi != KMODULE_ABI || !info->init) {
    *error = path + ": not a module (no " ZK_MODULE_INFO_SYMBOL " of this kernel)";
    dlclose(h);
    return nullptr;
  }
  auto* m = new kmodule;
  m->path = path;
  m->name = info->name ? info->name : path;
  m->handle = h;
  m->info = info;
  link_map* lm = nullptr;
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm) {
    range_query q{lm->l_addr, &m->ranges};
    dl_iterate_phdr(collect_ranges, &q);
  }
  for (const auto& kv : params) {
    if (!set_param(info, kv, error)) {
      dlclose(h);
      delete m;
      return nullptr;
    }
  }
  {
    std::unique_lock<std::shared_mutex> g(MS().m);
    MS().loaded.push_back(m);
  }
  printk(KERN_INFO "module %s: loading\n", m->name.c_str());
  const int rc = info->init();
  if (rc != 0) {
    *error = m->name + ": init failed with " + std::to_string(rc);
    const auto left = check_leftovers(m, true);
    for (const auto& l : left)
      printk(KERN_WARNING "module %s: leftover %s\n", m->name.c_str(), l.c_str());
    detach(m, !kernel_panicked() && !any_stuck(left));
    return nullptr;
  }
  return m;
}

int module_unload(kmodule* m, std::vector<std::string>* leftovers) {
  if (!m) return 0;
  const bool panicked = kernel_panicked();
  if (m->info->exit && !panicked) m->info->exit();
  const auto left = check_leftovers(m, true);
  for (const auto& l : left)
    printk(KERN_WARNING "module %s: leftover %s\n", m->name.c_str(), l.c_str());
  if (leftovers) *leftovers = left;
  const bool stuck = panicked || any_stuck(left);
  printk(KERN_INFO "module %s: unloaded\n", m->name.c_str());
  // Code that a parked or stuck thread may still return into stays mapped.
  detach(m, !stuck);
  return static_cast<int>(left.size());
}

void panic(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  {
    std::lock_guard<std::mutex> g(MS().panic_m);
    if (!MS().panicked) {
      MS().panicked = true;
      MS().panic_message = buf;
    }
  }
  // Marked parked before the message: whoever sees the message may already unload the module,
  // and must not wait for this thread to stop.
  {
    auto lk = kcore::sched_lock();
    kcore::self().parked = true;
  }
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
  // Park for ever: a kernel wait that nobody ends, so the clock goes on without this thread.
  for (;;) {
    auto lk = kcore::sched_lock();
    kwaiter w;
    kcore::block(lk, &w, 0);
  }
}

bool kernel_panicked() {
  std::lock_guard<std::mutex> g(MS().panic_m);
  return MS().panicked;
}

std::string kernel_panic_message() {
  std::lock_guard<std::mutex> g(MS().panic_m);
  return MS().panic_message;
}

void kernel_clear_panic() {
  std::lock_guard<std::mutex> g(MS().panic_m);
  MS().panicked = false;
  MS().panic_message.clear();
}
