// The SAS physical layer on a booted machine: a SAS domain of two chained expanders, each with an
// enclosure processor and SAS disks, behind the board's SAS controller. The firmware lists what
// its discovery found; a RAID 5 unit over disks of both boxes keeps the host's data across a
// restart, on the disks' images where the test's own parity model puts it; a disk pulled and put
// back goes through the firmware's hot-plug path.
#include "sas_fixture.h"

namespace {

using sas_test::sas_machine;
using sas_test::BOXES;
using sas_test::BAYS;
using sas_test::UNIT_STRIP;
using sas_test::UNIT_OFFSET;
using sas_test::UNIT_PER_DRIVE;

// The console lists every disk and SEP of the domain by its inquiry identity and serial number,
// and both expanders; discovery ended with the table re-ordered.
TEST_F(sas_machine, discovery_lists_the_domains_disks_seps_and_expanders) {
  start_sas();
  if (HasFatalFailure()) return;
  const std::vector<std::string> shown = run("show devices");
  u32 disks = 0, seps = 0, expanders = 0;
  for (const std::string& l : shown) {
    disks += l.find("ZEMU    ,SAS DISK") != std::string::npos;
    seps += l.find("SEP  ZEMU    ,SAS SEP") != std::string::npos;
    expanders += l.find(",Exp  ") != std::string::npos;
  }
  EXPECT_EQ(disks, BOXES * BAYS) << joined(shown);
  EXPECT_EQ(seps, BOXES) << joined(shown);
  EXPECT_EQ(expanders, BOXES) << joined(shown);
  // Each disk's serial (box and bay in its digits) is on a line of its own.
  for (u32 box = 1; box <= BOXES; ++box)
    for (u32 bay = 1; bay <= BAYS; ++bay)
      EXPECT_TRUE(has_sub(shown, fmt(",ZSAS%02u%02u000000000000", box, bay)))
          << box << "-" << bay << "\n" << joined(shown);
  // Every device of the model has an index, the expanders and SEPs among the management ones.
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get())) {
    const int i = index_of(e.sas_address);
    ASSERT_GE(i, 0) << std::hex << e.sas_address;
    if (e.kind == emu::sas_dev_kind::disk)
      EXPECT_LT(i, static_cast<int>(PALMGR.MgmtDevEndIndex)) << std::hex << e.sas_address;
    else
      EXPECT_LE(i, static_cast<int>(PAL_MGMT_TOP_INDEX)) << std::hex << e.sas_address;
  }
  EXPECT_TRUE(pal_mgr_flags() & MGRFLAG_DISCOVERY_COMPLETE);
}

