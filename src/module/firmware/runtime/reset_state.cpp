// What the runtime initializes once per load: the memory managers' tables lived in the dynamic
// memory the stop frees, so a later start must find none of them.
#include "firmware/runtime/reset_state.h"

#include "firmware/runtime/xrram.h"

void runtime_reset_state() {
  xrram_forget();
}
