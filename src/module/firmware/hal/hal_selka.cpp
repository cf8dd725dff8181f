// The platform chip's I2C engine: byte protocol, presence probe, staged recovery, block transfers.
#include "firmware/hal/hal_selka.h"

#include <cstdio>
#include <cstring>

#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/i2c_addresses.h"
#include "hw/platform_chip.h"
#include "kernel/io.h"

using namespace hw;

namespace {

u8* engine_base = nullptr;
u8* bte_control = nullptr;
u8* bte_data = nullptr;
u8 saved_regs[SELKA_REGS_SIZE];

constexpr u32 SETUP_SETTLE_TICKS = 25;
constexpr u32 RECOVERY_RESET_MS = 25;
constexpr u32 RECOVERY_PULSE_MS = 1;
constexpr u32 PROBE_SETTLE_MS = 10;
constexpr u32 WRITE_CYCLE_DELAY_US = 10;
constexpr u32 PIC_BYTE_PAUSE_US = 100;
constexpr u8 FINAL_READ_ACK_MASK = 0x11;

u8* reg(u32 engine, u32 offset) { return engine_base + CHIP_I2C_ENGINE_STRIDE * engine + offset; }
u16 status(u32 engine) { return readw(reg(engine, I2C_REG_STATUS)); }
u8 lines(u32 engine) { return readb(reg(engine, I2C_REG_LINES)); }
void line_control(u32 engine, u8 v) { writeb(v, reg(engine, I2C_REG_LINES)); }
void clear_errors(u32 engine) { writeb(0, reg(engine, I2C_REG_ERR_CLEAR)); }
bool has_errors(u16 s) { return (s & I2C_STATUS_ERR_MASK) != 0; }
bool acked(u16 s) { return (s & I2C_STATUS_ACK) != 0; }

// A command with its byte (address or data) in the high half of the word.
void command(u32 engine, u8 byte, u8 code) {
  writew(i2c_command_word(byte, code), reg(engine, I2C_REG_COMMAND));
}
// Receive and stop take no byte: they are written as the code alone.
void command_code(u32 engine, u8 code) { writeb(code, reg(engine, I2C_REG_COMMAND)); }

void engine_reset_pulse(u32 engine) {
  line_control(engine, I2C_LINE_RESET_ASSERT);
  line_control(engine, I2C_LINE_RELEASE);
}

// Waits for the step just issued; a time-out is printed at every step.
u32 wait_step() {
  const u32 r = hal_i2c_event_get();
  if (r != OS_SUCCESS) UART_Print(0, "I2C ACK timed out!\n");
  return r;
}

u32 ack_status_of(u32 wait_result, u16 s) {
  if (wait_result != OS_SUCCESS) return SELKA_ACK_TIMEOUT;
  return acked(s) ? SELKA_ACK : SELKA_NACK;
}

bool healthy(u32 engine) {
  const u16 s = status(engine);
  return !has_errors(s) && !(s & I2C_STATUS_BUSY) && lines(engine) == I2C_LINES_IDLE;
}

void save_regs(u32 engine) {
  for (u32 i = 0; i < SELKA_REGS_SIZE; ++i) saved_regs[i] = readb(reg(engine, i));
}

// Polls the busy bit quietly, as the recovery does.
void busy_poll(u32 engine) {
  for (u32 i = 0; i < SELKA_BUSY_POLLS_MAX && (status(engine) & I2C_STATUS_BUSY); ++i)
    OS_StallExecution(1);
}

void stop_and_wait(u32 engine) {
  command_code(engine, I2C_CMD_STOP);
  wait_out_bus_busy(engine);
}

bool is_cache_pic(const hal_i2c_device* d) {
  return d->bus == I2C_BUS_ENGINE && d->address == I2C_ADDR_CACHE_PIC;
}

// Start with the device's address; an address that is not answered as expected (no ACK, a
// time-out, error bits, the lines not held by the master) gets the recovery with a probe of the
// address. Answers false when the transfer must end (after a stop).
bool address_phase(u8 address) {
  command(SELKA_I2C_ENGINE, address, I2C_CMD_START);
  const u32 r = wait_step();
  const u16 s = status(SELKA_I2C_ENGINE);
  const u8 l = lines(SELKA_I2C_ENGINE);
  if (r == OS_SUCCESS && acked(s) && !has_errors(s) && l == I2C_LINES_HELD) return true;
  if (i2c_reset_engine(SELKA_I2C_ENGINE, address) == 0) return true;
  stop_and_wait(SELKA_I2C_ENGINE);
  return false;
}

// Address phase and offset bytes of a transfer. Answers false when the transfer ends (a failed
// address phase has sent its stop; a refused offset byte of a write sends none).
bool open_transfer(const hal_i2c_device* d, u32 offset, bool write) {
  if (!address_phase(d->address)) return false;
  // The multiplexer takes its control byte right after its address: no offset bytes.
  if (d->offset_width == I2C_OFFSET_NONE) return true;
  if (d->offset_width == I2C_OFFSET_TWO_BYTES) {
    command(SELKA_I2C_ENGINE, static_cast<u8>(offset >> 8), I2C_CMD_SEND);
    wait_step();
  }
  command(SELKA_I2C_ENGINE, static_cast<u8>(offset), I2C_CMD_SEND);
  const u32 r = wait_step();
  if (!write) return true;
  const u16 s = status(SELKA_I2C_ENGINE);
  // A refused offset ends the write with nothing sent and no stop.
  return r == OS_SUCCESS && acked(s) && !has_errors(s);
}

// Polls the device's address until the write cycle ends. Answers the failed probes, and in
// *last the acknowledge state of the last probe; *done tells whether the device answered.
u32 poll_write_cycle(u8 address, u32* last, bool* done) {
  u32 failed = 0;
  *done = false;
  *last = SELKA_ACK;
  while (failed < SELKA_WRITE_CYCLE_PROBES) {
    command(SELKA_I2C_ENGINE, address, I2C_CMD_PROBE);
    const u32 r = wait_step();
    const u16 s = status(SELKA_I2C_ENGINE);
    stop_and_wait(SELKA_I2C_ENGINE);
    *last = ack_status_of(r, s);
    if (*last == SELKA_ACK) {
      *done = true;
      break;
    }
    OS_StallExecution(WRITE_CYCLE_DELAY_US);
    ++failed;
  }
  return failed;
}

void print_reg_line(char* out, size_t size, const char* title, const u8* bytes) {
  size_t n = static_cast<size_t>(snprintf(out, size, "%s", title));
  for (u32 i = 0; i < SELKA_REGS_SIZE && n < size; ++i)
    n += static_cast<size_t>(snprintf(out + n, size - n, "%02x ", bytes[i]));
}

}  // namespace

