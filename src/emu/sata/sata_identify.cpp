// IDENTIFY DEVICE data: all 256 words as a standard decoder expects them, with the integrity
// word, built from the drive's configuration and current settings.
#include <algorithm>
#include <cstring>

#include "hw/ata.h"
#include "sata_internal.h"

namespace emu::sata {
namespace {

void put_word(u8* page, unsigned word, u16 v) {
  page[2 * word] = static_cast<u8>(v);
  page[2 * word + 1] = static_cast<u8>(v >> 8);
}

}  // namespace

void put_ata_string(u8* words, const std::string& s, size_t chars) {
  // ATA strings hold two characters per word, the first in the high byte.
  for (size_t i = 0; i < chars; ++i) {
    const char c = i < s.size() ? s[i] : ' ';
    words[i ^ 1] = static_cast<u8>(c);
  }
}

void set_checksum(u8 page[512]) {
  u8 sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<u8>(sum + page[i]);
  page[511] = static_cast<u8>(-sum);
}

void build_identify(const drive& d, u8 out[512]) {
  using namespace hw;
  std::memset(out, 0, 512);
  const sata_drive_config& c = d.cfg;
  const u64 cap = c.capacity_sectors;
  const bool lba48 = true;

  put_word(out, ATA_ID_CONFIG, 0x0040);  // ATA device, fixed
  // Legacy geometry for decoders that still read it.
  const u64 chs_sectors = std::min<u64>(cap, 16383ull * 16 * 63);
  put_word(out, ATA_ID_CYLS, 16383);
  put_word(out, ATA_ID_SPECIFIC_CONFIG, 0xC837);  // no SET FEATURES needed to spin up; complete
  put_word(out, ATA_ID_HEADS, 16);
  put_word(out, ATA_ID_SECTORS, 63);
  put_ata_string(out + 2 * ATA_ID_SERIAL, c.serial, 20);
  put_ata_string(out + 2 * ATA_ID_FW_REV, d.fw_revision, 8);
  put_ata_string(out + 2 * ATA_ID_MODEL, c.model, 40);
  put_word(out, ATA_ID_MAX_MULTIPLE, 0x8000 | MAX_MULTIPLE_SECTORS);  // 15:8 are 80h
  put_word(out, ATA_ID_TRUSTED, 0x4000);
  put_word(out, ATA_ID_CAPABILITY, 0x0F00 | ATA_ID_CAP_STANDBY_TIMER);  // IORDY, LBA, DMA
  put_word(out, ATA_ID_CAPABILITY_2, 0x4000);
  put_word(out, ATA_ID_FIELD_VALID, 0x0006);  // words 64-70 and 88 valid
  put_word(out, ATA_ID_CUR_CYLS, 16383);
  put_word(out, ATA_ID_CUR_HEADS, 16);
  put_word(out, ATA_ID_CUR_SECTORS, 63);
  put_word(out, ATA_ID_CUR_CAPACITY, static_cast<u16>(chs_sectors));
  put_word(out, ATA_ID_CUR_CAPACITY + 1, static_cast<u16>(chs_sectors >> 16));
  u16 w59 = ATA_ID_MULTIPLE_VALID | d.multiple_sectors;
  if (c.sanitize)
    w59 |= ATA_ID_SANITIZE_SUPPORTED | ATA_ID_SANITIZE_BLOCK | ATA_ID_SANITIZE_OVERWRITE |
           ATA_ID_SANITIZE_CRYPTO | ATA_ID_SANITIZE_ANTIFREEZE;
  put_word(out, ATA_ID_MULTIPLE_SANITIZE, w59);
  const u64 cap28 = std::min<u64>(cap, 0x0FFFFFFF);
  put_word(out, ATA_ID_LBA_CAPACITY, static_cast<u16>(cap28));
  put_word(out, ATA_ID_LBA_CAPACITY + 1, static_cast<u16>(cap28 >> 16));
  put_word(out, ATA_ID_MWDMA_MODES, 0x0007);
  put_word(out, ATA_ID_PIO_MODES, 0x0003);
  put_word(out, ATA_ID_EIDE_DMA_MIN, 120);
  put_word(out, ATA_ID_EIDE_DMA_TIME, 120);
  put_word(out, ATA_ID_EIDE_PIO, 120);
  put_word(out, ATA_ID_EIDE_PIO_IORDY, 120);
  if (c.ncq_depth) put_word(out, ATA_ID_QUEUE_DEPTH, static_cast<u16>((c.ncq_depth - 1) & 0x1F));
  u16 w76 = ATA_ID_SATA_GEN1 | ATA_ID_SATA_GEN2 | ATA_ID_SATA_GEN3;
  if (c.ncq_depth) w76 |= ATA_ID_SATA_NCQ;
  if (c.read_log_dma) w76 |= ATA_ID_SATA_READ_LOG_DMA;
  put_word(out, ATA_ID_SATA_CAPABILITY, w76);
  put_word(out, ATA_ID_SATA_CAPABILITY_2, 0x0006);  // current speed: Gen3
  // Software settings preservation only: the drive never initiates interface power management.
  put_word(out, ATA_ID_FEATURE_SUPP, 0x0040);
  put_word(out, ATA_ID_FEATURE_ENABLED, 0x0040);
  put_word(out, ATA_ID_MAJOR_VER, 0x07F0);  // ATA-4 .. ACS-3
  put_word(out, ATA_ID_MINOR_VER, 0x011B);
  u16 cs1 = ATA_ID_CS1_PM | ATA_ID_CS1_WCACHE | ATA_ID_CS1_LOOKAHEAD | ATA_ID_CS1_NOP;
  if (c.smart) cs1 |= ATA_ID_CS1_SMART;
  put_word(out, ATA_ID_COMMAND_SET_1, cs1);
  u16 cs2 =
      ATA_ID_CS2_VALID | ATA_ID_CS2_FLUSH_EXT | ATA_ID_CS2_FLUSH | ATA_ID_CS2_DOWNLOAD_MICROCODE;
  if (lba48) cs2 |= ATA_ID_CS2_LBA48;
  put_word(out, ATA_ID_COMMAND_SET_2, cs2);
  u16 csx = ATA_ID_CSX_VALID | ATA_ID_CSX_FUA | ATA_ID_CSX_GPL;
  if (c.smart) csx |= ATA_ID_CSX_SMART_ERROR_LOG | ATA_ID_CSX_SMART_SELF_TEST;
  if (c.wwn) csx |= ATA_ID_CSX_WWN;
  put_word(out, ATA_ID_CFSSE, csx);
  u16 en1 = ATA_ID_CS1_PM | ATA_ID_CS1_NOP;
  if (c.smart && d.smart_enabled) en1 |= ATA_ID_CS1_SMART;
  if (d.wc_enabled) en1 |= ATA_ID_CS1_WCACHE;
  if (d.read_ahead) en1 |= ATA_ID_CS1_LOOKAHEAD;
  put_word(out, ATA_ID_CFS_ENABLE_1, en1);
  put_word(out, ATA_ID_CFS_ENABLE_2,
           static_cast<u16>((cs2 & ~ATA_ID_CS2_VALID) | ATA_ID_CS2_WORDS_119_VALID));
  put_word(out, ATA_ID_CSF_DEFAULT, csx);
  put_word(out, ATA_ID_UDMA_MODES, 0x407F);  // UDMA 0-6 supported, 6 selected
  put_word(out, ATA_ID_HW_CONFIG, 0);        // no hardware reset result on SATA
  for (unsigned i = 0; i < 4; ++i)
    put_word(out, ATA_ID_LBA48_CAPACITY + i, static_cast<u16>(cap >> (16 * i)));
  u16 w106 = ATA_ID_SECTOR_VALID;
  if (c.logical_sector_size > 512) w106 |= ATA_ID_SECTOR_LONG;
  if (c.physical_sector_size > c.logical_sector_size) {
    unsigned exp = 0;
    while ((c.logical_sector_size << exp) < c.physical_sector_size) ++exp;
    w106 |= ATA_ID_SECTOR_MULTIPLE | static_cast<u16>(exp & ATA_ID_SECTOR_EXP_MASK);
  }
  put_word(out, ATA_ID_SECTOR_SIZE, w106);
  if (c.wwn)
    for (unsigned i = 0; i < 4; ++i)
      put_word(out, ATA_ID_WWN + i, static_cast<u16>(c.wwn >> (48 - 16 * i)));
  if (c.logical_sector_size > 512) {
    const u32 words = c.logical_sector_size / 2;
    put_word(out, ATA_ID_LOGICAL_SECTOR_SIZE, static_cast<u16>(words));
    put_word(out, ATA_ID_LOGICAL_SECTOR_SIZE + 1, static_cast<u16>(words >> 16));
  }
  u16 cs3 = ATA_ID_CS3_VALID | ATA_ID_CS3_WRITE_UNC;
  if (c.read_log_dma) cs3 |= ATA_ID_CS3_READ_LOG_DMA;
  put_word(out, ATA_ID_COMMAND_SET_3, cs3);
  put_word(out, ATA_ID_COMMAND_SET_4, cs3);
  put_word(out, ATA_ID_FORM_FACTOR, c.form_factor & 0xF);
  // Of the SCT commands only error recovery control is modelled (besides the status page).
  if (c.sct) put_word(out, ATA_ID_SCT_CMD_XPORT, ATA_ID_SCT_SUPPORTED | ATA_ID_SCT_ERC);
  put_word(out, ATA_ID_SECTOR_OFFSET, 0x4000);  // logical sector 0 at physical offset 0
  put_word(out, ATA_ID_ROT_SPEED, c.rotation_rate);
  put_word(out, ATA_ID_TRANSPORT_MAJOR, 0x107F);  // serial transport, SATA 1.0a .. 3.1
  out[2 * ATA_ID_INTEGRITY] = ATA_ID_INTEGRITY_SIGNATURE;
  set_checksum(out);
}

}  // namespace emu::sata
