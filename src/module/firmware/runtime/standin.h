// Least behaviour the module still runs in place of what its owner has not built: default rows of
// interface tables (runtime/ops_table.h), a part's own placeholder entry points, and the weak
// stand-ins of the subsystems whose callers do not call through a table yet.
//
// Each is marked, so that it sits in the section "zorva_standin" of the module and a test
// (tests/checks/ledger) can hold exactly those still live against the ledger
// (src/module/firmware/standin_ledger.txt):
//  - ZORVA_DEFAULT_ROW: a default row, in namespace `<record>_default` beside its table;
//  - ZORVA_PLACEHOLDER: the least body of an entry point that only floors above call, in its
//    owner's folder; the owner builds it in place;
//  - ZORVA_STANDIN: weak, declared in a lower floor's header and defined in its owner's folder,
//    so that the owner's real definition replaces it without touching the callers. Such calls
//    move behind interface tables; write no new one.
//
// Nothing else in the module is weak: ZORVA_STANDIN is the only way to write one. The marks keep
// the functions distinct (no inlining, no folding of equal bodies), so that a table slot still
// holding its default row is recognised by address.
#pragma once

// GCC keeps a function distinct with noipa; clang has no such attribute and folds no equal
// bodies by itself, so noinline is enough there.
#if defined(__clang__)
#define ZORVA_DISTINCT
#else
#define ZORVA_DISTINCT __attribute__((noipa))
#endif

#define ZORVA_STANDIN __attribute__((weak, noinline, section("zorva_standin")))
#define ZORVA_DEFAULT_ROW ZORVA_DISTINCT __attribute__((noinline, used, section("zorva_standin")))
#define ZORVA_PLACEHOLDER ZORVA_DISTINCT __attribute__((noinline, used, section("zorva_standin")))