void selka_i2c_assign_registers_api(u8* engine, u8* control, u8* data) {
  engine_base = engine;
  bte_control = control;
  bte_data = data;
}

u32 selka_i2c_speed_set(u32 engine, u32 hz) {
  if (hz == 0) {
    UART_Print(0, "i2c_speed_set received 0 frequency. %d Hz\n", 0);
    return 0;
  }
  const u8 divider = static_cast<u8>(I2C_CLOCK_REF_HZ / (2 * hz));
  if (divider == 0) {
    UART_Print(0, "i2c_speed_set received invalid frequency. %d Hz\n", static_cast<int>(hz));
    return 0;
  }
  const u32 actual = I2C_CLOCK_REF_HZ / (2u * divider);
  if (actual != hz)
    UART_Print(0, "i2c_speed_set: engine %d requested: %d Hz, actual: %d Hz.\n",
               static_cast<int>(engine), static_cast<int>(hz), static_cast<int>(actual));
  if (engine_base) writeb(divider, reg(engine, I2C_REG_DIVIDER));
  return 1;
}

u32 selka_i2c_register_setup_api(u32 engine) {
  if (!engine_base) return 1;
  selka_i2c_speed_set(engine, SELKA_I2C_SPEED_HZ);
  writeb(I2C_SETUP_13_VALUE, reg(engine, I2C_REG_SETUP_13));
  writeb(I2C_SETUP_14_VALUE, reg(engine, I2C_REG_SETUP_14));
  writeb(I2C_SETUP_15_VALUE, reg(engine, I2C_REG_SETUP_15));
  engine_reset_pulse(engine);
  OS_sleep(SETUP_SETTLE_TICKS);
  writeb(I2C_SETUP_9_VALUE, reg(engine, I2C_REG_SETUP_9));
  writeb(I2C_SETUP_10_VALUE, reg(engine, I2C_REG_SETUP_10));
  clear_errors(engine);
  writeb(I2C_SETUP_11_VALUE, reg(engine, I2C_REG_SETUP_11));
  clear_errors(engine);

  u8 data_clock = lines(engine);
  if (data_clock != I2C_LINES_IDLE) {
    UART_Print(0, "I2C lines in use at init!  SDA/SCL = %x. Attempting reset...\n", data_clock);
    i2c_reset_engine(engine, 0);
    data_clock = lines(engine);
    if (data_clock != I2C_LINES_IDLE) {
      HAL_DEBUG_CHECK(data_clock == 0x03);
      UART_Print(0, "I2C reset did not work! SDA/SCL = %x. Mayday..\n", data_clock);
      return 1;
    }
  }
  if (healthy(engine)) return 0;
  UART_Print(0, "I2C error detected at init!\n");
  if (i2c_reset_engine(engine, 0) != 0) {
    UART_Print(0, "I2C error detected after reset!");
    return 1;
  }
  return 0;
}

