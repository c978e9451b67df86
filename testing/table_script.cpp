// Writes a new partition table from an sfdisk script on standard input, with
// any logical sector size, through the partitioning library behind sfdisk and
// fdisk:  table_script IMAGE SECTOR_SIZE < script
// A tool of its own (built without the sanitizers), so that the library's
// writes, which read past its own sector buffers with large sectors, do not
// stop the tests that call it.
#include <libfdisk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: table_script IMAGE SECTOR_SIZE < script\n";
    return 2;
  }
  const unsigned long sectorSize = std::strtoul(argv[2], nullptr, 10);
  fdisk_context* cxt = fdisk_new_context();
  int rc = cxt ? 0 : -1;
  if (rc == 0) rc = fdisk_save_user_sector_size(cxt, sectorSize, sectorSize);
  if (rc == 0) rc = fdisk_assign_device(cxt, argv[1], 0);
  fdisk_script* script = rc == 0 ? fdisk_new_script(cxt) : nullptr;
  if (rc == 0) rc = script ? fdisk_script_read_file(script, stdin) : -1;
  if (rc == 0) rc = fdisk_apply_script(cxt, script);
  if (rc == 0) rc = fdisk_write_disklabel(cxt);
  if (script) fdisk_unref_script(script);
  if (cxt) {
    fdisk_deassign_device(cxt, 0);
    fdisk_unref_context(cxt);
  }
  if (rc != 0) std::cerr << "the script was refused (" << rc << ")\n";
  return rc == 0 ? 0 : 1;
}
