// Interrupts.
//
// Device side: a model names the vector it raises: the MSI-X table index, or 0 for MSI (edge
// messages; raises while one is pending merge into one delivery). INTx is level-triggered: it
// stays asserted until the model deasserts it; functions that share a line share its level, and
// a shared line may call a handler while its device has nothing pending.
//
// Host side: request_irq/free_irq as a kernel has them. Every interrupt number with handlers has
// its own interrupt thread (a counted kernel thread, in_interrupt() true) on which the handlers
// run, in the order they were requested.
//
// Locking: raising and setting a line may be done from any thread, with any lock held; handlers
// run without any bus lock held. free_irq and synchronize_irq wait for a running handler, so they
// must not be called from that handler.
#pragma once

#include "kernel/types.h"

struct pci_function;
struct pci_dev;

// ---------------------------------------------------------------------------------------------
// Device side

KAPI void pci_irq_raise(pci_function* fn, unsigned vector);  // MSI-X / MSI message
// MSI-X table entries the host gave an interrupt, counted from entry 0 up to the first without
// one (0 while MSI-X is off): a device that spreads its causes over vectors keeps to these.
KAPI unsigned pci_msix_entries_live(pci_function* fn);
KAPI void pci_intx_set(pci_function* fn, bool asserted);     // legacy level line

// ---------------------------------------------------------------------------------------------
// Host side

enum irqreturn_t : int { IRQ_NONE = 0, IRQ_HANDLED = 1 };
using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

inline constexpr unsigned long IRQF_DISABLED = 0x00000020;       // handler runs with local irqs off
inline constexpr unsigned long IRQF_SAMPLE_RANDOM = 0x00000040;  // recorded; no entropy pool here
inline constexpr unsigned long IRQF_SHARED = 0x00000080;

// 0, -EINVAL (no such interrupt, no handler, a shared request without a cookie), -EBUSY (taken
// by a handler that does not share, or the flags disagree) or an injected refusal (-EBUSY).
KAPI int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name,
                     void* dev_id);
// Removes the handler registered with that cookie; waits for it if it is running.
KAPI void free_irq(unsigned irq, void* dev_id);
KAPI void disable_irq(unsigned irq);  // masks, then waits for a running handler
KAPI void disable_irq_nosync(unsigned irq);
KAPI void enable_irq(unsigned irq);  // unmasks; an interrupt raised meanwhile is delivered
KAPI void synchronize_irq(unsigned irq);

// MSI-X entries the driver asks for: entry is the table index, vector receives the interrupt
// number.
struct msix_entry {
  u16 vector;
  u16 entry;
};
// 0 when all nvec entries were enabled; a positive n when only n vectors are available (nothing
// enabled: the caller may retry with n); -EINVAL for bad entries or no MSI-X capability.
KAPI int pci_enable_msix(pci_dev* dev, msix_entry* entries, int nvec);
KAPI void pci_disable_msix(pci_dev* dev);
// 0 with dev->irq replaced by the MSI interrupt number, or -EINVAL (no capability, refused,
// MSI-X on).
KAPI int pci_enable_msi(pci_dev* dev);
KAPI void pci_disable_msi(pci_dev* dev);

// Refusal injection for tests: after `skip` more requests succeed, the next `count` fail.
KAPI void irq_inject_refusals(unsigned skip, unsigned count);
KAPI void irq_inject_clear();

struct irq_stats {
  u64 raised;               // messages and line assertions seen
  u64 delivered;            // runs of the handler chain
  u64 handled;              // runs where some handler answered IRQ_HANDLED
  u64 unhandled;            // runs where none did
  bool disabled_by_kernel;  // a level line that nobody handled was shut off
};
KAPI irq_stats irq_get_stats(unsigned irq);