u32 wait_out_bus_busy(u32 engine) {
  if (!engine_base) return 0;
  u32 polls = 0;
  while ((status(engine) & I2C_STATUS_BUSY) && polls < SELKA_BUSY_POLLS_MAX) {
    OS_StallExecution(1);
    ++polls;
  }
  if (polls <= SELKA_BUSY_POLLS_QUIET) return polls;
  char text[128];
  size_t n = 0;
  for (u32 i = 0; i < SELKA_REGS_SIZE; ++i)
    n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "%02x ", readb(reg(engine, i))));
  UART_Print(0, "BUS BUSY exited after %d iterations of 1 usec.\n", static_cast<int>(polls));
  UART_Print(0, "%s\n", text);
  i2c_reset_engine(engine, 0);
  return polls;
}

u32 i2c_reset_engine(u32 engine, u8 address) {
  if (!engine_base) return 1;
  save_regs(engine);
  UART_Print(0, "Enter i2c_reset_engine. control_byte= 0x%x. data_clock= 0x%x. status=0x%x \n",
             address, lines(engine), status(engine));

  u32 stage = 1;
  u32 map = SELKA_TRY_STOP;
  command_code(engine, I2C_CMD_STOP);
  busy_poll(engine);
  if (!healthy(engine)) {
    engine_reset_pulse(engine);
    i2c_waitTechnique(RECOVERY_RESET_MS);
    clear_errors(engine);
    stage = 2;
    map = SELKA_TRY_STOP | SELKA_TRY_ENGINE_RESET;
  }
  if (!healthy(engine)) {
    clear_errors(engine);
    stage = 3;
    map |= SELKA_TRY_CLEAR;
  }
  if (!healthy(engine)) {
    for (u32 i = 0; i < SELKA_RECOVERY_CLOCK_PULSES && lines(engine) != I2C_LINES_IDLE; ++i) {
      line_control(engine, I2C_LINE_CLOCK_LOW);
      i2c_waitTechnique(RECOVERY_PULSE_MS);
      line_control(engine, I2C_LINE_RELEASE);
      i2c_waitTechnique(RECOVERY_PULSE_MS);
    }
    command_code(engine, I2C_CMD_STOP);
    busy_poll(engine);
    clear_errors(engine);
    stage = 4;
    map |= SELKA_TRY_CLOCK_PULSES;
  }
  if (!healthy(engine)) {
    for (u8 bus = I2C_BUS_DOWNSTREAM_FIRST; bus <= I2C_BUS_DOWNSTREAM_LAST; ++bus)
      hal_i2c_reset_bus(bus, SELKA_RECOVERY_BUS_RESET_MS);
    clear_errors(engine);
    stage = 5;
    map |= SELKA_TRY_BUS_RESET;
  }
  if (!healthy(engine)) {
    hal_i2c_hard_reset();
    stage = 6;
    map |= SELKA_TRY_HARD_RESET;
  }

  u32 ack_status = SELKA_ACK;
  if (address != 0 && healthy(engine)) {
    command(engine, address, I2C_CMD_PROBE);
    const u32 r = wait_step();
    ack_status = ack_status_of(r, status(engine));
    i2c_waitTechnique(PROBE_SETTLE_MS);
  }

  const u16 s = status(engine);
  const bool failed = has_errors(s) || ack_status != SELKA_ACK;
  if (failed) {
    UART_Print(0, "Unable to resolve I2C issue. Device may have been removed.\n");
    UART_Print(0, "addr=0x%x, i2c_errors=0x%x, ack_status=0x%x, tryMap=0x%x\n", address, s,
               ack_status & FINAL_READ_ACK_MASK, map);
    engine_reset_pulse(engine);
  } else {
    UART_Print(0, "I2C recovered.  whatFixedIt?=%d. tryMap=0x%x\n", static_cast<int>(stage), map);
  }
  print_i2c_regs(engine);
  return failed ? 1 : 0;
}

