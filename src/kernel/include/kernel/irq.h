// Interrupts as device models raise them. A model names the vector: the MSI-X table index, 0 for
// MSI, or the INTx line. INTx is level-triggered: it stays asserted until the model deasserts it,
// and a shared line may call a handler while its device has nothing pending.
#pragma once

#include "kernel/types.h"

struct pci_function;

KAPI void pci_irq_raise(pci_function* fn, unsigned vector);    // MSI-X / MSI message
KAPI void pci_intx_set(pci_function* fn, bool asserted);       // legacy level line
