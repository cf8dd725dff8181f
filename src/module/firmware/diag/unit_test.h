// The registry of named unit tests: four categories, each a list of trackers kept in descending
// order of names compared without regard to case, and the runner of one test's setup, run and
// teardown. No start-up step registers a test and nothing runs them.
//
// Locking: the registry is changed only by its callers' thread (the console's start-up).
#pragma once

#include "kernel/types.h"

inline constexpr u32 UNIT_TEST_CATEGORIES = 4;

using unit_test_function = int (*)(void* argument);

struct unit_test_tracker {
  unit_test_tracker* next;
  unit_test_function function;
  u32 category;
  const char* name;  // the registered name without a leading "ut_"
};

// A test's three operations: setup (0 when it succeeded) and teardown take the setup argument,
// run the run argument.
struct unit_test {
  unit_test_function setup;
  unit_test_function run;
  void (*teardown)(void* argument);
};

// 0 when registered; -1 for a category above 3, no function, no memory or a name already in the
// category (compared without regard to case). The name must live as long as the registry.
int unit_test_register(unit_test_function function, u32 category, const char* name);
// -1 when setup fails, else run's result (teardown runs after run).
int unit_test_setup_run_teardown(const unit_test& test, void* setup_argument, void* run_argument);
// The console's start-up: registers nothing.
void unit_test_cli_init();
// The first tracker of a category (null: none, or no such category).
const unit_test_tracker* unit_test_first(u32 category);
// A fresh load: the registry is empty (the pools of an earlier load are gone with it).
void unit_test_reset();