void print_i2c_regs(u32 engine) {
  if (!engine_base) return;
  u8 now[SELKA_REGS_SIZE];
  for (u32 i = 0; i < SELKA_REGS_SIZE; ++i) now[i] = readb(reg(engine, i));
  char before[96];
  char after[96];
  print_reg_line(before, sizeof before, "i2c regs before: ", saved_regs);
  print_reg_line(after, sizeof after, "\ni2c regs after:  ", now);
  UART_Print(0, "%s%s\n", before, after);
}

u32 detect_selka_i2c_device_api(u8 address) {
  if (!engine_base) return 0;
  for (u32 pass = 0; pass < SELKA_DETECT_PASSES; ++pass) {
    command(SELKA_I2C_ENGINE, address, I2C_CMD_START);
    const u32 r = wait_step();
    const u16 s = status(SELKA_I2C_ENGINE);
    const u8 l = lines(SELKA_I2C_ENGINE);
    stop_and_wait(SELKA_I2C_ENGINE);
    if (r == OS_SUCCESS && acked(s) && l == I2C_LINES_HELD) return 1;
    if (r == OS_SUCCESS) continue;
    UART_Print(0, "\nDETECT ACK TIMEOUT\n");
    if (pass == 0) {
      i2c_reset_engine(SELKA_I2C_ENGINE, address);
      continue;
    }
    // Is the engine still able to talk to a device that is always there?
    save_regs(SELKA_I2C_ENGINE);
    u8 byte = 0;
    if (selka_i2c_read_api(&i2c_params2[I2C_DEV_LOCAL_NVRAM], 0, 1, &byte) == 1) {
      UART_Print(0, "Sanity test passed\n");
      print_i2c_regs(SELKA_I2C_ENGINE);
    } else {
      UART_Print(0, "Sanity test failed! Result:\n");
      print_i2c_regs(SELKA_I2C_ENGINE);
      UART_Print(0, "\nSanity test failed! Trying reset engine...\n");
      save_regs(SELKA_I2C_ENGINE);
      i2c_reset_engine(SELKA_I2C_ENGINE, address);
      print_i2c_regs(SELKA_I2C_ENGINE);
    }
  }
  return 0;
}

u32 selka_i2c_read_api(hal_i2c_device* d, u32 offset, u32 count, u8* dest) {
  if (!engine_base || !d || !dest || count == 0) return 0;
  if (d->offset_width != I2C_OFFSET_NONE) {
    if (!open_transfer(d, offset, false)) return 0;
  }
  command(SELKA_I2C_ENGINE, i2c_read_address(d->address), I2C_CMD_RESTART_READ);
  u32 r = wait_step();
  u16 s = status(SELKA_I2C_ENGINE);
  if (r != OS_SUCCESS || !acked(s) || has_errors(s)) return 0;

  u32 got = 0;
  for (; got + 1 < count; ++got) {
    command_code(SELKA_I2C_ENGINE, I2C_CMD_RECV);
    r = wait_step();
    s = status(SELKA_I2C_ENGINE);
    if (r != OS_SUCCESS || !acked(s) || has_errors(s)) {
      stop_and_wait(SELKA_I2C_ENGINE);
      return got;
    }
    dest[got] = readb(reg(SELKA_I2C_ENGINE, I2C_REG_DATA));
    if (is_cache_pic(d)) OS_StallExecution(PIC_BYTE_PAUSE_US);
  }
  command_code(SELKA_I2C_ENGINE, I2C_CMD_RECV_LAST);
  r = wait_step();
  s = status(SELKA_I2C_ENGINE);
  u32 result = count;
  if (r != OS_SUCCESS || has_errors(s)) {
    UART_Print(0, "I2C Error ocurred at final read. ack= 0x%x, i2c=0x%x., offset=0x%x, cnt=%d!!!\n",
               ack_status_of(r, s), s, offset, static_cast<int>(count - 1));
    result = count - 1;
  } else {
    dest[got] = readb(reg(SELKA_I2C_ENGINE, I2C_REG_DATA));
  }
  stop_and_wait(SELKA_I2C_ENGINE);
  return result;
}

