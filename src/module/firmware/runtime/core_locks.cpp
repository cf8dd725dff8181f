#include "firmware/runtime/core_locks.h"
#include "interface/lock_ranks.h"

os_spinlock big_spinlock = OS_SPINLOCK_RANKED(ZORVA_LOCK_BIG);
os_spinlock uart_spinlock = OS_SPINLOCK_RANKED(ZORVA_LOCK_UART);
os_spinlock preq_timeout_Lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_PREQ_TIMEOUT);

void initialize_core_spinlocks() {
  OS_InitializeSpinLock(&big_spinlock);
  OS_InitializeSpinLock(&uart_spinlock);
  OS_InitializeSpinLock(&preq_timeout_Lock);
}
