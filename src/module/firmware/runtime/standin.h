// Stand-ins: the least behaviour of an entry point whose owner has not been built yet.
//
// A stand-in is declared once, in its owner's header, and defined once, in its owner's folder,
// marked ZORVA_STANDIN. The mark makes it weak, so the owner's real definition replaces it
// without touching the callers, and places it in its own section of the module, so that a test
// can list exactly the stand-ins that are still live and hold them against the ledger
// (src/module/firmware/standin_ledger.txt). When the owner lands, its definition must have the
// same signature: a stand-in whose name has a real definition beside it fails that test, because
// the callers would still reach the stand-in.
//
// Nothing else in the module is weak: ZORVA_STANDIN is the only way to write one.
#pragma once

#define ZORVA_STANDIN __attribute__((weak, noinline, section("zorva_standin")))