u32 selka_i2c_write_api(hal_i2c_device* d, u32 offset, u32 count, const u8* source) {
  if (!engine_base || !d || !source || count == 0) return 0;
  if (!open_transfer(d, offset, true)) return 0;
  for (u32 i = 0; i < count; ++i) {
    command(SELKA_I2C_ENGINE, source[i], I2C_CMD_SEND);
    const u32 r = wait_step();
    const u16 s = status(SELKA_I2C_ENGINE);
    if (r != OS_SUCCESS || !acked(s) || has_errors(s)) {
      stop_and_wait(SELKA_I2C_ENGINE);
      return i;
    }
  }
  stop_and_wait(SELKA_I2C_ENGINE);

  u32 last = SELKA_ACK;
  bool done = false;
  const u32 failed = poll_write_cycle(d->address, &last, &done);
  if (done && failed <= SELKA_WRITE_CYCLE_SLOW) return count;
  UART_Print(0, "I2C write exited after %d iterations of 10 usec. location= 0x%x, status=%x\n",
             static_cast<int>(failed), offset, last);
  HAL_DEBUG_BREAK();
  // A write cycle that never ended may not have stored the data: the bytes did not arrive.
  return done ? count : 0;
}

u32 selka_i2c_bte_read_api(hal_i2c_device* d, u32 offset, u32 count, u8* byte) {
  if (count != 1) {
    UART_Print(0, "BTE hasn't implemented multi byte read!\n");
    return 0;
  }
  if (!bte_control || !bte_data || !d || !byte) return 0;
  writeb(static_cast<u8>(offset), bte_data + BTE_DATA_OFFSET);
  writeb(BTE_OP_READ, bte_control + BTE_CTRL_OP);
  writeb(BTE_DIRECTION_READ, bte_control + BTE_CTRL_DIRECTION);
  writeb(static_cast<u8>(d->address | BTE_ADDRESS_GO), bte_control + BTE_CTRL_ADDRESS);
  const u32 r = wait_step();
  const u8 st = readb(bte_control + BTE_CTRL_STATUS);
  const u32 ack = r != OS_SUCCESS ? SELKA_ACK_TIMEOUT : (st & BTE_STATUS_NACK);
  writeb(BTE_STATUS_ACK_CLEAR, bte_control + BTE_CTRL_STATUS);
  if (ack == 0 && !(st & BTE_STATUS_ERROR)) {
    *byte = readb(bte_data + BTE_DATA_OFFSET);
    wait_out_bus_busy(SELKA_BTE_ENGINE);
    return 1;
  }
  UART_Print(0, "BTE error on read! ack=0x%x. status=0x%x\n", ack, st & BTE_STATUS_ERROR);
  i2c_reset_engine(SELKA_BTE_ENGINE, 0);
  wait_out_bus_busy(SELKA_BTE_ENGINE);
  return 0;
}

u32 selka_i2c_bte_write_api(hal_i2c_device* d, u32 offset, u32 count, const u8* byte) {
  if (count != 1) {
    UART_Print(0, "BTE hasn't implemented multi byte write!\n");
    return 0;
  }
  if (!bte_control || !bte_data || !d || !byte) return 0;
  writeb(static_cast<u8>(offset), bte_data + BTE_DATA_OFFSET);
  writeb(*byte, bte_data + BTE_DATA_VALUE);
  writeb(BTE_OP_WRITE, bte_control + BTE_CTRL_OP);
  writeb(BTE_DIRECTION_WRITE, bte_control + BTE_CTRL_DIRECTION);
  writeb(static_cast<u8>(d->address | BTE_ADDRESS_GO), bte_control + BTE_CTRL_ADDRESS);
  const u32 r = wait_step();
  const u8 st = readb(bte_control + BTE_CTRL_STATUS);
  const u32 ack = r != OS_SUCCESS ? SELKA_ACK_TIMEOUT : (st & BTE_STATUS_NACK);
  writeb(BTE_STATUS_ACK_CLEAR, bte_control + BTE_CTRL_STATUS);
  if (ack == 0 && !(st & BTE_STATUS_ERROR)) return 1;
  UART_Print(0, "BTE error on write! ack=0x%x. status=0x%x\n", ack, st & BTE_STATUS_ERROR);
  i2c_reset_engine(SELKA_BTE_ENGINE, 0);
  return 0;
}
