// A register-level driver of the platform chip for tests: the I2C engine's byte protocol, the
// completion wait (enable, interrupt, handler reads status and disables) and the staged line
// recovery, written from the chip's documented register behaviour. Tests use it to drive the
// chip the way the HAL does, then look at the bus log and the devices.
#pragma once

#include <span>
#include <vector>

#include "emu/adapter/platform_chip.h"
#include "emu/i2c/i2c.h"
#include "hw/platform_chip.h"

namespace chiptest {

struct driver {
  explicit driver(emu::platform_chip& c) : chip(c) {
    emu::chip_irq_sink s;
    s.message = [](void* ctx, unsigned vector) {
      auto* d = static_cast<driver*>(ctx);
      ++d->messages;
      d->last_vector = vector;
    };
    s.level = [](void* ctx, bool level) { static_cast<driver*>(ctx)->intx = level; };
    s.ctx = this;
    chip.set_irq_sink(s);
  }

  emu::platform_chip& chip;
  unsigned messages = 0;
  unsigned last_vector = 99;
  bool intx = false;
  unsigned waits = 0, timeouts = 0;

  u8 rd8(u32 off) { return static_cast<u8>(chip.mmio_read(off, 1)); }
  u16 rd16(u32 off) { return static_cast<u16>(chip.mmio_read(off, 2)); }
  u32 rd32(u32 off) { return static_cast<u32>(chip.mmio_read(off, 4)); }
  void wr8(u32 off, u8 v) { chip.mmio_write(off, v, 1); }
  void wr16(u32 off, u16 v) { chip.mmio_write(off, v, 2); }
  void wr32(u32 off, u32 v) { chip.mmio_write(off, v, 4); }

  u16 status() { return rd16(hw::I2C_REG_STATUS); }
  u8 lines() { return rd8(hw::I2C_REG_LINES); }
  bool acked() { return status() & hw::I2C_STATUS_ACK; }
  bool errors() { return status() & hw::I2C_STATUS_ERR_MASK; }

  // The completion wait: enable the host interrupt; a delivered message runs the handler
  // (read status, disable); answers false when no interrupt came (the time-out case).
  bool wait() {
    ++waits;
    unsigned before = messages;
    wr32(hw::CHIP_HOST_INT_ENABLE, hw::KTZ_ORV_INTERRUPT_ENABLE);
    if (messages == before) {
      ++timeouts;
      wr32(hw::CHIP_HOST_INT_ENABLE, hw::KTZ_ORV_INTERRUPT_DISABLE);
      return false;
    }
    u32 st = rd32(hw::CHIP_HOST_INT_STATUS);
    wr32(hw::CHIP_HOST_INT_ENABLE, hw::KTZ_ORV_INTERRUPT_DISABLE);
    return st & hw::KTZ_ORV_I2C_INT;
  }

  bool cmd(u8 code, u8 byte) {
    wr16(hw::I2C_REG_COMMAND, hw::i2c_command_word(byte, code));
    return wait();
  }
  bool cmd1(u8 code) {
    wr8(hw::I2C_REG_COMMAND, code);
    return wait();
  }
  // As the firmware: a stop is followed by a busy poll, not by a completion wait.
  void stop() { wr8(hw::I2C_REG_COMMAND, hw::I2C_CMD_STOP); }
  unsigned busy_wait() {
    unsigned polls = 0;
    while ((status() & hw::I2C_STATUS_BUSY) && polls < 20000) ++polls;
    return polls;
  }

  void setup() {
    wr8(hw::I2C_REG_DIVIDER, hw::I2C_DIVIDER_100KHZ);
    wr8(hw::I2C_REG_SETUP_13, hw::I2C_SETUP_13_VALUE);
    wr8(hw::I2C_REG_SETUP_14, hw::I2C_SETUP_14_VALUE);
    wr8(hw::I2C_REG_SETUP_15, hw::I2C_SETUP_15_VALUE);
    wr8(hw::I2C_REG_LINES, hw::I2C_LINE_RESET_ASSERT);
    wr8(hw::I2C_REG_LINES, hw::I2C_LINE_RELEASE);
    wr8(hw::I2C_REG_SETUP_9, 0);
    wr8(hw::I2C_REG_SETUP_10, 0);
    wr8(hw::I2C_REG_ERR_CLEAR, 0);
    wr8(hw::I2C_REG_SETUP_11, hw::I2C_SETUP_11_VALUE);
    wr8(hw::I2C_REG_ERR_CLEAR, 0);
  }

  // Address phase and offset bytes; answers false on any failure.
  bool address_phase(u8 addr, u32 offset, int offset_width) {
    if (offset_width == 2) return true;
    bool ok = cmd(hw::I2C_CMD_START, addr) && acked() && !errors() && lines() == hw::I2C_LINES_HELD;
    if (!ok) return false;
    if (offset_width == 1 && !(cmd(hw::I2C_CMD_SEND, static_cast<u8>(offset >> 8)) && acked()))
      return false;
    return cmd(hw::I2C_CMD_SEND, static_cast<u8>(offset)) && acked() && !errors();
  }

