// The ATAPI device model: a few ATA commands and the SCSI commands carried in PACKET.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "emu/sata/atapi_device.h"
#include "hw/ahci_regs.h"
#include "hw/ata.h"
#include "hw/scsi.h"
#include "sata_internal.h"

namespace emu {

struct atapi_device {
  atapi_config cfg;
  std::mutex mu;
  bool powered = true;
  bool medium = true;
  u8 sense_key = 0, asc = 0, ascq = 0;  // latched for REQUEST SENSE
  atapi_counters counters;
};

namespace {

using namespace hw;

atapi_device& A(void* p) { return *static_cast<atapi_device*>(p); }

void good(ata_result* r) {
  r->end = ata_end::done;
  r->status = ATA_STS_GOOD;
  r->error = 0;
}

// CHECK CONDITION: ERR in the status, the sense key in the error register's high nibble.
void check_condition(atapi_device& d, ata_result* r, u8 key, u8 asc, u8 ascq) {
  d.sense_key = key;
  d.asc = asc;
  d.ascq = ascq;
  ++d.counters.check_conditions;
  r->end = ata_end::done;
  r->status = ATA_STS_GOOD | ATA_STS_ERR;
  r->error = static_cast<u8>(key << ATAPI_ERR_SENSE_KEY_SHIFT) |
             (key == SK_ILLEGAL_REQUEST ? ATA_ERR_ABRT : 0);
}

// The device's lock is dropped while data moves (see ata_device.h).
thread_local std::unique_lock<std::mutex>* t_lock;

bool send(const ata_data_path& data, ata_result* r, const u8* src, size_t len) {
  if (len == 0) return true;
  t_lock->unlock();
  const ata_xfer_status st = data.to_host(data.ctx, src, len);
  t_lock->lock();
  if (st == ata_xfer_status::ok) return true;
  r->end = ata_end::transport;
  r->xfer = st;
  return false;
}

void build_identify_packet(const atapi_device& d, u8 out[512]) {
  std::memset(out, 0, 512);
  auto put = [&](unsigned w, u16 v) {
    out[2 * w] = static_cast<u8>(v);
    out[2 * w + 1] = static_cast<u8>(v >> 8);
  };
  put(ATA_ID_CONFIG,
      ATAPI_ID_CONFIG_ATAPI |
          static_cast<u16>((d.cfg.peripheral_type & 0x1F) << ATAPI_ID_CONFIG_TYPE_SHIFT) |
          ATAPI_ID_CONFIG_REMOVABLE);
  sata::put_ata_string(out + 2 * ATA_ID_SERIAL, d.cfg.serial, 20);
  sata::put_ata_string(out + 2 * ATA_ID_FW_REV, d.cfg.firmware, 8);
  sata::put_ata_string(out + 2 * ATA_ID_MODEL, d.cfg.model, 40);
  put(ATA_ID_CAPABILITY, ATA_ID_CAP_DMA | ATA_ID_CAP_LBA);
  put(ATA_ID_FIELD_VALID, 0x0006);
  put(ATA_ID_PIO_MODES, 0x0003);
  put(ATA_ID_SATA_CAPABILITY, ATA_ID_SATA_GEN1 | ATA_ID_SATA_GEN2);
  put(ATA_ID_MAJOR_VER, 0x03F0);
  put(ATA_ID_COMMAND_SET_1, ATA_ID_CS1_PM | ATA_ID_CS1_NOP | (1u << 4));  // PACKET feature set
  put(ATA_ID_COMMAND_SET_2, ATA_ID_CS2_VALID);
  put(ATA_ID_CFSSE, ATA_ID_CSX_VALID);
  put(ATA_ID_CFS_ENABLE_1, ATA_ID_CS1_PM | ATA_ID_CS1_NOP | (1u << 4));
  put(ATA_ID_UDMA_MODES, 0x203F);
  out[2 * ATA_ID_INTEGRITY] = ATA_ID_INTEGRITY_SIGNATURE;
  sata::set_checksum(out);
}

void put_text(u8* at, const std::string& s, size_t n) {
  for (size_t i = 0; i < n; ++i) at[i] = static_cast<u8>(i < s.size() ? s[i] : ' ');
}

void put_be16(u8* at, u16 v) {
  at[0] = static_cast<u8>(v >> 8);
  at[1] = static_cast<u8>(v);
}

// Version descriptors: the primary command set, and the device's own command set (streaming
// commands for a tape, multimedia commands for an optical drive).
constexpr u16 VERSION_SPC4 = 0x0460;
constexpr u16 VERSION_SSC3 = 0x0400;
constexpr u16 VERSION_MMC5 = 0x05A0;

// The pages a host may ask for: the list, the unit serial number and the vendor page 0xCC (the
// model's firmware identity).
constexpr u8 VPD_SUPPORTED = 0x00;
constexpr u8 VPD_SERIAL = 0x80;
constexpr u8 VPD_VENDOR_CC = 0xCC;
constexpr size_t VPD_VENDOR_CC_BYTES = 36;
constexpr size_t SERIAL_MAX = 40;

void scsi_inquiry(atapi_device& d, const ata_command& c, const ata_data_path& data, ata_result* r) {
  const u8* cdb = c.packet.data();
  const size_t alloc = cdb[4] | static_cast<size_t>(cdb[3]) << 8;
  const u8 type = d.cfg.peripheral_type & 0x1F;
  if (cdb[1] & 0x01) {
    u8 page[64] = {};
    page[0] = type;
    page[1] = cdb[2];
    size_t length = 0;
    switch (cdb[2]) {
      case VPD_SUPPORTED:
        page[4] = VPD_SUPPORTED;
        page[5] = VPD_SERIAL;
        page[6] = VPD_VENDOR_CC;
        length = 3;
        break;
      case VPD_SERIAL:
        length = std::min(d.cfg.serial.size(), SERIAL_MAX);
        put_text(page + 4, d.cfg.serial, length);
        break;
      case VPD_VENDOR_CC:
        length = VPD_VENDOR_CC_BYTES - 4;
        put_text(page + 4, d.cfg.firmware, 8);
        put_text(page + 12, d.cfg.model, 24);
        break;
      default:
        return check_condition(d, r, SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
    }
    put_be16(page + 2, static_cast<u16>(length));
    if (send(data, r, page, std::min(alloc, length + 4))) good(r);
    return;
  }
  if (cdb[2] != 0) return check_condition(d, r, SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
  u8 inq[96] = {};
  inq[0] = type;
  inq[1] = 0x80;  // removable medium
  inq[2] = 0x06;  // SPC-4
  inq[3] = 0x02;
  inq[4] = sizeof inq - 5;
  put_text(inq + 8, d.cfg.vendor, 8);
  put_text(inq + 16, d.cfg.model, 16);
  put_text(inq + 32, d.cfg.firmware.substr(0, 4), 4);
  put_be16(inq + 58, VERSION_SPC4);
  put_be16(inq + 60, type == SCSI_PERIPHERAL_TAPE ? VERSION_SSC3 : VERSION_MMC5);
  if (send(data, r, inq, std::min(alloc, sizeof inq))) good(r);
}

// One LUN, LUN 0.
void scsi_report_luns(atapi_device& d, const ata_command& c, const ata_data_path& data,
                      ata_result* r) {
  const u8* cdb = c.packet.data();
  const size_t alloc = static_cast<size_t>(cdb[6]) << 24 | static_cast<size_t>(cdb[7]) << 16 |
                       static_cast<size_t>(cdb[8]) << 8 | cdb[9];
  if (alloc < 16) return check_condition(d, r, SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
  u8 list[16] = {};
  list[3] = 8;
  if (send(data, r, list, sizeof list)) good(r);
}

void scsi_request_sense(atapi_device& d, const ata_command& c, const ata_data_path& data,
                        ata_result* r) {
  u8 sense[18] = {};
  sense[0] = 0x70;
  sense[2] = d.sense_key;
  sense[7] = sizeof sense - 8;
  sense[12] = d.asc;
  sense[13] = d.ascq;
  d.sense_key = d.asc = d.ascq = 0;
  if (send(data, r, sense, std::min<size_t>(c.packet[4], sizeof sense))) good(r);
}

void scsi_mode_sense(atapi_device& d, const ata_command& c, const ata_data_path& data,
                     ata_result* r) {
  const u8* cdb = c.packet.data();
  const bool ten = cdb[0] == SCSI_MODE_SENSE_10;
  const u8 page = cdb[2] & 0x3F;
  // One page per kind: the CD capabilities page or the tape device configuration page.
  const u8 own = d.cfg.peripheral_type == SCSI_PERIPHERAL_TAPE ? 0x10 : 0x2A;
  if (page != own && page != 0x3F)
    return check_condition(d, r, SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
  u8 buf[64] = {};
  const size_t hdr = ten ? 8 : 4;
  u8* p = buf + hdr;
  p[0] = own;
  p[1] = own == 0x2A ? 0x14 : 0x0E;
  const size_t total = hdr + 2 + p[1];
  if (ten) {
    buf[0] = static_cast<u8>((total - 2) >> 8);
    buf[1] = static_cast<u8>(total - 2);
  } else {
    buf[0] = static_cast<u8>(total - 1);
  }
  const size_t alloc = ten ? (cdb[7] << 8 | cdb[8]) : cdb[4];
  if (send(data, r, buf, std::min(alloc, total))) good(r);
}

void run_packet(atapi_device& d, const ata_command& c, const ata_data_path& data, ata_result* r) {
  ++d.counters.packets;
  r->pio = !(c.features & 0x01);
  r->d2h_after_pio = true;
  switch (c.packet[0]) {
    case SCSI_TEST_UNIT_READY:
      if (!d.medium) return check_condition(d, r, SK_NOT_READY, ASC_MEDIUM_NOT_PRESENT, 0);
      return good(r);
    case SCSI_REQUEST_SENSE:
      return scsi_request_sense(d, c, data, r);
    case SCSI_INQUIRY:
      return scsi_inquiry(d, c, data, r);
    case SCSI_REPORT_LUNS:
      return scsi_report_luns(d, c, data, r);
    case SCSI_MODE_SENSE_6:
    case SCSI_MODE_SENSE_10:
      return scsi_mode_sense(d, c, data, r);
    default:
      return check_condition(d, r, SK_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
  }
}

u32 op_signature(void*) { return SIG_ATAPI; }
bool op_powered(void* p) {
  std::lock_guard<std::mutex> g(A(p).mu);
  return A(p).powered;
}
bool op_ready(void*) { return true; }
void op_reset(void* p) {
  std::lock_guard<std::mutex> g(A(p).mu);
  ++A(p).counters.resets;
}
ata_queue_answer op_queue(void*, const ata_command& c, unsigned) {
  return c.command == ATA_CMD_READ_FPDMA_QUEUED || c.command == ATA_CMD_WRITE_FPDMA_QUEUED
             ? ata_queue_answer::refused
             : ata_queue_answer::not_queued;
}
ata_plan op_plan(void*, const ata_command&) { return {}; }

void op_execute(void* p, const ata_command& c, unsigned, const ata_data_path& data, ata_result* r) {
  atapi_device& d = A(p);
  std::unique_lock<std::mutex> lk(d.mu);
  t_lock = &lk;
  *r = {};
  ++d.counters.commands;
  switch (c.command) {
    case ATA_CMD_IDENTIFY:
      // The standard way a host learns it has a packet device: the abort carries the signature.
      r->status = ATA_STS_GOOD | ATA_STS_ERR;
      r->error = ATA_ERR_ABRT;
      r->count = 1;
      r->lba = 0x01 | static_cast<u64>(SIG_ATAPI >> 16 & 0xFF) << 8 |
               static_cast<u64>(SIG_ATAPI >> 24) << 16;
      return;
    case ATA_CMD_IDENTIFY_PACKET: {
      u8 page[512];
      build_identify_packet(d, page);
      r->pio = true;
      if (send(data, r, page, sizeof page)) good(r);
      return;
    }
    case ATA_CMD_PACKET:
      return run_packet(d, c, data, r);
    case ATA_CMD_CHECK_POWER_MODE:
      good(r);
      r->count = ATA_POWER_ACTIVE;
      return;
    case ATA_CMD_SET_FEATURES:
      return good(r);
    default:
      r->status = ATA_STS_GOOD | ATA_STS_ERR;
      r->error = ATA_ERR_ABRT;
      return;
  }
}

void op_set_power(void* p, bool on) {
  std::lock_guard<std::mutex> g(A(p).mu);
  A(p).powered = on;
}

void op_ncq_violation(void*, ata_result* r) {
  r->status = ATA_STS_GOOD | ATA_STS_ERR;
  r->error = ATA_ERR_ABRT;
}

constexpr ata_device_ops kAtapiOps = {
    .signature = op_signature,
    .powered = op_powered,
    .link_trainable = op_powered,
    .ready_after_reset = op_ready,
    .reset = op_reset,
    .set_power = op_set_power,
    .queue = op_queue,
    .plan = op_plan,
    .execute = op_execute,
    .ncq_violation = op_ncq_violation,
};

}  // namespace

atapi_ptr atapi_create(const atapi_config& cfg, std::string* error) {
  if (cfg.peripheral_type != SCSI_PERIPHERAL_CDROM && cfg.peripheral_type != SCSI_PERIPHERAL_TAPE) {
    *error = "ATAPI peripheral type must be 1 (tape) or 5 (CD/DVD)";
    return atapi_ptr(nullptr, atapi_destroy);
  }
  atapi_ptr d(new atapi_device, atapi_destroy);
  d->cfg = cfg;
  d->medium = cfg.medium_present;
  return d;
}

void atapi_destroy(atapi_device* d) { delete d; }

ata_device atapi_device_handle(atapi_device* d) {
  ata_device dev;
  dev.ops = &kAtapiOps;
  dev.self = d;
  return dev;
}

void atapi_set_medium(atapi_device* d, bool present) {
  std::lock_guard<std::mutex> g(d->mu);
  d->medium = present;
}

atapi_counters atapi_get_counters(atapi_device* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->counters;
}

}  // namespace emu
