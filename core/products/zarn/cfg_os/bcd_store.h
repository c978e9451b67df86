// The BCD store of the Windows boot manager: the registry hive "Boot\BCD"
// below a boot directory, behind the boot-store interface.
//
// Layout: Objects\{guid}\Description holds "Type", and each element is a
// key Objects\{guid}\Elements\XXXXXXXX (the element id as 8 upper-case hex
// digits) with its value "Element". Object
// names are lower-case braced GUIDs and compare exactly. SetOwnDefault and
// SetOwnTimeout keep the replaced value as "CorvaneElement" beside "Element"
// until the matching Restore; a saved copy that is already there is kept, so
// a second call does not lose the original.
//
// Every edit writes the hive before it answers: a hive that cannot be
// written makes the edit fail (false or its error) instead of only leaving a
// trace line when the store is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/products/zarn/cfg_os/nt_boot.h"

namespace Common {
class RegKey;
}

namespace zarn {

// Boot manager object and the Windows loader object type.
inline constexpr char16_t kBootManagerObject[] = u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr std::uint32_t kWindowsLoaderType = 0x10200003;

// Modes of OpenBcdParser.
inline constexpr std::uint32_t kBcdBios = 0;  // the boot partition's root, holding "bootmgr"
inline constexpr std::uint32_t kBcdUefi = 1;  // the ESP's "Microsoft" folder, holding Boot\bootmgfw.efi

// The store below `directory`, empty when the loader or "Boot\BCD" is missing
// or cannot be opened. A store file held by the running Windows (sharing or
// lock violation) is edited through the running system's registry only when
// the caller says the directory is on the running system's boot partition;
// otherwise that would be another store than the one on the disk, and the
// answer is empty.
std::shared_ptr<nt_boot_parser> OpenBcdParser(i_dir* directory, std::uint32_t mode, bool readOnly,
                                              bool runningSystemBoot = false);

// The name of the BCD object behind an entry of a BCD store (its braced
// GUID); empty for an entry of another store.
std::u16string BcdObjectName(nt_boot_entry& entry);

}  // namespace zarn
