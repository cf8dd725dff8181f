// Event flags, mailboxes, semaphores and mutexes.
//
// An event is a counting signal chosen by its flag value (the group selects nothing); a mailbox
// is a counting signal without a message. Each set or send adds one, each get or receive takes
// one, nothing is ever cleared.

#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos_internal.h"
#include "interface/lock_ranks.h"
#include "kernel/log.h"
#include "kernel/mem.h"

completion OS_thread_event[OS_NUM_EVENTS];
u8 OS_num_thread_events = 0;
u8 OS_num_event_groups = 0;
completion OS_thread_mailbox[OS_NUM_MAILBOXES];
void* OS_thread_mailbox_msg[OS_NUM_MAILBOXES];
u8 OS_num_thread_mailboxes = 0;
os_mutex* mutex_active_head = nullptr;

namespace {

// Guards the live mutex list and the creation counters.
spinlock_t rtos_list_lock = {0, 0, 0, &ZORVA_LOCK_RTOS_LISTS};

void list_lock(unsigned long& flags) { spin_lock_irqsave(&rtos_list_lock, flags); }
void list_unlock(unsigned long flags) { spin_unlock_irqrestore(&rtos_list_lock, flags); }

// Waits on a completion, `wait` in units of 10 ticks; 0 and OS_WAIT_FOREVER mean no limit.
u32 wait_signal(completion* c, u32 wait) {
  mrv_drop_scope unlocked;
  if (wait == OS_NO_WAIT || wait == OS_WAIT_FOREVER) {
    wait_for_completion(c);
    return OS_SUCCESS;
  }
  const unsigned long ticks = static_cast<unsigned long>(wait) * OS_TICKS_PER_WAIT_UNIT;
  return wait_for_completion_interruptible_timeout(c, ticks) > 0 ? OS_SUCCESS : OS_NOT_AVAILABLE;
}

}  // namespace

u32 OS_event_flags_create(u32* group, const char*) {
  unsigned long flags;
  list_lock(flags);
  if (OS_num_thread_events == 0) {
    for (auto& c : OS_thread_event) init_completion(&c);
    OS_num_thread_events = OS_NUM_EVENTS;
  }
  const u8 g = OS_num_event_groups++;
  list_unlock(flags);
  if (group) *group = g;
  return OS_SUCCESS;
}

u32 OS_event_flags_set(u32, u32 flag_value, u32) {
  if (flag_value >= OS_NUM_EVENTS) {
    printk("%s: invalid requested_flags ask for %d\n", __func__, static_cast<int>(flag_value));
    return OS_ERROR;
  }
  complete(&OS_thread_event[flag_value]);
  return OS_SUCCESS;
}

u32 OS_event_flags_get(u32, u32 flag_value, u32, u32* actual, u32 wait) {
  if (flag_value >= OS_NUM_EVENTS) {
    printk("%s: invalid requested_flags ask for %d\n", __func__, static_cast<int>(flag_value));
    return OS_NOT_AVAILABLE;
  }
  const u32 r = wait_signal(&OS_thread_event[flag_value], wait);
  if (r == OS_SUCCESS && actual) *actual = flag_value;
  return r;
}

void rtos_release_tables() {
  unsigned long flags;
  list_lock(flags);
  OS_num_thread_mailboxes = 0;
  OS_num_thread_events = 0;
  OS_num_event_groups = 0;
  for (void*& m : OS_thread_mailbox_msg) m = nullptr;
  list_unlock(flags);
}

u32 OS_queue_create(u32* mailbox, const char* name, u32, void* buffer, u32) {
  unsigned long flags;
  list_lock(flags);
  if (OS_num_thread_mailboxes >= OS_NUM_MAILBOXES) {
    list_unlock(flags);
    UART_Print(0, "OS_queue_create for %s failed, all %u mailboxes are in use\n", name ? name : "",
               OS_NUM_MAILBOXES);
    return OS_ERROR;
  }
  const u32 n = OS_num_thread_mailboxes++;
  init_completion(&OS_thread_mailbox[n]);
  OS_thread_mailbox_msg[n] = buffer;
  list_unlock(flags);
  if (mailbox) *mailbox = n;
  UART_Print(0, "OS_queue_create for %s successful, mailbox_number is %d, msgid is %x\n",
             name ? name : "", static_cast<int>(n), n);
  return OS_SUCCESS;
}

u32 OS_queue_send(u32 mailbox, void*, u32) {
  if (mailbox >= OS_NUM_MAILBOXES) {
    printk("%s: invalid mailbox %u\n", __func__, mailbox);
    return OS_ERROR;
  }
  complete(&OS_thread_mailbox[mailbox]);
  return OS_SUCCESS;
}

