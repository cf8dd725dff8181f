// The registry of named unit tests and the runner of a test's operations.
#include "firmware/diag/unit_test.h"

#include <strings.h>

#include <cstring>

#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"

namespace {

unit_test_tracker* unit_tests[UNIT_TEST_CATEGORIES] = {};

constexpr char STRIPPED_PREFIX[] = "ut_";
constexpr u32 STRIPPED_PREFIX_BYTES = sizeof STRIPPED_PREFIX - 1;

}  // namespace

int unit_test_register(unit_test_function function, u32 category, const char* name) {
  if (!name) name = "";
  if (category >= UNIT_TEST_CATEGORIES) {
    UART_Print(0, "Registering unit test %s in an invalid category 0x%X\n", name, category);
    return -1;
  }
  if (!function) {
    UART_Print(0, "No function pointer provided for unit test %s\n", name);
    return -1;
  }
  auto* t = static_cast<unit_test_tracker*>(
      __mem_alloc(MEM_POOL_LPRAM, 0, sizeof(unit_test_tracker)));
  if (!t) {
    UART_Print(0, "Insufficent memory to allocate unit test tracker %s\n", name);
    return -1;
  }
  if (std::strncmp(name, STRIPPED_PREFIX, STRIPPED_PREFIX_BYTES) == 0)
    name += STRIPPED_PREFIX_BYTES;
  *t = {nullptr, function, category, name};
  // Descending order: the new tracker goes before the first whose name is smaller.
  unit_test_tracker** at = &unit_tests[category];
  while (*at) {
    const int c = strcasecmp((*at)->name, name);
    if (c == 0) {
      const unit_test_tracker* e = *at;
      UART_Print(0, "Duplicate unit test detected: (0x%llX, 0x%X, %s) (0x%llX, 0x%X, %s)\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e->function)),
                 e->category, e->name,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(function)), category,
                 name);
      __mem_free(MEM_POOL_LPRAM, t);
      return -1;
    }
    if (c < 0) break;
    at = &(*at)->next;
  }
  t->next = *at;
  *at = t;
  return 0;
}

int unit_test_setup_run_teardown(const unit_test& test, void* setup_argument, void* run_argument) {
  if (!test.run) return -1;
  if (test.setup && test.setup(setup_argument) != 0) return -1;
  const int result = test.run(run_argument);
  if (test.teardown) test.teardown(setup_argument);
  return result;
}

void unit_test_cli_init() {}

const unit_test_tracker* unit_test_first(u32 category) {
  return category < UNIT_TEST_CATEGORIES ? unit_tests[category] : nullptr;
}

void unit_test_reset() {
  for (unit_test_tracker*& head : unit_tests) head = nullptr;
}
