// SCSI-to-ATA translation against the drive model: what reaches the drive as an ATA command,
// what is answered from IDENTIFY or SMART, and what is refused without reaching the drive.
#include <cstring>

#include "ahci_fw.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "hw/pci_ids.h"

namespace ahcitest {
namespace {

using namespace hw;

// Sends SCSI commands to a controller with one modelled drive and checks both ends: status, sense
// and data in the request, and the FIS or command counter on the drive side. Tests first call
// boot, then usually run, which sends a CDB and waits. Tests that must fill the buffer, change the
// request or look at the slot before completion build and send the request themselves. Port flags
// and slots persist between the commands of a test, so order matters there. The sense table at the
// end needs no controller and calls SatSetSense directly.
class Sat : public ahci_fw_test {
 protected:
  // The drive has to be attached before bring_up and scan so that port 0 has a device when
  // requests are sent to it. The argument of small is a sector count: 1 << 30 sectors of 512 bytes
  // make 512 GiB.
  emu::sata_drive* boot(emu::sata_drive_config cfg = small(1ull << 30)) {
    controller& c = add_controller(6);
    emu::sata_drive* d = attach(c, 0, cfg);
    bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE);
    scan();
    return d;
  }
  // Sends and waits; the request when it completed.
  physical_request* run(std::initializer_list<u8> cdb, u32 bytes, bool write = false) {
    physical_request* r = request(0, cdb, bytes, write);
    send(r);
    // A timeout is recorded but does not stop the test, because the fatal ASSERT form cannot be
    // used in a function that returns a value. The caller then goes on with a request that has not
    // completed.
    EXPECT_TRUE(ztest::wait_for([&] { return done(r); }, 2 * HZ, 1));
    return r;
  }
  // Like asc, this reads fixed-format sense, with the key in byte 2 and the ASC in byte 12.
  // Descriptor format moves them to bytes 1 and 2, so neither helper fits a port that has been
  // switched to it.
  static u8 key(physical_request* r) { return ahci_sense(r)[2] & 0xF; }
  static u8 asc(physical_request* r) { return ahci_sense(r)[12]; }
  // Widening to u32 before the shift matters: a top byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  static u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
  // The FIS of the command most recently given a slot on port 0.
  const u8* last_fis() { return port(0)->slots[port(0)->last_slot].pAhciCmd; }
};

TEST_F(Sat, InquiryCopiesWhatTheAllocationTakes) {
  emu::sata_drive_config cfg = small();
  cfg.model = "ZEMU MODEL NUMBER 1234";
  cfg.firmware = "AB12    ";
  boot(cfg);
  physical_request* r = run({0x12, 0, 0, 0, 96, 0}, 96);
  EXPECT_EQ(r->iop_error, IOP_ERR_DATA_SHORT);
  // The answer has 36 bytes, so a 96-byte buffer leaves 96 - 36 = 60. A short answer is reported
  // in iop_error while the SCSI status stays GOOD.
  EXPECT_EQ(r->iop_residual, 60u);
  EXPECT_EQ(r->iop_scsi_status, SCSI_STATUS_GOOD);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data(r)) + 8, 8), "ATA     ");
  // The 22-character model is cut to the 16 bytes of the product field.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data(r)) + 16, 16), "ZEMU MODEL NUMBE");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data(r)) + 32, 4), "AB12");  // last four blank
  EXPECT_EQ(data(r)[2], 5);
  EXPECT_EQ(data(r)[4], 0x38);
  EXPECT_TRUE(port(0)->Flags & PORT_FLAG_NCQ);
  EXPECT_TRUE(port(0)->Flags & PORT_FLAG_READ_LOG_DMA);
  physical_request* five = run({0x12, 0, 0, 0, 5, 0}, 5);
  EXPECT_EQ(five->iop_error, IOP_ERR_DATA_CUT);
  EXPECT_EQ(data(five)[4], 0x38);
  EXPECT_EQ(data(five)[5], 0);  // nothing past the allocation
}

// ATA gives eight characters of firmware revision and INQUIRY has room for four. ZF000001 yields
// its tail, 0001; the test above covers the blank tail, where the first four are used instead.
TEST_F(Sat, FirmwareRevisionShowsItsLastFourCharacters) {
  emu::sata_drive_config cfg = small();
  cfg.firmware = "ZF000001";
  boot(cfg);
  physical_request* r = run({0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(r->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data(r)) + 32, 4), "0001");
}