u32 OS_queue_receive(u32 mailbox, void*, u32) {
  if (mailbox >= OS_NUM_MAILBOXES) {
    printk("%s: invalid mailbox %u\n", __func__, mailbox);
    return OS_ERROR;
  }
  return wait_signal(&OS_thread_mailbox[mailbox], OS_WAIT_FOREVER);
}

// ---- semaphores ------------------------------------------------------------------------------

u32 OS_semaphore_create(semaphore** handle, const char*, u32 initial) {
  auto* s = static_cast<semaphore*>(kmalloc(sizeof(semaphore), GFP_KERNEL));
  if (!s) {
    printk("qxlm: Error, unable to create semaphore.\n");
    if (handle) *handle = nullptr;
    return OS_ERROR;
  }
  sema_init(s, static_cast<int>(initial));
  if (handle) *handle = s;
  return OS_SUCCESS;
}

u32 OS_semaphore_get(semaphore* handle, u32 wait_option) {
  if (!handle) return OS_ERROR;
  if (wait_option == OS_SEM_TRY) return down_trylock(handle) == 0 ? OS_SUCCESS : OS_BUSY;
  if (wait_option == OS_SEM_WAIT) {
    mrv_drop_scope unlocked;
    down_interruptible(handle);
    return OS_SUCCESS;
  }
  printk("qxlm: Error unrecognized semaphore wait option.\n");
  return OS_ERROR;
}

u32 OS_semaphore_put(semaphore* handle) {
  if (handle) up(handle);
  return OS_SUCCESS;
}

u32 OS_semaphore_delete(semaphore* handle) {
  kfree(handle);
  return OS_SUCCESS;
}

u32 OS_semaphore_info_get(semaphore*) {
  printk("%s: needs defined\n", __func__);
  return OS_SUCCESS;
}

u32 OS_semaphore_prioritize(semaphore*) { return OS_SUCCESS; }

// ---- mutexes ---------------------------------------------------------------------------------

u32 OS_mutex_create(os_mutex* m, const char*) {
  if (!m) return OS_ERROR;
  auto* s = static_cast<semaphore*>(kmalloc(sizeof(semaphore), GFP_KERNEL));
  if (!s) {
    printk("Error, unable to create mutex.\n");
    return OS_ERROR;
  }
  sema_init(s, 1);
  m->sem = s;
  unsigned long flags;
  list_lock(flags);
  m->prev = nullptr;
  m->next = mutex_active_head;
  if (mutex_active_head) mutex_active_head->prev = m;
  mutex_active_head = m;
  list_unlock(flags);
  return OS_SUCCESS;
}

u32 OS_mutex_get(os_mutex* m, u32 wait) {
  if (!m || !m->sem) {
    printk("<4>qxlm: Cannot get mutex\n");
    return OS_ERROR;
  }
  if (wait == OS_NO_WAIT) return down_trylock(m->sem) == 0 ? OS_SUCCESS : OS_ERROR;
  mrv_drop_scope unlocked;
  if (wait == OS_WAIT_FOREVER) {
    down(m->sem);
    return OS_SUCCESS;
  }
  for (u32 attempt = 0; attempt < wait; ++attempt) {
    if (down_trylock(m->sem) == 0) return OS_SUCCESS;
    rtos::sleep_ticks(1);
  }
  return OS_NOT_AVAILABLE;
}

u32 OS_mutex_put(os_mutex* m) {
  if (!m || !m->sem) {
    printk("<4>zorva: Cannot put mutex\n");
    return OS_SUCCESS;
  }
  if (in_interrupt()) printk("<4>zorva: Calling mutex_unlock from interrupt_context\n");
  up(m->sem);
  return OS_SUCCESS;
}

namespace {

void unlink_mutex_locked(os_mutex* m) {
  if (m->prev) m->prev->next = m->next;
  if (m->next) m->next->prev = m->prev;
  if (mutex_active_head == m) mutex_active_head = m->next;
  m->next = m->prev = nullptr;
}

}  // namespace

u32 OS_mutex_delete(os_mutex* m) {
  if (!m) return OS_ERROR;
  unsigned long flags;
  list_lock(flags);
  unlink_mutex_locked(m);
  semaphore* s = m->sem;
  m->sem = nullptr;
  list_unlock(flags);
  if (!s) return OS_ERROR;
  kfree(s);
  return OS_SUCCESS;
}

void rm_mutex() {
  for (;;) {
    unsigned long flags;
    list_lock(flags);
    os_mutex* m = mutex_active_head;
    if (!m) {
      list_unlock(flags);
      return;
    }
    unlink_mutex_locked(m);
    semaphore* s = m->sem;
    m->sem = nullptr;
    list_unlock(flags);
    kfree(s);
  }
}

u32 OS_mutex_info_get(os_mutex*) { return OS_SUCCESS; }
u32 OS_mutex_prioritize(os_mutex*) { return OS_SUCCESS; }
