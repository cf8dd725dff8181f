// A SAS disk: a SCSI block device over the same medium store as the SATA drive model.
#include <algorithm>
#include <cstring>

#include "sas_internal.h"

namespace emu::sas {

namespace {

constexpr u8 KEY_ILLEGAL = 0x05, KEY_MEDIUM = 0x03;
constexpr u8 ASC_INVALID_OPCODE = 0x20, ASC_LBA_RANGE = 0x21, ASC_INVALID_CDB = 0x24;

sas_scsi_result give(const std::vector<u8>& v, u8* data, u32 length) {
  sas_scsi_result r;
  r.transferred = std::min<u32>(length, static_cast<u32>(v.size()));
  if (r.transferred) std::memcpy(data, v.data(), r.transferred);
  return r;
}

sas_scsi_result inquiry(const disk& k, const u8* cdb, u8* data, u32 length) {
  sas_scsi_result r;
  const u32 alloc = std::min<u32>(length, static_cast<u32>(get_be(&cdb[3], 2)));
  if (!(cdb[1] & 1)) {
    std::vector<u8> q(96, 0);
    q[2] = 0x06;
    q[3] = 0x02;
    q[4] = static_cast<u8>(q.size() - 5);
    q[7] = 0x02;  // command queuing
    put_text(&q[8], k.c.vendor, 8);
    put_text(&q[16], k.c.product, 16);
    put_text(&q[32], k.c.revision, 4);
    return give(q, data, alloc);
  }
  // The room for the longest page up front: growing from the 4-byte header inside the inserts
  // below trips the compiler's bounds warning on sanitizer builds.
  std::vector<u8> v;
  v.reserve(64);
  v.assign(4, 0);
  v[1] = cdb[2];
  switch (cdb[2]) {
    case 0x00:
      v.insert(v.end(), {0x00, 0x80, 0x83});
      break;
    case 0x80:
      v.insert(v.end(), k.c.serial.begin(), k.c.serial.end());
      break;
    case 0x83: {
      // NAA identifier of the logical unit, then the target port's SAS address.
      const u8 head[4] = {0x01, 0x03, 0x00, 0x08};
      v.insert(v.end(), head, head + 4);
      for (int i = 7; i >= 0; --i) v.push_back(static_cast<u8>(k.c.sas_address >> (8 * i)));
      const u8 port[4] = {0x61, 0x93, 0x00, 0x08};
      v.insert(v.end(), port, port + 4);
      for (int i = 7; i >= 0; --i) v.push_back(static_cast<u8>(k.c.sas_address >> (8 * i)));
      break;
    }
    default:
      check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
      return r;
  }
  put_be(&v[2], v.size() - 4, 2);
  return give(v, data, alloc);
}

sas_scsi_result transfer(disk& k, bool write, u64 lba, u32 blocks, u8* data, u32 length) {
  sas_scsi_result r;
  if (lba > k.c.capacity_sectors || blocks > k.c.capacity_sectors - lba) {
    check_condition(&r, KEY_ILLEGAL, ASC_LBA_RANGE);
    return r;
  }
  const u64 bytes = static_cast<u64>(blocks) * k.c.sector_size;
  if (bytes > length) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  const u64 at = lba * k.c.sector_size;
  const bool ok = write ? sata::store_write(&k.medium, at, data, bytes)
                        : sata::store_read(&k.medium, at, data, bytes);
  if (!ok) {
    check_condition(&r, KEY_MEDIUM, write ? 0x0C : 0x11);
    return r;
  }
  r.transferred = static_cast<u32>(bytes);
  return r;
}

}  // namespace

sas_scsi_result disk_command(disk& k, const u8* cdb, u8* data, u32 length) {
  sas_scsi_result r;
  const u64 last = k.c.capacity_sectors ? k.c.capacity_sectors - 1 : 0;
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1B:  // START STOP UNIT
    case 0x35:  // SYNCHRONIZE CACHE (10)
    case 0x91:  // SYNCHRONIZE CACHE (16)
      return r;
    case 0x03: {  // REQUEST SENSE: nothing pending
      std::vector<u8> s(18, 0);
      s[0] = 0x70;
      s[7] = 10;
      return give(s, data, std::min<u32>(length, cdb[4]));
    }
    case 0x12:
      return inquiry(k, cdb, data, length);
    case 0x25: {  // READ CAPACITY (10)
      std::vector<u8> v(8, 0);
      put_be(&v[0], std::min<u64>(last, 0xFFFFFFFFu), 4);
      put_be(&v[4], k.c.sector_size, 4);
      return give(v, data, length);
    }
    case 0x9E:  // SERVICE ACTION IN: READ CAPACITY (16)
      if ((cdb[1] & 0x1F) == 0x10) {
        std::vector<u8> v(32, 0);
        put_be(&v[0], last, 8);
        put_be(&v[8], k.c.sector_size, 4);
        return give(v, data, std::min<u32>(length, static_cast<u32>(get_be(&cdb[10], 4))));
      }
      break;
    case 0x28:
    case 0x2A:
      return transfer(k, cdb[0] == 0x2A, get_be(&cdb[2], 4), static_cast<u32>(get_be(&cdb[7], 2)),
                      data, length);
    case 0x88:
    case 0x8A:
      return transfer(k, cdb[0] == 0x8A, get_be(&cdb[2], 8), static_cast<u32>(get_be(&cdb[10], 4)),
                      data, length);
    case 0xA0: {  // REPORT LUNS: LUN 0
      std::vector<u8> v(16, 0);
      v[3] = 8;
      return give(v, data, length);
    }
    default:
      break;
  }
  check_condition(&r, KEY_ILLEGAL, ASC_INVALID_OPCODE);
  return r;
}

}  // namespace emu::sas
