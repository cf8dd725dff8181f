#include "firmware/hal/hal_i2c.h"

#include "firmware/nvram/nvram.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

i2c_writes_pending_record i2c_writes_pending = {};

void process_deferred_i2c_writes() {
  if (OS_interrupt_status_get() != 1) return;
  u8 local;
  {
    mrv_guard g;
    local = i2c_writes_pending.local_pending;
  }
  if (local) {
    UART_Print(0, "Background/flush local i2c...\n");
    I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
  }
}
