// Whether the files of a request can start on an ESP32 where they are to be
// written, judged from what their scan found (image_scan.hpp) before any port
// is opened. A file that certainly cannot start is refused with a French
// message naming it; what may be legitimate becomes a warning line.
#pragma once

#include "flasher/files/image_scan.hpp"
#include "flasher/files/images.hpp"

#include <span>
#include <vector>

namespace esprom {

// In the order of the request:
//   - a file that claims to be an image (always at 0x1000, 0x10000 and the
//     application partitions of a table in the request; elsewhere when its
//     header has the SDK's form) is refused when damaged, cut short, built for
//     another chip or not bootable at any address;
//   - the table at 0x8000 is refused when the bootloader cannot read it;
//   - unless `rules` is skipped: 0x1000 takes only a bootloader, 0x10000 and
//     the table's application partitions only an application, and an
//     application must lie in an application partition of the table and fit
//     in it, whose partitions must fit in the bootloader's flash size.
// Fills each image's summary and warnings; refusals that `rules` skips become
// warnings. Throws FlashError.
void check_images(std::vector<Image>& images, std::span<const FileFacts> facts, PlaceRules rules);

}  // namespace esprom
