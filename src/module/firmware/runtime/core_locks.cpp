#include "firmware/runtime/core_locks.h"

os_spinlock big_spinlock = OS_SPINLOCK_INITIALIZER;
os_spinlock uart_spinlock = OS_SPINLOCK_INITIALIZER;
os_spinlock preq_timeout_Lock = OS_SPINLOCK_INITIALIZER;

void initialize_core_spinlocks() {
  OS_InitializeSpinLock(&big_spinlock);
  OS_InitializeSpinLock(&uart_spinlock);
  OS_InitializeSpinLock(&preq_timeout_Lock);
}
