// The platform chip's register file: I2C engine, block-transfer unit, host interrupt, output.
#include "emu/adapter/platform_chip.h"

namespace emu {

using namespace hw;

namespace {

// What a register access decided about the interrupt signal, acted on after the chip's mutex is
// released.
struct irq_actions {
  // A message is an event and is sent once, while a level is a state: the flag only says that it
  // changed, and deliver() looks up its current value.
  bool message = false;
  bool level_changed = false;
};

// The ends are exclusive: an offset equal to kEngine0End already belongs to engine 1.
constexpr u32 kEngine0End = CHIP_I2C_ENGINE_BASE + CHIP_I2C_ENGINE_STRIDE;
constexpr u32 kEngine1Base = CHIP_I2C_ENGINE_BASE + CHIP_I2C_ENGINE_STRIDE;
constexpr u32 kEngine1End = kEngine1Base + CHIP_I2C_ENGINE_STRIDE;
// The two BTE data bytes are decoded inside the engine 1 branch, so they must lie wholly within
// that block.
static_assert(CHIP_BTE_DATA >= kEngine1Base && CHIP_BTE_DATA + 2 <= kEngine1End);
// The control bytes start exactly where engine 1 ends; were they lower, the engine 1 branch,
// tested first, would take their accesses.
static_assert(CHIP_BTE_CONTROL == kEngine1End);

}  // namespace

platform_chip::platform_chip(i2c_fabric& f) : fabric(f) {}

// Takes `sink_mu` before `mu`, the same order as deliver(); taking them the other way round could
// deadlock. Once this returns, the old sink is no longer being called.
void platform_chip::set_irq_sink(const chip_irq_sink& s) {
  std::lock_guard<std::mutex> g(sink_mu);
  std::lock_guard<std::mutex> g2(mu);
  sink = s;
}

void platform_chip::power_on_reset() {
  {
    std::lock_guard<std::mutex> g(mu);
    eng_status = 0;
    eng_data = 0;
    eng_command = 0;
    eng_line_ctrl = I2C_LINE_RELEASE;
    for (u8& b : eng_setup) b = 0;
    eng_in_reset = false;
    bte_data[0] = bte_data[1] = 0;
    for (u8& b : bte_ctrl) b = 0;
    int_status = 0;
    int_enable = 0;
    gpo = 0;
    // Forgetting the pending state lets the first step after the reset count as a new interrupt.
    irq_pending = irq_swallowed = level_now = false;
    busy_polls_left = 0;
    fabric.abort();
    fabric.set_output_register(0);
  }
  // `mu` is already released here, since a sink is called under `sink_mu` alone. The line is
  // lowered only if the sink was last told it was high.
  std::lock_guard<std::mutex> s(sink_mu);
  if (level_delivered && sink.level) sink.level(sink.ctx, false);
  level_delivered = false;
}

// ---- interrupt signal -----------------------------------------------------------------------

static void recompute_irq(platform_chip& c, irq_actions& a) {
  // Pending needs both the latched status bit and its enable bit, so this must run after a change
  // to either one. Callers hold `mu`.
  bool pending = (c.int_status & c.int_enable & KTZ_ORV_I2C_INT) != 0;
  // Only the change from not pending to pending sends a message. Two steps that finish before the
  // host reads the status therefore make one message, and the read that clears the status arms the
  // next.
  if (pending && !c.irq_pending) {
    if (c.fault_swallow > 0) {
      --c.fault_swallow;
      // A swallowed interrupt loses its level as well as its message, and stays silent until
      // pending drops. The status bit itself stays latched, so a host that polls still finds it.
      c.irq_swallowed = true;
      ++c.st.swallowed;
    } else {
      a.message = true;
      ++c.st.interrupts;
    }
  }
  if (!pending) c.irq_swallowed = false;
  c.irq_pending = pending;
  bool level = pending && !c.irq_swallowed;
  if (level != c.level_now) {
    c.level_now = level;
    a.level_changed = true;
  }
}

// Must be called without `mu`, which it takes itself for a moment. Holding `sink_mu` throughout
// keeps callbacks one at a time and in order.
static void deliver(platform_chip& c, const irq_actions& a) {
  if (!a.message && !a.level_changed) return;
  std::lock_guard<std::mutex> s(c.sink_mu);
  if (a.message && c.sink.message) c.sink.message(c.sink.ctx, CHIP_MSIX_VECTOR);
  bool level;
  {
    std::lock_guard<std::mutex> g(c.mu);
    level = c.level_now;  // the latest level, whatever order the accesses finished in
  }
  // Compares with what the sink last heard, not with what this access saw. If one access raises
  // the level and another drops it before either delivers, both find it low and the sink hears
  // nothing.
  if (level != c.level_delivered) {
    c.level_delivered = level;
    if (c.sink.level) c.sink.level(c.sink.ctx, level);
  }
}

// Every finished step latches the status bit, even with interrupts disabled; enabling them later
// then raises the interrupt at once.
static void step_finished(platform_chip& c, irq_actions& a) {
  c.int_status |= KTZ_ORV_I2C_INT;
  recompute_irq(c, a);
}

// ---- I2C engine 0 ---------------------------------------------------------------------------

static u16 errors_of(const i2c_result& r) {
  u16 e = 0;
  if (r.bus_error) e |= I2C_STATUS_ERR_BUS;
  if (r.arbitration) e |= I2C_STATUS_ERR_ARB;
  if (r.clock_held) e |= I2C_STATUS_ERR_TIMEOUT;
  return e;
}

// ACK shows the outcome of the latest step, so it is set or cleared each time, unlike the error
// bits, which accumulate until software clears them.
static void set_ack(platform_chip& c, bool ack) {
  if (ack)
    c.eng_status |= I2C_STATUS_ACK;
  else
    c.eng_status &= static_cast<u16>(~I2C_STATUS_ACK);
}

// Runs the command to its end before the register write returns. Errors are added to `eng_status`,
// never removed here. The caller holds `mu`, which also guards the fabric.
static void engine_command(platform_chip& c, u8 code, u8 byte, irq_actions& a) {
  ++c.st.commands;
  i2c_fabric& f = c.fabric;
  // While the engine is in reset the command never reaches the bus, but a command other than a
  // stop still completes, so a driver waiting for the interrupt sees the error and does not time
  // out.
  if (c.eng_in_reset) {
    c.eng_status |= I2C_STATUS_ERR_RESET;
    set_ack(c, false);
  } else {
    switch (code) {
      case I2C_CMD_START:
      case I2C_CMD_PROBE:
      // All three codes put a start and an address byte on the bus; whether a read or a write
      // follows depends on that byte, not on the code.
      case I2C_CMD_RESTART_READ: {
        i2c_result r = f.start(byte);
        set_ack(c, r.ack);
        c.eng_status |= errors_of(r);
        break;
      }
      case I2C_CMD_SEND: {
        // A send needs a bus held by an earlier start and addressed for writing. The receive case
        // below checks for the opposite direction.
        if (!f.held() || f.reading()) {
          c.eng_status |= I2C_STATUS_ERR_SEQUENCE;
          set_ack(c, false);
          break;
        }
        i2c_result r = f.write(byte);
        set_ack(c, r.ack);
        c.eng_status |= errors_of(r);
        break;
      }
      case I2C_CMD_RECV:
      case I2C_CMD_RECV_LAST: {
        if (!f.held() || !f.reading()) {
          c.eng_status |= I2C_STATUS_ERR_SEQUENCE;
          set_ack(c, false);
          break;
        }
        // The argument is the master's acknowledge: RECV asks for more bytes, RECV_LAST refuses,
        // which tells the device to stop sending.
        i2c_result r = f.read(code == I2C_CMD_RECV);
        c.eng_data = r.byte;
        // ACK tells the master acknowledged a byte some device drove; nobody driving is a
        // failed receive even though the master meant to acknowledge.
        set_ack(c, code == I2C_CMD_RECV && r.responder);
        c.eng_status |= errors_of(r);
        break;
      }
      case I2C_CMD_STOP: {
        i2c_result r = f.stop();
        c.eng_status |= errors_of(r);
        // The armed count takes effect at this stop and is then used up, so later stops behave
        // normally.
        if (c.fault_busy_arm) {
          c.busy_polls_left = c.fault_busy_arm;
          c.fault_busy_arm = 0;
        }
        break;
      }
      default:
        c.eng_status |= I2C_STATUS_ERR_SEQUENCE;
        set_ack(c, false);
        break;
    }
  }
  // Added after the command has run, so the bus traffic is real and only the reported status is
  // spoiled. A stop uses the armed bits up too.
  if (c.fault_next_errors) {
    c.eng_status |= c.fault_next_errors;
    c.fault_next_errors = 0;
  }
  // A stop is followed by a busy poll, never by a completion wait: an interrupt for it would
  // stay latched with nobody to take it.
  if (code != I2C_CMD_STOP) step_finished(c, a);
}

static u8 engine_lines(platform_chip& c) {
  // A clear control bit pulls its line low and a set bit releases it, as on an open-drain bus.
  bool scl_low = !(c.eng_line_ctrl & I2C_LINE_CTRL_SCL);
  bool sda_low = !(c.eng_line_ctrl & I2C_LINE_CTRL_SDA);
  return c.fabric.lines(scl_low, sda_low);
}

// Busy is worked out on each read and never stored in `eng_status`: a held bus or any line not
// idle counts, including a line this engine pulls low itself.
static u16 engine_status(platform_chip& c, bool polling) {
  u16 s = c.eng_status;
  bool busy = c.fabric.held() || engine_lines(c) != I2C_LINES_IDLE;
  if (c.busy_polls_left > 0) {
    busy = true;
    // Armed with 3, the three polls after a stop read busy and the fourth shows the real state. A
    // peek passes false and does not use up the count.
    if (polling) --c.busy_polls_left;
  }
  if (busy) s |= I2C_STATUS_BUSY;
  return s;
}

static void engine_line_control(platform_chip& c, u8 v) {
  u8 old = c.eng_line_ctrl;
  c.eng_line_ctrl = v;
  bool reset = v & I2C_LINE_CTRL_RESET;
  // Only entering reset aborts the transfer; writing the bit again while already in reset does
  // nothing more.
  if (reset && !c.eng_in_reset) {
    c.eng_in_reset = true;
    c.fabric.abort();
    set_ack(c, false);
  } else if (!reset) {
    c.eng_in_reset = false;
  }
  // Compares the old and new control bytes, so releasing SCL gives one clock pulse and writing it
  // high again gives none. The reset state was updated first: one write that leaves reset and
  // raises SCL does pulse.
  bool scl_rises = !(old & I2C_LINE_CTRL_SCL) && (v & I2C_LINE_CTRL_SCL);
  if (scl_rises && !c.eng_in_reset) c.fabric.clock_pulse();
}

// ---- block-transfer unit --------------------------------------------------------------------

static void bte_run(platform_chip& c, irq_actions& a) {
  ++c.st.bte_operations;
  i2c_fabric& f = c.fabric;
  // Bit 0 is dropped from the address: a register holding 0xA1 addresses 0xA0.
  u8 addr = static_cast<u8>(c.bte_ctrl[BTE_CTRL_ADDRESS] & 0xFE);
  u8 op = c.bte_ctrl[BTE_CTRL_OP];
  u8 dir = c.bte_ctrl[BTE_CTRL_DIRECTION];
  u8 status = 0;
  // Op and direction are separate registers and must agree; a read op with the write direction is
  // neither a read nor a write and ends in an error.
  bool is_read = op == BTE_OP_READ && dir == BTE_DIRECTION_READ;
  bool is_write = op == BTE_OP_WRITE && dir == BTE_DIRECTION_WRITE;
  auto fail = [&](const i2c_result& r) {
    if (r.bus_error || r.arbitration || r.clock_held) status |= BTE_STATUS_ERROR;
    if (!r.ack) status |= BTE_STATUS_NACK;
  };
  // An injected failure replaces the operation: no bus traffic takes place and the data bytes keep
  // their values, but completion is still signalled.
  if (c.fault_bte) {
    status |= c.fault_bte == 2 ? BTE_STATUS_NACK : BTE_STATUS_ERROR;
    c.fault_bte = 0;
  } else if ((!is_read && !is_write) || f.held()) {
    status |= BTE_STATUS_ERROR;  // inconsistent operation, or the engine owns the bus
  } else {
    i2c_result r = f.start(addr);
    // Each step runs only if the one before it was acknowledged, so `r` ends up as the result of
    // the last step tried, and fail() reports that one.
    if (r.ack) r = f.write(c.bte_data[BTE_DATA_OFFSET]);
    if (r.ack && is_write) r = f.write(c.bte_data[BTE_DATA_VALUE]);
    if (r.ack && is_read) {
      r = f.start(i2c_read_address(addr));
      if (r.ack) {
        i2c_result d = f.read(false);
        // The byte read replaces the offset, so software must write the offset again before the
        // next read.
        c.bte_data[BTE_DATA_OFFSET] = d.byte;
        if (!d.responder) status |= BTE_STATUS_NACK;
      }
    }
    fail(r);
    // The stop is sent after a failed step too; otherwise the bus would stay held and the next
    // operation would be refused.
    i2c_result s = f.stop();
    if (s.bus_error) status |= BTE_STATUS_ERROR;
  }
  // Replaces the old status, so errors from an earlier operation do not carry over. It is written
  // before the interrupt is raised, so the handler finds the result.
  c.bte_ctrl[BTE_CTRL_STATUS] = status;  // busy already clear: the step took no bus time
  step_finished(c, a);
}

// ---- register decode ------------------------------------------------------------------------

u64 platform_chip::mmio_read(u64 off, unsigned width) {
  irq_actions a;
  u64 v = 0;
  {
    std::lock_guard<std::mutex> g(mu);
    if (off < kEngine0End) {
      // Byte view of engine 0's block; a status read is one poll, whatever its width.
      if (off + width > kEngine0End || (width != 1 && width != 2)) {
        ++st.bad_accesses;
      } else {
        // Status is sampled once for the whole access, so both bytes of a 16-bit read agree and
        // use up one held-busy count; two separate byte reads use up two.
        u16 status = (off <= I2C_REG_STATUS + 1) ? engine_status(*this, true) : 0;
        for (unsigned i = 0; i < width; ++i) {
          u64 o = off + i;
          u8 b;
          switch (o) {
            case I2C_REG_STATUS:
              b = static_cast<u8>(status);
              break;
            case I2C_REG_STATUS + 1:
              b = static_cast<u8>(status >> 8);
              break;
            case I2C_REG_DATA:
              b = eng_data;
              break;
            case I2C_REG_COMMAND:
              b = static_cast<u8>(eng_command);
              break;
            case I2C_REG_COMMAND + 1:
              b = static_cast<u8>(eng_command >> 8);
              break;
            case I2C_REG_LINES:
              b = engine_lines(*this);
              break;
            default:
              // The remaining offsets read back from the set-up array, which is indexed by the
              // register offset itself.
              b = eng_setup[o];
              break;
          }
          v |= static_cast<u64>(b) << (8 * i);
        }
      }
    } else if (off < kEngine1End) {
      // Counted whether or not the register does anything, and including the BTE data bytes that
      // share this block.
      ++st.engine1_accesses;
      if (width == 1 && off >= CHIP_BTE_DATA && off < CHIP_BTE_DATA + 2)
        v = bte_data[off - CHIP_BTE_DATA];
      else if (width == 1 && off == kEngine1Base + I2C_REG_LINES)
        v = I2C_LINES_IDLE;
      // engine 1's status and every other register read 0: an idle engine without a bus
    } else if (off >= CHIP_BTE_CONTROL && off < CHIP_BTE_CONTROL + 4) {
      if (off + width > CHIP_BTE_CONTROL + 4) {
        ++st.bad_accesses;
      } else {
        for (unsigned i = 0; i < width; ++i)
          v |= static_cast<u64>(bte_ctrl[off - CHIP_BTE_CONTROL + i]) << (8 * i);
      }
    } else if (off == CHIP_HOST_INT_STATUS && width == 4) {
      v = int_status;
      // The bits are returned once only: a caller that ignores the value loses the event. Clearing
      // also ends the pending state, which lowers the level.
      int_status = 0;  // read clears
      recompute_irq(*this, a);
    } else if (off == CHIP_HOST_INT_ENABLE && width == 4) {
      v = int_enable;
    } else if (off == CHIP_GPO_CONTROL && width == 4) {
      v = gpo;
    } else if (off == CHIP_GPIO_OUT && width == 4) {
      v = gpio_out;
    } else if (off == CHIP_GPIO_IN && width == 4) {
      v = fabric.gpio_read();
    } else {
      ++st.bad_accesses;
    }
  }
  // Runs after the block above has released `mu`, which deliver() locks again.
  deliver(*this, a);
  return v;
}

void platform_chip::mmio_write(u64 off, u64 value, unsigned width) {
  irq_actions a;
  {
    std::lock_guard<std::mutex> g(mu);
    if (off < kEngine0End) {
      u8 b = static_cast<u8>(value);
      // One 16-bit write carries the code in the low byte and the data byte in the high byte:
      // 0xA001 is code 0x01 with byte 0xA0. A byte-wide write runs the code with data byte 0.
      if (off == I2C_REG_COMMAND && width == 2) {
        eng_command = static_cast<u16>(value);
        engine_command(*this, static_cast<u8>(value), static_cast<u8>(value >> 8), a);
      } else if (off == I2C_REG_COMMAND && width == 1) {
        eng_command = b;
        engine_command(*this, b, 0, a);
      } else if (width != 1) {
        ++st.bad_accesses;
      } else if (off == I2C_REG_ERR_CLEAR) {
        // Only writing zero clears the errors, and it clears all of them; other values are
        // ignored. ACK is kept.
        if (b == 0) eng_status &= static_cast<u16>(~I2C_STATUS_ERR_MASK);
      } else if (off == I2C_REG_LINES) {
        engine_line_control(*this, b);
      } else if (off >= I2C_REG_SETUP_9) {
        eng_setup[off] = b;
      } else {
        ++st.bad_accesses;  // status, data and command high byte are not writable this way
      }
    } else if (off < kEngine1End) {
      ++st.engine1_accesses;
      if (width == 1 && off >= CHIP_BTE_DATA && off < CHIP_BTE_DATA + 2)
        bte_data[off - CHIP_BTE_DATA] = static_cast<u8>(value);
      // engine 1's commands, line control and set-up do nothing: it has no bus
    } else if (off >= CHIP_BTE_CONTROL && off < CHIP_BTE_CONTROL + 4 && width == 1) {
      u8 b = static_cast<u8>(value);
      switch (off - CHIP_BTE_CONTROL) {
        case BTE_CTRL_STATUS:
          if (b & BTE_STATUS_ACK_CLEAR)
            bte_ctrl[BTE_CTRL_STATUS] &= static_cast<u8>(~(BTE_STATUS_ERROR | BTE_STATUS_NACK));
          break;
        case BTE_CTRL_ADDRESS:
          bte_ctrl[BTE_CTRL_ADDRESS] = b;
          // Writing the address with the go bit starts the operation at once, so offset, value, op
          // and direction must be written before it.
          if (b & BTE_ADDRESS_GO) bte_run(*this, a);
          break;
        default:
          bte_ctrl[off - CHIP_BTE_CONTROL] = b;
          break;
      }
    } else if (off == CHIP_HOST_INT_ENABLE && width == 4) {
      // Enabling with a status bit already latched sends the interrupt now; disabling lowers the
      // level but keeps the bit latched.
      int_enable = static_cast<u32>(value);
      recompute_irq(*this, a);
    } else if (off == CHIP_GPO_CONTROL && width == 4) {
      gpo = static_cast<u32>(value);
      fabric.set_output_register(gpo);
    } else if (off == CHIP_GPIO_OUT && width == 4) {
      gpio_out = static_cast<u32>(value);
      fabric.gpio_write(gpio_out);
    } else {
      ++st.bad_accesses;
    }
  }
  deliver(*this, a);
}

// ---- faults and inspection ------------------------------------------------------------------

void platform_chip::inject_status_errors(u16 bits) {
  std::lock_guard<std::mutex> g(mu);
  eng_status |= bits & I2C_STATUS_ERR_MASK;
}

void platform_chip::error_on_next_command(u16 bits) {
  std::lock_guard<std::mutex> g(mu);
  // Replaces what was armed before, so passing 0 disarms it.
  fault_next_errors = bits & I2C_STATUS_ERR_MASK;
}

void platform_chip::swallow_interrupts(unsigned count) {
  std::lock_guard<std::mutex> g(mu);
  // Counts interrupts, not commands: steps that finish while one is already pending do not use it
  // up.
  fault_swallow = count;
}

void platform_chip::hold_busy_after_stop(unsigned polls) {
  std::lock_guard<std::mutex> g(mu);
  fault_busy_arm = polls;
}

void platform_chip::bte_error_on_next(bool nack) {
  std::lock_guard<std::mutex> g(mu);
  // Stored as 2 for a missing acknowledge and 1 for a bus error; 0 means nothing is armed.
  fault_bte = nack ? 2 : 1;
}

chip_stats platform_chip::stats() {
  std::lock_guard<std::mutex> g(mu);
  return st;
}

u32 platform_chip::interrupt_enable() {
  std::lock_guard<std::mutex> g(mu);
  return int_enable;
}

// Unlike the host's register read, this leaves the status latched, so looking at it does not
// disturb the driver.
u32 platform_chip::interrupt_status_peek() {
  std::lock_guard<std::mutex> g(mu);
  return int_status;
}

u32 platform_chip::output_register() {
  std::lock_guard<std::mutex> g(mu);
  return gpo;
}

u16 platform_chip::engine_status_peek() {
  std::lock_guard<std::mutex> g(mu);
  return engine_status(*this, false);
}

u8 platform_chip::divider() {
  std::lock_guard<std::mutex> g(mu);
  return eng_setup[I2C_REG_DIVIDER];
}

}  // namespace emu