TEST_F(Sat, ReadCapacityOfAThreeTerabyteDrive) {
  // That is 5,859,375,000 sectors, more than 32 bits can count, so READ CAPACITY(10) must answer
  // all ones and only the 16-byte form gives the real last LBA.
  const u64 sectors = 3000000000000ull / 512;
  boot(small(sectors));
  physical_request* r10 = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  EXPECT_EQ(r10->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(be32(data(r10)), 0xFFFFFFFFu);
  EXPECT_EQ(be32(data(r10) + 4), 512u);
  physical_request* r16 = run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
  EXPECT_EQ(r16->iop_error, IOP_ERR_DONE);
  // The upper half is 1 here, so the cast to 64 bits before the shift is what keeps it.
  const u64 last = static_cast<u64>(be32(data(r16))) << 32 | be32(data(r16) + 4);
  EXPECT_EQ(last, sectors - 1);
  EXPECT_EQ(be32(data(r16) + 8), 512u);
  // Too short for the answer: no data, failed.
  physical_request* short10 = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4);
  EXPECT_EQ(short10->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(short10->iop_error, IOP_ERR_DATA_CUT);
}

TEST_F(Sat, FiveTwelveEmulationReportsItsExponent) {
  emu::sata_drive_config cfg = small();
  cfg.physical_sector_size = 4096;
  boot(cfg);
  physical_request* r = run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 40);
  EXPECT_EQ(r->iop_error, IOP_ERR_DATA_SHORT);
  EXPECT_EQ(r->iop_residual, 8u);
  // The exponent is the power of two of logical sectors per physical one: 4096 / 512 = 8 = 2^3.
  // The residual of 8 above is the 40-byte buffer less the 32-byte answer.
  EXPECT_EQ(data(r)[13] & 0xF, 3);
  EXPECT_EQ(data(r)[14], 0);
  EXPECT_EQ(data(r)[15], 0);
}

TEST_F(Sat, VpdPages) {
  emu::sata_drive_config cfg = small();
  cfg.serial = "SERIAL-0123456789ABC";
  boot(cfg);
  physical_request* p0 = run({0x12, 1, 0x00, 0, 8, 0}, 8);
  // Byte 3 counts the page codes that follow. Page 83h is listed even though this drive has no
  // world wide name and the request for it below is refused.
  const u8 pages[8] = {0, 0, 0, 4, 0, 0x80, 0x83, 0x89};
  EXPECT_EQ(std::memcmp(data(p0), pages, 8), 0);
  EXPECT_EQ(p0->iop_error, IOP_ERR_DONE);
  physical_request* p80 = run({0x12, 1, 0x80, 0, 24, 0}, 24);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data(p80)) + 4, 20), "SERIAL-0123456789ABC");
  // The allocation length 0x023C is 572, the whole page, while the host buffer has 600 bytes; the
  // difference of 28 is the residual.
  physical_request* p89 = run({0x12, 1, 0x89, 0x02, 0x3C, 0}, 600);
  EXPECT_EQ(p89->iop_error, IOP_ERR_DATA_SHORT);
  EXPECT_EQ(p89->iop_residual, 600u - 572u);
  EXPECT_EQ(data(p89)[56], 0xEC);
  // Without a world wide name page 83h is refused, and so is an unknown page.
  for (u8 page : {u8(0x83), u8(0xB0)}) {
    physical_request* r = run({0x12, 1, page, 0, 32, 0}, 32);
    EXPECT_EQ(r->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION) << int(page);
    EXPECT_EQ(key(r), 5);
    EXPECT_EQ(asc(r), 0x24);
    EXPECT_EQ(ahci_sense(r)[16], 2);
  }
}

