// Text shaped for the screen it is shown on: lines wrapped at spaces to the
// terminal's width, so that no word is cut in two by the terminal itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace esprom {

// The columns UTF-8 `text` takes on a terminal: one per character, two for
// the wide ones (CJK, the emoji such as ✅ and ❌), none for the variation
// selectors, joiners and combining accents.
std::size_t display_width(std::string_view text);

// `text` with each of its lines wider than `width` columns broken at spaces,
// the space dropped where it breaks; the lines that continue a line keep its
// indentation. A figure is never parted from its unit ("19,7 s", "24 Kio",
// "460800 bauds") nor from the rest of its thousands groups ("1 048 576"). A word wider than the line stays whole, on a line of its own.
// A line holding a carriage return (a bar redrawn in place) is left as it is,
// and so is everything when `width` is 0.
std::string wrap_to_width(std::string_view text, std::size_t width);

}  // namespace esprom
