// Register layout of the software-RAID adapter's platform chip, as its memory BAR presents it.
//
// Shared by the chip's HAL driver in the module and by the chip model; neither sees the other.
// Offsets are bytes from the start of the BAR; all registers are little-endian.
//
// The BAR holds:
//   0x0000  I2C character engine 0 (16 bytes; engine n at 0x0000 + 16 * n)
//   0x0010  block-transfer data (2 bytes; engine 1's block overlaps it, see below)
//   0x0020  block-transfer control (4 bytes)
//   0x1000  host interrupt status (read clears)
//   0x1004  host interrupt enable (0 at reset)
//   0x1040  output register (bus resets, multiplexer reset, FET switch)
#pragma once

#include "kernel/types.h"

namespace hw {

inline constexpr u32 CHIP_BAR_SIZE = 8192;

// ---- I2C character engines ------------------------------------------------------------------
inline constexpr u32 CHIP_I2C_ENGINE_BASE = 0x0000;
inline constexpr u32 CHIP_I2C_ENGINE_STRIDE = 16;
inline constexpr u32 CHIP_I2C_ENGINE_COUNT = 2;  // engine 1 has no bus of its own (see BTE)

// Offsets within an engine's 16 bytes.
inline constexpr u32 I2C_REG_STATUS = 0;     // u16 read
inline constexpr u32 I2C_REG_ERR_CLEAR = 1;  // u8 write: 0 clears the error bits
inline constexpr u32 I2C_REG_DATA = 2;       // u8 read: the byte received last
inline constexpr u32 I2C_REG_COMMAND = 4;    // u16 write (byte << 8 | code), or u8 write (code)
inline constexpr u32 I2C_REG_LINES = 8;      // u8: read line levels / write line control
inline constexpr u32 I2C_REG_SETUP_9 = 9;    // u8 write, 0 at set-up
inline constexpr u32 I2C_REG_SETUP_10 = 10;  // u8 write, 0 at set-up
inline constexpr u32 I2C_REG_SETUP_11 = 11;  // u8 write, 0xFF at set-up
inline constexpr u32 I2C_REG_DIVIDER = 12;   // u8 write: clock divider
inline constexpr u32 I2C_REG_SETUP_13 = 13;  // u8 write, 0x62 at set-up
inline constexpr u32 I2C_REG_SETUP_14 = 14;  // u8 write, 0x0F at set-up
inline constexpr u32 I2C_REG_SETUP_15 = 15;  // u8 write, 0x00 at set-up

inline constexpr u8 I2C_SETUP_9_VALUE = 0x00;
inline constexpr u8 I2C_SETUP_10_VALUE = 0x00;
inline constexpr u8 I2C_SETUP_11_VALUE = 0xFF;
inline constexpr u8 I2C_SETUP_13_VALUE = 0x62;
inline constexpr u8 I2C_SETUP_14_VALUE = 0x0F;
inline constexpr u8 I2C_SETUP_15_VALUE = 0x00;

// Status bits.
inline constexpr u16 I2C_STATUS_BUSY = 1u << 0;     // bus busy: held by the master or a line low
inline constexpr u16 I2C_STATUS_ACK = 1u << 3;      // last address or data byte acknowledged
inline constexpr u16 I2C_STATUS_ERR_BUS = 1u << 4;  // start or stop with a line held low
inline constexpr u16 I2C_STATUS_ERR_SEQUENCE = 1u << 6;  // command not valid in the bus state
inline constexpr u16 I2C_STATUS_ERR_RESET = 1u << 13;    // command while the engine is in reset
inline constexpr u16 I2C_STATUS_ERR_TIMEOUT = 1u << 14;  // clock held low by a device
inline constexpr u16 I2C_STATUS_ERR_ARB = 1u << 15;      // arbitration lost: SDA low while sending
inline constexpr u16 I2C_STATUS_ERR_MASK = 0xE050;
static_assert((I2C_STATUS_ERR_BUS | I2C_STATUS_ERR_SEQUENCE | I2C_STATUS_ERR_RESET |
               I2C_STATUS_ERR_TIMEOUT | I2C_STATUS_ERR_ARB) == I2C_STATUS_ERR_MASK);

// Command codes (low byte of the command word; the high byte is the address or data byte).
inline constexpr u8 I2C_CMD_PROBE = 0x01;         // start and send the address (no data phase)
inline constexpr u8 I2C_CMD_SEND = 0x80;          // send the byte
inline constexpr u8 I2C_CMD_START = 0x81;         // start and send the address byte
inline constexpr u8 I2C_CMD_STOP = 0x82;          // stop
inline constexpr u8 I2C_CMD_RECV_LAST = 0x84;     // receive a byte, no acknowledge
inline constexpr u8 I2C_CMD_RESTART_READ = 0x85;  // repeated start, address byte with read bit
inline constexpr u8 I2C_CMD_RECV = 0x8C;          // receive a byte and acknowledge it

inline constexpr u16 i2c_command_word(u8 byte, u8 code) {
  return static_cast<u16>((static_cast<u16>(byte) << 8) | code);
}

// Line register: reads give the levels, writes drive the engine's own outputs.
inline constexpr u8 I2C_LINES_SCL = 1u << 0;                         // read: SCL high
inline constexpr u8 I2C_LINES_SDA = 1u << 1;                         // read: SDA high
inline constexpr u8 I2C_LINES_IDLE = I2C_LINES_SCL | I2C_LINES_SDA;  // 3: both high
inline constexpr u8 I2C_LINES_HELD = I2C_LINES_SDA;                  // 2: master holds SCL low
inline constexpr u8 I2C_LINE_CTRL_SCL = 1u << 4;                     // write: release SCL
inline constexpr u8 I2C_LINE_CTRL_SDA = 1u << 5;                     // write: release SDA
inline constexpr u8 I2C_LINE_CTRL_RESET = 1u << 7;  // write: hold the engine in reset
inline constexpr u8 I2C_LINE_RESET_ASSERT = 0xB0;   // reset, both lines released
inline constexpr u8 I2C_LINE_RELEASE = 0x30;        // both lines released, running
inline constexpr u8 I2C_LINE_CLOCK_LOW = 0x20;      // SCL driven low, SDA released (one pulse
                                                    // is CLOCK_LOW then RELEASE)
static_assert(I2C_LINE_RESET_ASSERT ==
              (I2C_LINE_CTRL_RESET | I2C_LINE_CTRL_SDA | I2C_LINE_CTRL_SCL));
static_assert(I2C_LINE_RELEASE == (I2C_LINE_CTRL_SDA | I2C_LINE_CTRL_SCL));

// Clock: rate = I2C_CLOCK_REF_HZ / (2 * divider).
inline constexpr u32 I2C_CLOCK_REF_HZ = 4'000'000;
inline constexpr u8 I2C_DIVIDER_100KHZ = 20;

// ---- block-transfer unit --------------------------------------------------------------------
inline constexpr u32 CHIP_BTE_DATA = 0x0010;     // byte 0: offset, or the byte read; byte 1: data
inline constexpr u32 CHIP_BTE_CONTROL = 0x0020;  // four control bytes
inline constexpr u32 BTE_DATA_OFFSET = 0;
inline constexpr u32 BTE_DATA_VALUE = 1;
inline constexpr u32 BTE_CTRL_STATUS = 0;     // read: status; write BTE_STATUS_ACK_CLEAR after use
inline constexpr u32 BTE_CTRL_ADDRESS = 1;    // write: device address | 1, starts the operation
inline constexpr u32 BTE_CTRL_OP = 2;         // BTE_OP_*
inline constexpr u32 BTE_CTRL_DIRECTION = 3;  // 0 write, 1 read

inline constexpr u8 BTE_STATUS_BUSY = 1u << 0;
inline constexpr u8 BTE_STATUS_ACK_CLEAR = 1u << 1;  // write: clears error and not-acknowledged
inline constexpr u8 BTE_STATUS_ERROR = 1u << 2;
inline constexpr u8 BTE_STATUS_NACK = 1u << 3;
inline constexpr u8 BTE_ADDRESS_GO = 1u << 0;
inline constexpr u8 BTE_OP_READ = 1;
inline constexpr u8 BTE_OP_WRITE = 2;
inline constexpr u8 BTE_DIRECTION_WRITE = 0;
inline constexpr u8 BTE_DIRECTION_READ = 1;

// Engine 1's register block (0x10..0x1F) overlaps the block-transfer data bytes. The chip gives
// engine 1 no bus: its byte accesses at 0x10/0x11 are the block-transfer data, its 16-bit status
// reads 0 (idle, no errors), its line register reads both lines high, and its commands, line
// control and set-up writes do nothing.

// ---- host interrupt -------------------------------------------------------------------------
inline constexpr u32 CHIP_HOST_INT_STATUS = 0x1000;  // u32, read clears
inline constexpr u32 CHIP_HOST_INT_ENABLE = 0x1004;  // u32
inline constexpr u32 KTZ_ORV_I2C_INT = 1u << 0;      // an I2C step (not a stop) or BTE op finished
inline constexpr u32 KTZ_ORV_INTERRUPT_ENABLE = 1;
inline constexpr u32 KTZ_ORV_INTERRUPT_DISABLE = 0;
inline constexpr unsigned CHIP_MSIX_VECTOR = 0;  // the chip signals on MSI-X vector 0

// ---- output register ------------------------------------------------------------------------
inline constexpr u32 CHIP_GPO_CONTROL = 0x1040;  // u32, written whole
inline constexpr u32 GPO_IDLE = 0;
// With the in-band multiplexer:
inline constexpr u32 GPO_MUX_RESET_BUS5 = 1u << 0;
inline constexpr u32 GPO_MUX_RESET_BUS6 = 1u << 1;
inline constexpr u32 GPO_MUX_RESET_BUS7 = 1u << 2;
inline constexpr u32 GPO_MUX_RESET_LINE = 1u << 3;  // multiplexer reset asserted
// With FET switches:
inline constexpr u32 GPO_FET_RESET_BUS5 = 1u << 0;
inline constexpr u32 GPO_FET_CONNECT_BUS5 = 1u << 2;  // FET closed: bus 5 joins bus 0

// ---- GPIO pins ------------------------------------------------------------------------------
// A test board's cable CPLD hangs on pins 18-24; no product board serves them.
inline constexpr u32 CHIP_GPIO_OUT = 0x1044;  // u32: bit n drives output pin n (reads back)
inline constexpr u32 CHIP_GPIO_IN = 0x1048;   // u32 read: bit n is the level of pin n
inline constexpr u32 GPIO_IN_CABLE_CPLD = 1u << 31;  // a cable CPLD serves the cable pins

// ---- in-band multiplexer (on bus 0) ---------------------------------------------------------
inline constexpr u8 MUX_CONNECT_BUS5 = 1u << 0;
inline constexpr u8 MUX_CONNECT_BUS6 = 1u << 1;
inline constexpr u8 MUX_CONNECT_BUS7 = 1u << 2;
inline constexpr u8 MUX_CONNECT_BUS8 = 1u << 3;  // a test board's fourth cable bus
inline constexpr u8 MUX_DISCONNECT_ALL = 0;

}  // namespace hw
