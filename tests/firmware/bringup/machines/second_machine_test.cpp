// Machines brought up one after the other in one process, each on a board of its own: the first
// is stopped, the firmware's state put back to a fresh load's, and the next one must come up and
// serve a RAID 0 volume over its drives as the first did. The data each one writes is checked on
// the drives' images against the test's striping model.
#include <string>
#include <vector>

#include "volume_io_fixture.h"

namespace {

struct board_case {
  const char* board;
  u32 drives;
};

class second_machine : public volume_io {
 protected:
  // Boots `c.board` with its drives in a folder of its own and loads the driver.
  void start_on(const board_case& c, const std::string& folder) {
    folder_ = folder;
    std::vector<std::string> lines = {std::string("board = ") + c.board};
    for (u32 p = 0; p < c.drives; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=1G wc=off image=" + image(p));
    boot_and_load(lines, "SECOND_MACHINE_ECHO", folder);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ))
        << c.board << ": the firmware never took host commands";
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr) << c.board << ": no character device";
  }

  std::string image(u32 port) const { return folder_ + "/d" + std::to_string(port) + ".img"; }

  // Blocks read straight from the image of drive `port` of the machine now running.
  std::vector<u8> image_of(u32 port, u64 block, u32 count) {
    std::vector<u8> out(u64{count} * BLOCK, 0);
    const int fd = ::open(image(port).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << image(port);
    if (fd < 0) return out;
    EXPECT_EQ(::pread(fd, out.data(), out.size(), static_cast<off_t>(block * BLOCK)),
              static_cast<ssize_t>(out.size()));
    ::close(fd);
    return out;
  }

  // A RAID 0 volume over every drive, a write that crosses every member twice, the same blocks
  // read back from the host, and every block found on its member where the model puts it.
  void serve_raid0(const board_case& c, u32 seed) {
    constexpr u16 STRIP = 128;
    record rec;
    std::vector<u8> members;
    for (u32 m = 0; m < c.drives; ++m) members.push_back(static_cast<u8>(m));
    rec.add({0, 2, 0, members, static_cast<u8>(c.drives), STRIP, DATA_OFFSET, PER_DRIVE,
             PER_DRIVE * c.drives});
    install(rec);
    scsi_device* v = disk(0);
    ASSERT_NE(v, nullptr) << c.board << ": the volume did not appear";
    // From the middle of a strip, over two rows and a little more.
    const u64 lba = STRIP / 2 + 3;
    const u32 blocks = 2 * c.drives * STRIP + 17;
    std::vector<u8> data = pattern(lba, blocks, seed);
    u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
    // The host elements are cut at whole blocks: a cut at an odd byte is refused, whatever the
    // board (the drives move words).
    const u32 third = blocks / 3 * BLOCK;
    ASSERT_EQ(rw_cut(v, true, lba, blocks, data, sense, {third, third, blocks * BLOCK - 2 * third}),
              0)
        << c.board << ": the write failed";
    std::vector<u8> back(data.size(), 0);
    const u32 half = blocks / 2 * BLOCK;
    ASSERT_EQ(rw_cut(v, false, lba, blocks, back, sense, {half, blocks * BLOCK - half}), 0)
        << c.board << ": the read failed";
    EXPECT_TRUE(back == data) << c.board << ": the host read other data than it wrote";
    const stripe_model m{c.drives, STRIP, DATA_OFFSET};
    for (u32 i = 0; i < blocks; ++i) {
      const std::vector<u8> on_disk = image_of(m.member(lba + i), m.drive_block(lba + i), 1);
      ASSERT_TRUE(std::equal(on_disk.begin(), on_disk.end(), data.begin() + u64{i} * BLOCK))
          << c.board << ": volume block " << lba + i << " is not on member " << m.member(lba + i)
          << " at block " << m.drive_block(lba + i);
    }
  }

  std::string folder_;
};

// Each order of the boards: a smaller board before a larger one and the other way round, and
// the same board twice.
TEST_F(second_machine, machines_on_different_boards_come_up_one_after_the_other_and_serve_io) {
  const std::vector<std::vector<board_case>> orders = {
      {{"ahci-6", 4}, {"virtual-8-0", 8}},
      {{"virtual-8-0", 8}, {"ahci-6", 4}},
      {{"virtual-6-4", 4}, {"ahci-6", 2}, {"ahci-6", 4}},
      {{"ahci-6", 6}, {"virtual-8-0", 8}},
  };
  u32 seed = 1;
  for (const std::vector<board_case>& order : orders) {
    for (const board_case& c : order) {
      SCOPED_TRACE(std::string(c.board) + " with " + std::to_string(c.drives) + " drives");
      ztest::temp_dir folder;
      start_on(c, folder.path());
      if (!HasFatalFailure()) serve_raid0(c, seed++);
      stop();
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