TEST_F(Sat, VpdDeviceIdentificationCarriesTheWorldWideName) {
  emu::sata_drive_config cfg = small();
  cfg.wwn = 0x5000C500A1B2C3D4ull;
  boot(cfg);
  physical_request* r = run({0x12, 1, 0x83, 0, 32, 0}, 32);
  ASSERT_EQ(r->iop_error, IOP_ERR_DONE);
  // The page length 0x1C counts the 28 bytes after the 4-byte header, 32 in all, which is why the
  // request ends without a residual. The designator that follows is binary, type 3 (NAA), 8 bytes
  // long, with the name in big-endian order. Only the first 16 bytes are compared.
  const u8 want[16] = {0,    0x83, 0,    0x1C, 1,    3,    0,    8,
                       0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(std::memcmp(data(r), want, 16), 0);
}

TEST_F(Sat, RefusalsNeverReachTheDrive) {
  emu::sata_drive* d = boot();
  struct refusal {
    const char* name;
    std::vector<u8> cdb;
    // Size of the host buffer, which is separate from any length in the CDB.
    u32 bytes;
  };
  // Each row breaks one rule of the translation. The odd WRITE BUFFER offset is 0x100 = 256, not a
  // multiple of 512. In the 12-byte pass-through, 0x0A selects protocol 5, PIO data-out, while
  // T_DIR in 0x0E says data-in. In the 16-byte one, the top three bits of 0x28 give a multiple
  // count of 1.
  std::vector<refusal> cases = {
      {"READ(10) of 0 blocks", rw10(false, 0, 0), 512},
      {"WRITE(10) with FUA", {0x2A, 0x08, 0, 0, 0, 0, 0, 0, 8, 0}, 4096},
      {"READ(16) above 48 bits", rw16(false, 1ull << 48, 8), 4096},
      {"READ(16) of 65,536 blocks", rw16(false, 0, 65536), 4096},
      {"unknown opcode", {0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"opcode above the table", {0xC0, 0, 0, 0, 0, 0}, 0},
      {"REQUEST SENSE from the host", {0x03, 0, 0, 0, 18, 0}, 18},
      {"MODE SENSE of all pages", {0x1A, 0, 0x3F, 0, 64, 0}, 64},
      {"MODE SENSE caching with DBD", {0x1A, 0x08, 0x08, 0, 64, 0}, 64},
      {"LOG SENSE of another page", {0x4D, 0, 0x4D, 0, 0, 0, 0, 0, 64, 0}, 64},
      {"READ CAPACITY(10) with PMI", {0x25, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 8},
      {"READ CAPACITY(16) wrong action",
       {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
       32},
      {"WRITE BUFFER odd offset", {0x3B, 0x07, 0, 0, 0x01, 0x00, 0, 0x04, 0x00, 0}, 1024},
      {"WRITE BUFFER mode 14 unsupported", {0x3B, 0x0E, 0, 0, 0, 0, 0, 0x02, 0x00, 0}, 512},
      {"WRITE LONG with a byte length", {0x3F, 0x40, 0, 0, 0, 1, 0, 0, 1, 0}, 0},
      {"ATA PASS-THROUGH(12) out with T_DIR in",
       {0xA1, 0x0A, 0x0E, 0, 1, 0, 0, 0, 0, 0xEC, 0, 0},
       512},
      {"ATA PASS-THROUGH(16) multiple count",
       {0x85, 0x28, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0},
       512},
  };
  // Taken after boot, so commands sent during bring-up and scan do not count.
  const u64 before = emu::sata_drive_get_counters(d).commands;
  for (const refusal& c : cases) {
    physical_request* r = request(0, {}, c.bytes, c.cdb[0] == 0x3B);
    preq_adopt_cdb(r, c.cdb);
    send(r);
    // There is no wait because a refusal has to complete inside send. The check is fatal since the
    // sense of an unfinished request means nothing.
    ASSERT_TRUE(done(r)) << c.name;  // at once
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED) << c.name;
    EXPECT_EQ(r->iop_error, IOP_ERR_CHECK) << c.name;
    EXPECT_EQ(r->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION) << c.name;
    EXPECT_EQ(key(r), 5) << c.name;
    EXPECT_EQ(asc(r), 0x24) << c.name;
  }
  EXPECT_EQ(emu::sata_drive_get_counters(d).commands, before);
  EXPECT_TRUE(log_has("Unable to submit ATA Passthru16 \\(0x85\\). Byte1=0x28, Byte2=0xe. Num=1"));
  // A refused command must not leave a slot claimed, or that slot would be lost to later commands.
  for (const AhciCmdSlot& s : port(0)->slots) EXPECT_EQ(s.claim, 0u);
}

TEST_F(Sat, AnsweredAtOnceWithoutTheDrive) {
  emu::sata_drive* d = boot();
  const u64 before = emu::sata_drive_get_counters(d).commands;
  physical_request* start = run({0x1B, 0, 0, 0, 1, 0}, 0);
  EXPECT_EQ(start->driver_status | start->iop_error | start->iop_scsi_status, 0);
  physical_request* sense = request(0, {0x03, 0, 0, 0, 18, 0});
  // Must be set before send: the same CDB from the host is refused, as the table above shows.
  sense->originator_code = ORIG_INTERNAL_COMMAND;
  send(sense);
  EXPECT_TRUE(done(sense));
  EXPECT_EQ(sense->iop_error, IOP_ERR_DONE);
  // Byte 2 carries page control 1 in its top two bits and page 0, the list of supported pages. The
  // answer is a 4-byte header and one entry, 2Fh.
  physical_request* logs = run({0x4D, 0, 0x40, 0, 0, 0, 0, 1, 4, 0}, 260);
  EXPECT_EQ(logs->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(data(logs)[3], 1);
  EXPECT_EQ(data(logs)[4], 0x2F);
  physical_request* control = run({0x1A, 0, 0x0A, 0, 24, 0}, 24);
  EXPECT_EQ(control->iop_error, IOP_ERR_DONE);
  // The mode data length does not count its own byte: 24 - 1 = 23. The page starts at byte 12,
  // after a 4-byte header and an 8-byte block descriptor.
  EXPECT_EQ(data(control)[0], 23);
  EXPECT_EQ(data(control)[12], 0x0A);
  EXPECT_EQ(data(control)[14], 0);
  EXPECT_EQ(emu::sata_drive_get_counters(d).commands, before);
}

TEST_F(Sat, ModeSelectCachingPageTurnsTheWriteCacheOff) {
  emu::sata_drive* d = boot();
  physical_request* sense = run({0x1A, 0, 0x08, 0, 64, 0}, 64);
  EXPECT_EQ(sense->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(data(sense)[0], 0x41);
  EXPECT_EQ(data(sense)[13], 0x12);
  EXPECT_EQ(data(sense)[14], 0x04);  // WCE
  // The list is 12 bytes of header and block descriptor plus a caching page of 2 + 18 bytes, 32 in
  // all.
  physical_request* sel = request(0, {0x15, 0x10, 0, 0, 32, 0}, 32, true);
  data(sel)[12] = 0x08;
  data(sel)[13] = 0x12;
  data(sel)[14] = 0;  // WCE off
  send(sel);
  ASSERT_TRUE(ztest::wait_for([&] { return done(sel); }, 2 * HZ, 1));
  EXPECT_EQ(sel->iop_error, IOP_ERR_DONE);
  // The slot still holds its FIS after completion, and this stays the latest one only until
  // another command is sent.
  EXPECT_EQ(last_fis()[H2D_COMMAND], ATA_CMD_SET_FEATURES);
  EXPECT_EQ(last_fis()[H2D_FEATURES], ATA_SF_DISABLE_WCACHE);
  u8 id[512];
  emu::sata_drive_identify(d, id);
  // IDENTIFY data is an array of little-endian 16-bit words, so word n lies in bytes 2n and 2n +
  // 1. Reading it from the model proves that the drive changed its setting, not merely that a
  // command went out.
  EXPECT_FALSE((id[2 * ATA_ID_CFS_ENABLE_1] | id[2 * ATA_ID_CFS_ENABLE_1 + 1] << 8) &
               ATA_ID_CS1_WCACHE);
  // The control page with D_SENSE switches the port to descriptor sense.
  physical_request* ctl = request(0, {0x15, 0x10, 0, 0, 24, 0}, 24, true);
  data(ctl)[12] = 0x0A;
  data(ctl)[13] = 0x0A;
  data(ctl)[14] = 0x04;
  send(ctl);
  // Unlike the caching page, this one only changes port state, so it completes inside send.
  ASSERT_TRUE(done(ctl));
  EXPECT_TRUE(port(0)->Flags & PORT_FLAG_DESC_SENSE);
}

TEST_F(Sat, ModeSelectWithAPageOutsideTheListIsRefused) {
  boot();
  // The page length byte claims more than the parameter list and the buffer hold.
  physical_request* r = request(0, {0x15, 0x10, 0, 0, 16, 0}, 16, true);
  // The page would end at 12 + 2 + 18 = 32, but the list ends at 16.
  data(r)[12] = 0x08;
  data(r)[13] = 0x12;
  send(r);
  ASSERT_TRUE(done(r));
  EXPECT_EQ(r->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(asc(r), 0x24);
}

TEST_F(Sat, WriteBufferBecomesDownloadMicrocodeWithOffsets) {
  boot();
  physical_request* r = request(0, {0x3B, 0x07, 0, 0, 0x02, 0x00, 0, 0x04, 0x00, 0}, 1024, true);
  std::memcpy(data(r), "ZDFW", 4);
  send(r);
  // Read straight after send, without waiting, because the FIS is built by then. The offset 0x200
  // becomes block 1 in LBA1 and the length 0x400 becomes a count of 2; LBA0 takes the high part of
  // the count, here 0.
  const u8* f = last_fis();
  EXPECT_EQ(f[H2D_COMMAND], ATA_CMD_DOWNLOAD_MICROCODE);
  EXPECT_EQ(f[H2D_FEATURES], 0x03);
  EXPECT_EQ(f[H2D_COUNT], 2);
  EXPECT_EQ(f[H2D_LBA0], 0);
  EXPECT_EQ(f[H2D_LBA1], 1);
  // Only completion is required here, whatever the outcome, so that the command is not left in
  // flight when the test ends.
  ASSERT_TRUE(ztest::wait_for([&] { return done(r); }, 2 * HZ, 1));
}

TEST_F(Sat, LogSenseInformationalExceptionsAfterASmartTrip) {
  emu::sata_drive* d = boot();
  physical_request* ok = run({0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 24, 0}, 24);
  EXPECT_EQ(ok->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(data(ok)[0], 0x2F);
  EXPECT_EQ(data(ok)[8], 0);
  emu::sata_drive_set_smart_trip(d, true);
  physical_request* trip = run({0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 24, 0}, 24);
  // A predicted failure is reported as log data, ASC 5Dh in byte 8 and ASCQ 10h in byte 9, and the
  // command itself still succeeds.
  EXPECT_EQ(trip->iop_scsi_status, SCSI_STATUS_GOOD);
  EXPECT_EQ(data(trip)[8], 0x5D);
  EXPECT_EQ(data(trip)[9], 0x10);
  EXPECT_FALSE(port(0)->state.ulAhciPortFlags & AHCI_PORT_FLAG_SMART_STATUS);
}

TEST(SatSense, TaskFileWordsBecomeSenseData) {
  struct row {
    u8 status, error, key, asc, ascq;
  };
  // Status 0x61 has the device fault bit set and gives 04/44 with no error bits at all. Where two
  // error bits are set, as in 0x50, the uncorrectable bit 0x40 wins over ID-not-found 0x10. The
  // last row has an error bit without a mapping and yields key 0.
  const row rows[] = {
      {0x61, 0x00, 0x04, 0x44, 0}, {0x51, 0x02, 0x02, 0x3A, 0}, {0x51, 0x40, 0x03, 0x11, 0},
      {0x51, 0x50, 0x03, 0x11, 0}, {0x51, 0x10, 0x03, 0x14, 0}, {0x51, 0x04, 0x0B, 0x00, 0},
      {0x51, 0x20, 0x06, 0x28, 0}, {0x51, 0x08, 0x06, 0x5A, 1}, {0x51, 0x80, 0x0B, 0x00, 0},
      {0x51, 0x01, 0x00, 0x00, 0},
  };
  for (const row& w : rows) {
    auto r = std::make_unique<physical_request>();
    // The response code must be in place before the call, since it selects the layout SatSetSense
    // writes.
    ahci_sense(r.get())[0] = 0xF0;
    // Status goes in the low byte and error in the high byte: 0x51 and 0x40 make 0x4051.
    EXPECT_EQ(SatSetSense(w.status | w.error << 8, r.get()), w.key);
    EXPECT_EQ(ahci_sense(r.get())[2], w.key);
    EXPECT_EQ(ahci_sense(r.get())[12], w.asc);
    EXPECT_EQ(ahci_sense(r.get())[13], w.ascq);
    auto d = std::make_unique<physical_request>();
    ahci_sense(d.get())[0] = 0xF2;  // descriptor format: key, ASC, ASCQ in bytes 1..3
    (void)SatSetSense(w.status | w.error << 8, d.get());
    EXPECT_EQ(ahci_sense(d.get())[1], w.key);
    EXPECT_EQ(ahci_sense(d.get())[2], w.asc);
    EXPECT_EQ(ahci_sense(d.get())[3], w.ascq);
  }
}

}  // namespace
}  // namespace ahcitest