  // Read `count` bytes; answers the bytes received.
  unsigned read(u8 addr, u32 offset, int offset_width, std::span<u8> out) {
    if (!address_phase(addr, offset, offset_width)) {
      stop();
      busy_wait();
      return 0;
    }
    if (!cmd(hw::I2C_CMD_RESTART_READ, static_cast<u8>(addr | 1)) || !acked() || errors()) return 0;
    unsigned got = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      if (!cmd1(hw::I2C_CMD_RECV) || !acked() || errors()) {
        stop();
        busy_wait();
        return got;
      }
      out[got++] = rd8(hw::I2C_REG_DATA);
    }
    if (cmd1(hw::I2C_CMD_RECV_LAST) && !errors()) out[got++] = rd8(hw::I2C_REG_DATA);
    stop();
    busy_wait();
    return got;
  }

  // One chunk: address phase, offset, data, stop, then write-cycle polling. Answers the bytes
  // sent and stores the number of refused probes.
  unsigned write_chunk(u8 addr, u32 offset, int offset_width, std::span<const u8> data,
                       unsigned* refused_probes = nullptr) {
    if (offset_width == 2) {
      if (!cmd(hw::I2C_CMD_START, addr) || !acked()) {
        stop();
        busy_wait();
        return 0;
      }
    } else if (!address_phase(addr, offset, offset_width)) {
      return 0;  // as the HAL: no stop after a refused offset
    }
    unsigned sent = 0;
    for (u8 b : data) {
      if (!cmd(hw::I2C_CMD_SEND, b) || !acked() || errors()) break;
      ++sent;
    }
    stop();
    busy_wait();
    unsigned failed = 0;
    for (; failed < 200; ++failed) {
      bool ok = cmd(hw::I2C_CMD_PROBE, addr) && acked();
      stop();
      busy_wait();
      if (ok) break;
    }
    if (refused_probes) *refused_probes = failed;
    return sent;
  }

  // Page-split write as the HAL does it.
  unsigned write(u8 addr, u32 offset, int offset_width, u32 page, std::span<const u8> data) {
    unsigned total = 0;
    while (total < data.size()) {
      u32 at = offset + total;
      u32 chunk = std::min<u32>(static_cast<u32>(data.size() - total), page - at % page);
      unsigned n = write_chunk(addr, at, offset_width, data.subspan(total, chunk));
      total += n;
      if (n == 0) break;
    }
    return total;
  }

  // Staged recovery of the bus; answers the stage map.
  unsigned recover() {
    unsigned map = 0x01;
    stop();
    busy_wait();
    auto healthy = [&] {
      return !errors() && lines() == hw::I2C_LINES_IDLE && !(status() & hw::I2C_STATUS_BUSY);
    };
    if (healthy()) return map;
    wr8(hw::I2C_REG_LINES, hw::I2C_LINE_RESET_ASSERT);
    wr8(hw::I2C_REG_LINES, hw::I2C_LINE_RELEASE);
    wr8(hw::I2C_REG_ERR_CLEAR, 0);
    map |= 0x02;
    if (healthy()) return map;
    wr8(hw::I2C_REG_ERR_CLEAR, 0);
    map |= 0x04;
    if (healthy()) return map;
    for (int i = 0; i < 11 && lines() != hw::I2C_LINES_IDLE; ++i) {
      wr8(hw::I2C_REG_LINES, hw::I2C_LINE_CLOCK_LOW);
      wr8(hw::I2C_REG_LINES, hw::I2C_LINE_RELEASE);
    }
    stop();
    busy_wait();
    wr8(hw::I2C_REG_ERR_CLEAR, 0);
    map |= 0x08;
    if (healthy()) return map;
    for (u32 bit : {hw::GPO_MUX_RESET_BUS5, hw::GPO_MUX_RESET_BUS6, hw::GPO_MUX_RESET_BUS7}) {
      wr32(hw::CHIP_GPO_CONTROL, 0);
      wr32(hw::CHIP_GPO_CONTROL, bit);
      wr32(hw::CHIP_GPO_CONTROL, 0);
    }
    wr8(hw::I2C_REG_ERR_CLEAR, 0);
    map |= 0x10;
    if (healthy()) return map;
    wr32(hw::CHIP_GPO_CONTROL, hw::GPO_MUX_RESET_LINE);
    wr32(hw::CHIP_GPO_CONTROL, 0);
    map |= 0x20;
    return map;
  }

  // Multiplexer selection: control byte 0, then the bus's bit.
  bool mux_write(u8 control) {
    unsigned n = write_chunk(hw::I2C_ADDR_MUX, 0, 2, std::span<const u8>(&control, 1));
    return n == 1;
  }
};

}  // namespace chiptest
