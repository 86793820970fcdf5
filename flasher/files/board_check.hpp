// Whether the files of a request can start on the board that answered: its
// flash size, its chip revision and its security state against what each
// file needs (images.hpp StartNeeds). Judged once the board is read, before
// anything is erased; these are facts of the board, so --force does not
// lift them.
#pragma once

#include "flasher/files/images.hpp"
#include "flasher/protocol/board_facts.hpp"

#include <span>
#include <string>

namespace esprom {

// Throws FlashError with a French message naming the file, the board's fact
// and what to do, for the first file the board cannot start:
//   - a region that ends past the flash's size (when the id gave it);
//   - a bootloader whose header gives a larger flash;
//   - a bootloader or application whose minimum revision is above the chip's,
//     or an application whose maximum is below it (when the revision bits are known);
//   - any file on a board with flash encryption on (the files are plaintext);
//   - under secure boot, anything below the partition table (the bootloader)
//     and an application without the signature that boot checks.
void check_against_board(std::span<const Image> images, const ChipFacts& chip, const FlashFacts& flash);

// When the board's flash size is known neither from its id nor from its
// package, and a bootloader is among the files: the line that says its flash
// size setting could not be checked. Empty otherwise.
std::string unchecked_flash_size_note(std::span<const Image> images, const ChipFacts& chip, const FlashFacts& flash);

}  // namespace esprom