// A RAID 5 unit over two disks of each box: what the host wrote lies on the disks' images where
// the parity model puts it (data strips and their XOR), and reads back the same after the
// machine was stopped and booted again on the same images.
TEST_F(sas_machine, raid5_over_both_boxes_holds_data_across_a_restart) {
  start_sas();
  if (HasFatalFailure()) return;
  const std::vector<emu::sas_dev_entry> all = model_disks();
  ASSERT_EQ(all.size(), BOXES * BAYS);
  // Members: bays 1 and 2 of box 1, bays 1 and 3 of box 2.
  struct member {
    u32 box, bay;
  };
  const member members[] = {{1, 1}, {1, 2}, {2, 1}, {2, 3}};
  auto build_record = [&](record& rec) {
    std::vector<u8> drives;
    for (const member& m : members) {
      const int i = index_of(all[(m.box - 1) * BAYS + (m.bay - 1)].sas_address);
      EXPECT_GE(i, 0);
      drives.push_back(static_cast<u8>(i));
    }
    rec.add({0, 2, 3, drives, 3, UNIT_STRIP, UNIT_OFFSET, UNIT_PER_DRIVE, 3 * UNIT_PER_DRIVE});
  };
  {
    record rec;
    build_record(rec);
    if (HasFailure()) return;
    install(rec);
  }
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const parity_model m{4, UNIT_STRIP, UNIT_OFFSET};
  const u32 rows = 5;
  const u32 blocks = rows * m.data_strips() * UNIT_STRIP;
  std::vector<u8> written = pattern(0, blocks, 57);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v, true, 0, blocks, written, sense, 3), 0);
  // Synchronise so the images hold the writes before they are read behind the controller.
  const u8 sync[10] = {0x35};
  ASSERT_EQ(scsi_execute(v, sync, 10, DMA_NONE, nullptr, 0, 0, sense, nullptr,
                         SCSI_DEFAULT_TIMEOUT_TICKS, 0),
            0);
  auto member_blocks = [&](u32 position, u64 block, u32 count) {
    return sas_blocks(members[position].box, members[position].bay, block, count);
  };
  for (u64 r = 0; r < rows; ++r) {
    std::vector<u8> xor_of(u64{UNIT_STRIP} * BLOCK, 0);
    for (u32 d = 0; d < m.data_strips(); ++d) {
      const u64 lba = (r * m.data_strips() + d) * UNIT_STRIP;
      const std::vector<u8> on_disk = member_blocks(m.member(lba), m.drive_block(lba), UNIT_STRIP);
      EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(),
                             written.begin() + static_cast<long>(lba * BLOCK)))
          << "row " << r << " strip " << d;
      for (size_t i = 0; i < xor_of.size(); ++i) xor_of[i] ^= on_disk[i];
    }
    EXPECT_TRUE(member_blocks(m.parity_member(r), m.offset + r * UNIT_STRIP, UNIT_STRIP) == xor_of)
        << "row " << r << " parity";
  }

  stop();
  if (HasFatalFailure()) return;
  start_sas();
  if (HasFatalFailure()) return;
  {
    record rec;
    build_record(rec);
    if (HasFailure()) return;
    install(rec);
  }
  v = disk(0);
  ASSERT_NE(v, nullptr);
  std::vector<u8> back(written.size(), 0);
  ASSERT_EQ(rw(v, false, 0, blocks, back, sense, 2), 0);
  EXPECT_TRUE(back == written) << "the unit read back other data after the restart";
}

// A disk pulled from its bay leaves the firmware's table through the hot-plug removal; put back,
// it is admitted again behind its expander.
TEST_F(sas_machine, a_pulled_disk_goes_through_hot_plug_and_returns) {
  start_sas();
  if (HasFatalFailure()) return;
  const std::vector<emu::sas_dev_entry> all = model_disks();
  ASSERT_EQ(all.size(), BOXES * BAYS);
  const u64 address = all[BAYS + 1].sas_address;  // box 2, bay 2: behind both expanders
  const int before = index_of(address);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[before].drive_present == 1;
      },
      60 * HZ));

  u64 mark = klog_last_seq();
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, false));
  ASSERT_TRUE(klog_wait_for(fmt("^SAS: device %016llx removed$",
                                static_cast<unsigned long long>(address)),
                            30 * HZ, mark));
  // The firmware's hot-plug removal fails the drive as removed.
  ASSERT_TRUE(klog_wait_for(fmt("^Fail device: D%03d PR=.* - reason code 0x14 ", before), 30 * HZ,
                            mark));
  ASSERT_TRUE(ztest::wait_for([&] { return index_of(address) < 0; }, 60 * HZ))
      << "the pulled disk stayed in the table";
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[before].drive_present == 0;
      },
      60 * HZ));

  mark = klog_last_seq();
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, true));
  ASSERT_TRUE(klog_wait_for(fmt("^SAS: Hot-added disk %016llx, 3 hops, bay 2$",
                                static_cast<unsigned long long>(address)),
                            30 * HZ, mark));
  ASSERT_TRUE(ztest::wait_for([&] { return index_of(address) >= 0; }, 60 * HZ));
  const int after = index_of(address);
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[after].drive_present == 1;
      },
      120 * HZ))
      << "the disk put back was not taken in";
  EXPECT_EQ(std::string(drive_params[after].serial_number, 20),
            "ZSAS0202000000000000");
}

}  // namespace
