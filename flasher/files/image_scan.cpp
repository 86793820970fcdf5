/*
 * Scans a file in consecutive pieces and gathers the facts needed to judge it for an ESP32,
 * without keeping the whole file in memory. The caller gives the exact size to the constructor,
 * passes the bytes in order to feed, then calls finish. A first byte of 0xE9 sends the pieces
 * through walk, a state machine that follows the image from header to trailing bytes while it
 * accumulates the checksum and the SHA-256. Other files are judged from their kept prefix and from
 * where their non-0xFF bytes lie. The first defect found stops the walk, and its French sentence
 * ends up in the refusal.
 */
#include "flasher/files/image_scan.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/files/next_steps.hpp"
#include "flasher/run/progress.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace esprom {
namespace {

constexpr std::uint8_t IMAGE_MAGIC = 0xE9;
constexpr std::uint64_t HEADER_SIZE = 24;
constexpr std::size_t SEGMENT_COUNT_AT = 1;
constexpr std::size_t FLASH_SIZE_AT = 3;
constexpr std::size_t ENTRY_AT = 4;
constexpr std::size_t CHIP_ID_AT = 0x0C;
constexpr std::size_t MIN_REVISION_AT = 0x0E;
constexpr std::size_t MIN_REVISION_FULL_AT = 0x0F;
constexpr std::size_t MAX_REVISION_FULL_AT = 0x11;
constexpr std::size_t RESERVED_AT = 0x13;
constexpr std::size_t RESERVED_SIZE = 4;
constexpr std::size_t DIGEST_FLAG_AT = 0x17;
constexpr std::uint64_t SEGMENT_HEADER_SIZE = 8;
constexpr std::size_t MAX_SEGMENTS = 16;
// Exclusive limit: after_segment_header already refuses a segment of exactly this length.
constexpr std::uint32_t MAX_SEGMENT_LENGTH = 16 * 1024 * 1024;
constexpr std::uint8_t CHECKSUM_SEED = 0xEF;
constexpr std::uint64_t CHECKSUM_BLOCK = 16;
constexpr std::uint64_t DIGEST_SIZE = 32;
constexpr std::uint8_t LARGEST_ESP32_FLASH_CODE = 4;  // 16 MB
// End given to the trailing stage: no position reaches it, so that stage lasts until the file
// ends.
constexpr std::uint64_t NOWHERE = std::numeric_limits<std::uint64_t>::max();

// What is kept of every file: a partition table whole, an image's header and
// description, and the byte where a whole-flash file has its bootloader.
constexpr std::size_t PREFIX_SIZE = 0x1100;
// Must stay below PREFIX_SIZE: kind_of_other reads this byte from the kept prefix.
constexpr std::size_t WHOLE_FLASH_IMAGE_AT = 0x1000;

// A bootloader file made for 0x1000 that holds more: the table would start
// 0x7000 bytes in, the application 0xF000 bytes in.
constexpr std::array<std::uint64_t, 3> PROBE_AT = {0x7000, 0x7001, 0xF000};

// The description opens the first segment's data: 24 bytes of file header plus 8 of segment header
// make 0x20.
constexpr std::size_t DESCRIPTION_AT = 0x20;
constexpr std::uint32_t APP_DESCRIPTION_MAGIC = 0xABCD5432;
constexpr std::uint32_t APP_DESCRIPTION_SIZE = 256;
constexpr std::uint8_t BOOTLOADER_DESCRIPTION_MAGIC = 0x50;
constexpr std::uint32_t BOOTLOADER_DESCRIPTION_SIZE = 80;

// Signatures that may follow an image.
constexpr std::uint64_t V1_SIGNATURE_SIZE = 68;
// Both the size of a signature sector and the alignment at which note_trailing looks for one.
constexpr std::uint64_t SIGNATURE_SECTOR = 0x1000;
constexpr std::uint8_t SIGNATURE_SECTOR_MAGIC = 0xE7;
constexpr std::uint8_t SIGNATURE_SECTOR_VERSION = 0x02;

// The flash MMU maps 64 KiB pages.
constexpr std::uint64_t MMU_PAGE = 0x10000;

// An address range with both bounds included, so `last` is the final valid byte and not one past
// it.
struct Region {
    std::uint32_t first;
    std::uint32_t last;
    bool mapped;  // from flash through the MMU, not copied to RAM
};

// DROM and DRAM have names of their own because describe also tests the first segment against
// them.
constexpr Region DROM = {0x3F400000, 0x3F7FFFFF, true};
constexpr Region DRAM = {0x3FFAE000, 0x3FFFFFFF, false};
constexpr std::array<Region, 8> ESP32_REGIONS = {{
    DROM,
    {0x3FF80000, 0x3FF81FFF, false},  // RTC FAST memory, data bus
    DRAM,
    {0x40070000, 0x4007FFFF, false},  // cache areas, where the bootloader's loader runs
    {0x40080000, 0x400A9FFF, false},  // IRAM
    {0x400C0000, 0x400C1FFF, false},  // RTC FAST memory, instruction bus
    {0x400D0000, 0x403FFFFF, true},   // IROM
    {0x50000000, 0x50001FFF, false},  // RTC SLOW memory
}};
// Segments loaded below this address are padding: never loaded.
constexpr std::uint32_t FIRST_LOADED_ADDRESS = 0x10000000;

// An id as stored in the image header, with the name shown to the user in a refusal.
struct Chip {
    std::uint16_t id;
    const char* name;
};

// The ESP32's own id, 0, is left out; chip_name handles it separately. Several ids may share a
// name, so a lookup goes from id to name only.
constexpr std::array<Chip, 18> OTHER_CHIPS = {{
    {0x0002, "ESP32-S2"},  {0x0005, "ESP32-C3"},  {0x0009, "ESP32-S3"},  {0x000C, "ESP32-C2"},
    {0x000D, "ESP32-C6"},  {0x0010, "ESP32-H2"},  {0x0012, "ESP32-P4"},  {0x0014, "ESP32-C61"},
    {0x0017, "ESP32-C5"},  {0x0019, "ESP32-H21"}, {0x001C, "ESP32-H4"},  {0x0020, "ESP32-S31"},
    {0x0004, "ESP32-S3 (préversion)"}, {0x0006, "ESP32-S3 (préversion)"},
    {0x000A, "ESP32-H2 ou ESP32-H4 (préversion)"}, {0x000E, "ESP32-H2 ou ESP32-H4 (préversion)"},
    {0x0011, "ESP32-C5 (préversion)"}, {0x0013, "ESP32-C5 (préversion)"},
}};

// Reads a little-endian word byte by byte, so `at` needs no alignment. There is no bounds check:
// the caller guarantees four bytes from `at`. Widening each byte before the shift keeps a top byte
// of 0x80 or more out of the sign bit of an int.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

// The regions do not overlap, so the first match is the only one. The pointer refers to the
// constant table and stays valid; it is null for an address outside every region.
const Region* region_of(std::uint32_t address) {
    for (const Region& region : ESP32_REGIONS) {
        if (address >= region.first && address <= region.last) return &region;
    }
    return nullptr;
}

// An address outside the known regions counts as not mapped. finish_image tells an application
// from a bootloader with this test.
bool is_mapped(std::uint32_t address) {
    const Region* region = region_of(address);
    return region != nullptr && region->mapped;
}

bool in_region(std::uint32_t address, const Region& region) { return address >= region.first && address <= region.last; }

std::string hex_byte(std::uint8_t value) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "0x%02X", value);
    return text.data();
}

std::string hex_id(std::uint16_t value) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "0x%04X", value);
    return text.data();
}

std::string hex_digits(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%02x", byte);
        text += digits.data();
    }
    return text;
}

bool is_hex_digit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A byte of written text: printable, a tab, a line or page break, or part of
// an accented letter (UTF-8, Latin-1). Binary files hold control bytes early on.
bool is_text_byte(std::uint8_t c) { return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The chip an image's id names, e.g. "ESP32-S3"; empty for an unknown id.
std::string chip_name(std::uint16_t chip_id) {
    for (const Chip& chip : OTHER_CHIPS) {
        if (chip.id == chip_id) return chip.name;
    }
    return chip_id == 0 ? "ESP32" : "";
}

}  // namespace

// first_non_erased_ starts at the file size, an offset no byte can have, to mean that only 0xFF
// has been seen so far. The first stage ends at the end of the header; the later ones get their
// end from enter.
ImageScanner::ImageScanner(std::string name, std::uint64_t size)
    : name_(std::move(name)), size_(size), first_non_erased_(size) {
    prefix_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, PREFIX_SIZE)));
    stage_end_ = HEADER_SIZE;
}

// Pieces may be cut anywhere but must follow one another without gap or overlap, since position_
// is the only record of the file offset. The very first byte decides for good whether the file is
// walked as an image. The prefix must be kept before the walk, because after_header reads the
// header from it.
void ImageScanner::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::uint64_t at = position_;
    if (at == 0) image_ = bytes[0] == IMAGE_MAGIC;
    keep_prefix(bytes);
    note_content(bytes, at);
    if (image_) walk(bytes, at);
    position_ += bytes.size();
}

// Once the prefix is full, `room` is 0 and nothing more is copied, so memory use does not grow
// with the file.
void ImageScanner::keep_prefix(std::span<const std::uint8_t> bytes) {
    const std::size_t room = PREFIX_SIZE - std::min(PREFIX_SIZE, prefix_.size());
    const std::size_t take = std::min(room, bytes.size());
    prefix_.insert(prefix_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

// Tracks the bounds of the content that is not erased flash. The first offset is set once, while
// the end moves forward with each piece that holds something other than 0xFF. For a piece at
// 0x1000 holding E9 01 FF FF, the end becomes 0x1002, one past the last such byte.
void ImageScanner::note_content(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    const auto not_erased = [](std::uint8_t byte) { return byte != 0xFF; };
    if (first_non_erased_ == size_) {
        const auto first = std::find_if(bytes.begin(), bytes.end(), not_erased);
        if (first != bytes.end()) first_non_erased_ = at + static_cast<std::uint64_t>(first - bytes.begin());
    }
    const auto last = std::find_if(bytes.rbegin(), bytes.rend(), not_erased);
    if (last != bytes.rend()) non_erased_end_ = at + static_cast<std::uint64_t>(bytes.rend() - last);
    // Each probe is a single byte picked up on its own, so a piece boundary between 0x7000 and
    // 0x7001 does no harm.
    for (std::size_t k = 0; k < PROBE_AT.size(); ++k) {
        if (PROBE_AT[k] >= at && PROBE_AT[k] - at < bytes.size()) probes_[k] = bytes[PROBE_AT[k] - at];
    }
}

// Each turn either moves to the next stage or consumes bytes up to the end of the current one,
// whichever comes first. A header fed as 10 then 14 bytes is consumed in two calls, and
// after_header runs at offset 24 within the second.
void ImageScanner::walk(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    std::size_t i = 0;
    while (stage_ != Stage::broken) {
        const std::uint64_t here = at + i;
        if (stage_ == Stage::trailing) {
            note_trailing(bytes.subspan(i), here);
            return;
        }
        // Tested before running out of bytes, so a stage that ends exactly with the piece is
        // closed at once. Otherwise an image ending on the file's last byte would never reach the
        // trailing stage, and finish would call it incomplete. Empty segments and empty padding
        // also pass through here without consuming anything.
        if (here == stage_end_) {
            // The stage is over (or was empty): on to the next.
            switch (stage_) {
            case Stage::header: after_header(); break;
            case Stage::segment_header: after_segment_header(here); break;
            case Stage::segment_data:
                if (segments_.size() < segment_count_) enter(Stage::segment_header, here, SEGMENT_HEADER_SIZE);
                else after_segments(here);
                break;
            case Stage::padding: enter(Stage::checksum, here, 1); break;
            case Stage::checksum:
                if (has_digest_) enter(Stage::digest, here, DIGEST_SIZE);
                else enter(Stage::trailing, here, 0);
                break;
            case Stage::digest: enter(Stage::trailing, here, 0); break;
            default: break;
            }
            continue;
        }
        if (i == bytes.size()) return;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - i, stage_end_ - here));
        const auto piece = bytes.subspan(i, take);
        switch (stage_) {
        case Stage::segment_header:
            // The target index is the distance from the start of the stage, which lets a segment
            // header arrive in several pieces: with a stage from 24 to 32, a piece at offset 29 is
            // copied to index 5.
            std::copy(piece.begin(), piece.end(), segment_header_.begin() + (here - (stage_end_ - SEGMENT_HEADER_SIZE)));
            break;
        case Stage::segment_data:
            // The checksum covers segment data only; segment headers and padding go into the
            // SHA-256 but not here.
            for (const std::uint8_t byte : piece) checksum_ ^= byte;
            break;
        case Stage::checksum: stored_checksum_ = piece[0]; break;
        case Stage::digest:
            std::copy(piece.begin(), piece.end(), stored_digest_.begin() + (here - (stage_end_ - DIGEST_SIZE)));
            break;
        default: break;
        }
        // The digest covers everything from the header to the checksum; the
        // header goes in once it is whole.
        if (has_digest_ && stage_ != Stage::header && stage_ != Stage::digest) sha_.update(piece);
        i += take;
    }
}

// Opens a stage only if the file is long enough to hold it, so a truncated image is detected as
// soon as a length is announced, before its bytes are read. On failure cut_short sets the broken
// stage, which ends the loop in walk.
void ImageScanner::enter(Stage stage, std::uint64_t from, std::uint64_t length) {
    if (stage == Stage::trailing) {
        image_end_ = from;
        stage_ = stage;
        stage_end_ = NOWHERE;
        return;
    }
    if (from + length > size_) return cut_short(from + length);
    stage_ = stage;
    stage_end_ = from + length;
}

// Runs once the 24 header bytes are in prefix_. The digest flag is the last of them, so whether to
// hash is unknown while the header is read; that is why walk skips it and it is hashed here in one
// go. A count outside 1 to 16 stops the scan.
void ImageScanner::after_header() {
    segment_count_ = prefix_[SEGMENT_COUNT_AT];
    has_digest_ = prefix_[DIGEST_FLAG_AT] != 0;
    if (segment_count_ == 0 || segment_count_ > MAX_SEGMENTS) {
        const std::string announced = segment_count_ == 0 ? "0 segment annoncé" : std::to_string(segment_count_) + " segments annoncés";
        return damaged("son en-tête est incohérent", announced + ", de 1 à " + std::to_string(MAX_SEGMENTS) + " possibles");
    }
    if (has_digest_) sha_.update(std::span(prefix_).first(HEADER_SIZE));
    checksum_ = CHECKSUM_SEED;
    enter(Stage::segment_header, HEADER_SIZE, SEGMENT_HEADER_SIZE);
}

// `end` is where the segment header ends, hence where its data begins in the file. The segment is
// recorded before its length is checked, so the message gives its number counted from 1. A length
// of 0 is accepted.
void ImageScanner::after_segment_header(std::uint64_t end) {
    const Segment segment = {word_at(segment_header_, 0), word_at(segment_header_, 4), end};
    segments_.push_back(segment);
    const std::string which = "segment " + std::to_string(segments_.size()) + " de " + group_digits(segment.length) + " octets";
    if (segment.length % 4 != 0) return damaged("ses segments sont incohérents", which + ", pas un multiple de 4");
    if (segment.length >= MAX_SEGMENT_LENGTH) return damaged("ses segments sont incohérents", which + ", 16 Mio ou plus");
    enter(Stage::segment_data, end, segment.length);
}

void ImageScanner::after_segments(std::uint64_t end) {
    // The checksum is the last byte of a 16-byte block, and at least one byte must remain for it,
    // hence the + 1 even when `end` is already aligned. With `end` at 100 the block ends at 112:
    // 11 bytes of padding, checksum at 111. With `end` at 112 it ends at 128, after 15 bytes of
    // padding.
    const std::uint64_t checksum_block_end = (end / CHECKSUM_BLOCK + 1) * CHECKSUM_BLOCK;
    const std::uint64_t image_end = checksum_block_end + (has_digest_ ? DIGEST_SIZE : 0);
    if (image_end > size_) return cut_short(image_end);
    enter(Stage::padding, end, checksum_block_end - 1 - end);
}

// Keeps the first bytes after the image and looks for the first signature sector, recognised by
// two consecutive bytes at a multiple of 0x1000. judge_trailing decides later whether they explain
// what follows the image.
void ImageScanner::note_trailing(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    for (std::uint64_t p = at; p < at + bytes.size() && p < image_end_ + trailing_start_.size(); ++p) {
        trailing_start_[p - image_end_] = bytes[p - at];
    }
    if (signature_sector_) return;
    // The previous piece ended right on the sector's magic byte, so its version byte is the first
    // of this piece. An empty piece leaves the candidate waiting.
    if (sector_candidate_ && *sector_candidate_ + 1 == at && !bytes.empty()) {
        if (bytes[0] == SIGNATURE_SECTOR_VERSION) signature_sector_ = sector_candidate_;
        sector_candidate_.reset();
    }
    // Starts at the first multiple of 0x1000 not below `at`: 0x5001 gives 0x6000, and 0x6000 stays
    // 0x6000.
    for (std::uint64_t boundary = (at + SIGNATURE_SECTOR - 1) / SIGNATURE_SECTOR * SIGNATURE_SECTOR;
         boundary < at + bytes.size() && !signature_sector_; boundary += SIGNATURE_SECTOR) {
        if (bytes[boundary - at] != SIGNATURE_SECTOR_MAGIC) continue;
        if (boundary + 1 == at + bytes.size()) sector_candidate_ = boundary;
        else if (bytes[boundary + 1 - at] == SIGNATURE_SECTOR_VERSION) signature_sector_ = boundary;
    }
}

// Completes the sentence that finish_image begins with the file's name. `announced` is only a
// minimum, since the headers of later segments may not have been read yet.
void ImageScanner::cut_short(std::uint64_t announced) {
    damage_ = "est incomplet : il a été coupé pendant une copie ou un téléchargement (" + group_digits(size_) +
              " octets, l'image en annonce au moins " + group_digits(announced) + "). " + std::string(COPY_AGAIN);
    stage_ = Stage::broken;
}

// Like cut_short, continues the sentence begun with the file's name; `words` is the plain
// explanation and `detail` the figures put in parentheses.
void ImageScanner::damaged(const std::string& words, const std::string& detail) {
    damage_ = "est abîmé : " + words + " (" + detail + "). " + std::string(COPY_AGAIN_OR_ASK);
    stage_ = Stage::broken;
}

std::string ImageScanner::warning(const std::string& text) const { return "Attention : " + text; }

// To be called after the last feed: an image whose walk has not reached the trailing stage by then
// is reported as incomplete. finish_image sets the kind of an image, whereas other files are
// sorted by their first bytes.
FileFacts ImageScanner::finish() {
    FileFacts facts;
    facts.first_bytes.assign(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, prefix_.size())));
    if (image_) {
        ImageFacts image;
        finish_image(image, facts.kind);
        facts.image = std::move(image);
    } else if (prefix_.size() >= 2 && prefix_[0] == 0xAA && prefix_[1] == 0x50) {
        facts.kind = FileKind::partition_table;
        facts.table = read_partition_table(prefix_);
    } else {
        facts.kind = kind_of_other();
    }
    return facts;
}

// The order of the tests matters. An empty file also satisfies the erased test, since both offsets
// are 0, so it is ruled out first. Intel HEX is made of text bytes, so it is tested before plain
// text.
FileKind ImageScanner::kind_of_other() const {
    const auto starts_with = [&](std::initializer_list<std::uint8_t> magic) {
        return prefix_.size() >= magic.size() && std::equal(magic.begin(), magic.end(), prefix_.begin());
    };
    if (size_ == 0) return FileKind::unknown;
    if (first_non_erased_ == size_) return FileKind::erased;
    // A dump of the whole flash: nothing but 0xFF up to 0x1000, then the first byte of an image.
    if (first_non_erased_ == WHOLE_FLASH_IMAGE_AT && prefix_.size() > WHOLE_FLASH_IMAGE_AT &&
        prefix_[WHOLE_FLASH_IMAGE_AT] == IMAGE_MAGIC) {
        return FileKind::whole_flash;
    }
    if (starts_with({0x7F, 'E', 'L', 'F'})) return FileKind::elf;
    if (starts_with({'P', 'K', 0x03, 0x04}) || starts_with({'P', 'K', 0x05, 0x06})) return FileKind::zip;
    if (starts_with({'U', 'F', '2', '\n', 0x57, 0x51, 0x5D, 0x9E})) return FileKind::uf2;
    // An Intel HEX record: ":LLAAAATT..." in hexadecimal digits.
    if (prefix_.size() >= 11 && prefix_[0] == ':' && std::all_of(prefix_.begin() + 1, prefix_.begin() + 11, is_hex_digit)) {
        return FileKind::intel_hex;
    }
    // Only the kept prefix is examined, so a text file with binary data further on still counts as
    // text.
    if (!prefix_.empty() && std::all_of(prefix_.begin(), prefix_.end(), is_text_byte)) return FileKind::text;
    return FileKind::unknown;
}

// Damage comes first, then the wrong chip, then misplaced segments; each of these sets the refusal
// and returns. Descriptions and warnings are therefore produced only for an image that passed all
// three.
void ImageScanner::finish_image(ImageFacts& image, FileKind& kind) {
    const std::string file = "Le fichier " + in_quotes(name_) + " ";
    const bool whole_header = prefix_.size() >= HEADER_SIZE;
    if (whole_header) {
        // Stricter than the walk, which takes any nonzero digest flag: here the flag must be 0 or
        // 1 and the reserved bytes zero. The header fields are filled in even when the image turns
        // out to be damaged.
        image.claims_form = segment_count_ >= 1 && segment_count_ <= MAX_SEGMENTS &&
                            std::all_of(prefix_.begin() + RESERVED_AT, prefix_.begin() + RESERVED_AT + RESERVED_SIZE,
                                        [](std::uint8_t b) { return b == 0; }) &&
                            prefix_[DIGEST_FLAG_AT] <= 1;
        image.chip_id = static_cast<std::uint16_t>(prefix_[CHIP_ID_AT] | prefix_[CHIP_ID_AT + 1] << 8);
        image.flash_size_code = prefix_[FLASH_SIZE_AT] >> 4;
        image.min_revision = prefix_[MIN_REVISION_AT];
        image.min_revision_full = static_cast<std::uint16_t>(prefix_[MIN_REVISION_FULL_AT] | prefix_[MIN_REVISION_FULL_AT + 1] << 8);
        image.max_revision_full = static_cast<std::uint16_t>(prefix_[MAX_REVISION_FULL_AT] | prefix_[MAX_REVISION_FULL_AT + 1] << 8);
    }
    // A file under 24 bytes is still in the header stage. Later stages were checked against the
    // announced size when entered, so being still inside one means that fewer bytes were fed than
    // announced.
    if (stage_ == Stage::header) cut_short(HEADER_SIZE);
    else if (stage_ != Stage::trailing && stage_ != Stage::broken) cut_short(stage_end_);
    // Compared only when nothing else is wrong: after an early stop the stored checksum was never
    // read. The digest is checked last for the same reason.
    if (damage_.empty() && checksum_ != stored_checksum_) {
        damaged("son contenu ne correspond pas à sa somme de contrôle",
                "somme de contrôle " + hex_byte(stored_checksum_) + " au lieu de " + hex_byte(checksum_));
    }
    if (damage_.empty() && has_digest_) {
        const Sha256Digest computed = sha_.digest();
        if (computed != stored_digest_) {
            damaged("son contenu ne correspond pas à son empreinte SHA-256",
                    "SHA-256 " + hex_digits(std::span(stored_digest_).first(8)) + "... au lieu de " +
                        hex_digits(std::span(computed).first(8)) + "...");
        }
    }

    // One segment mapped from flash is enough to make an application; a bootloader loads
    // everything to RAM. Only the segment headers read so far count, so a damaged image gets a
    // kind too.
    const bool application = std::any_of(segments_.begin(), segments_.end(), [](const Segment& s) { return is_mapped(s.load); });
    kind = application ? FileKind::application : FileKind::bootloader;

    if (!damage_.empty()) {
        image.refusal = file + damage_;
        return;
    }
    if (image.chip_id != 0) {
        const std::string chip = chip_name(image.chip_id);
        image.refusal = file + (chip.empty() ? "est fait pour une autre puce que l'ESP32" : "est fait pour une autre puce, l'" + chip) +
                        " : il ne peut pas démarrer sur un ESP32 (identifiant de puce " + hex_id(image.chip_id) +
                        " dans l'en-tête, " + hex_id(0) + " pour l'ESP32). " + std::string(ASK_FOR_ESP32);
        return;
    }
    for (std::size_t k = 0; k < segments_.size(); ++k) {
        const Segment& segment = segments_[k];
        // Flash is mapped by whole 64 KiB pages, so data must have the same offset within a page
        // in the file as at its load address. Data at 0x20 for 0x3F400020 agrees; data at 0x18 for
        // that address does not, and the image is refused.
        if (is_mapped(segment.load) && segment.data_at % MMU_PAGE != segment.load % MMU_PAGE) {
            image.refusal = file + "ne peut pas démarrer : un de ses segments en mémoire flash est mal placé dans le fichier (segment " +
                            std::to_string(k + 1) + " à l'octet " + hex_address(segment.data_at) + " du fichier pour l'adresse " +
                            hex_address(segment.load) + " : positions différentes modulo 64 Kio). " + std::string(ASK_NEW_FILE);
            return;
        }
    }

    describe(image, application);
    const std::string quoted = in_quotes(name_);
    if (application && !image.app) {
        image.warnings.push_back(warning(quoted + " n'a pas de description d'application (nom, version) : il vient peut-être "
                                                  "d'un ancien SDK ou d'un autre outil."));
    }
    if (image.flash_size_code > LARGEST_ESP32_FLASH_CODE) {
        image.warnings.push_back(warning(quoted + " annonce une taille de mémoire flash inconnue de l'ESP32 (code " +
                                         std::to_string(image.flash_size_code) + " dans l'en-tête)."));
    }
    for (std::size_t k = 0; k < segments_.size(); ++k) {
        const Segment& segment = segments_[k];
        if (segment.load < FIRST_LOADED_ADDRESS) continue;
        const Region* region = region_of(segment.load);
        // The last byte's address, computed in 64 bits so that it cannot wrap. An empty segment
        // counts as one byte, which avoids an end below its start. At 0x4007FFF0 with length 0x20
        // the last byte is 0x4008000F, past its region's end: this warns even though another
        // region begins right there.
        const std::uint64_t last = std::uint64_t{segment.load} + std::max<std::uint32_t>(segment.length, 1) - 1;
        if (region == nullptr || last > region->last) {
            image.warnings.push_back(warning(quoted + " charge un segment hors de la mémoire de l'ESP32 (segment " +
                                             std::to_string(k + 1) + " à " + hex_address(segment.load) +
                                             ") : est-il fait pour une autre puce ?"));
            // One such warning per file is enough; the remaining segments are not examined.
            break;
        }
    }
    const std::uint32_t entry = word_at(prefix_, ENTRY_AT);
    // The entry point must lie in a segment copied to memory, so mapped and padding segments do
    // not count. The end is exclusive: for 0x400 bytes at 0x40080000, 0x400803FF is inside and
    // 0x40080400 is not. Subtracting only after `entry >= s.load` avoids wrapping below zero.
    const bool entry_loaded = std::any_of(segments_.begin(), segments_.end(), [&](const Segment& s) {
        return s.load >= FIRST_LOADED_ADDRESS && !is_mapped(s.load) && entry >= s.load && entry - s.load < s.length;
    });
    if (!entry_loaded) {
        image.warnings.push_back(warning("le point d'entrée de " + quoted + " n'est dans aucun segment chargé en mémoire (" +
                                         hex_address(entry) + ")."));
    }
    if (!application) {
        // The probes count only if the image ends at or before them; otherwise these bytes would
        // be its own data. Both flags must be set before judge_trailing, which reads them.
        image.followed_by_table = image_end_ <= PROBE_AT[0] && probes_[0] == 0xAA && probes_[1] == 0x50;
        image.followed_by_app = image_end_ <= PROBE_AT[2] && probes_[2] == IMAGE_MAGIC;
    }
    judge_trailing(image, !application);
}

// Reads the description from fixed offsets in the prefix, which is valid only because it opens the
// first segment. If the region, length or magic does not match, the fields stay unset, and for an
// application finish_image adds a warning.
void ImageScanner::describe(ImageFacts& image, bool application) const {
    if (segments_.empty()) return;
    const Segment& first = segments_[0];
    // Reads a fixed-size text field that may fill its whole width without a terminating zero; it
    // stops at the first zero, the field's end or the prefix's end.
    const auto text = [&](std::size_t at, std::size_t size) {
        std::string value;
        for (std::size_t i = at; i < at + size && i < prefix_.size() && prefix_[i] != 0; ++i) {
            value += static_cast<char>(prefix_[i]);
        }
        // Valid UTF-8 names stay readable; control bytes never reach the screen.
        return safe_text(value);
    };
    if (application) {
        if (!in_region(first.load, DROM) || first.length < APP_DESCRIPTION_SIZE ||
            prefix_.size() < DESCRIPTION_AT + APP_DESCRIPTION_SIZE || word_at(prefix_, DESCRIPTION_AT) != APP_DESCRIPTION_MAGIC) {
            return;
        }
        // Filled by position, in an order that differs from the file's: 0x50 comes before 0x30 and
        // 0x80 before 0x70. Reordering the fields of AppDescription would mix up these texts.
        image.app = AppDescription{text(0x50, 32), text(0x30, 32), text(0x80, 16), text(0x70, 16), text(0x90, 32)};
        return;
    }
    if (in_region(first.load, DRAM) && first.length >= BOOTLOADER_DESCRIPTION_SIZE &&
        prefix_.size() >= DESCRIPTION_AT + BOOTLOADER_DESCRIPTION_SIZE && prefix_[DESCRIPTION_AT] == BOOTLOADER_DESCRIPTION_MAGIC) {
        image.bootloader_sdk = text(0x28, 32);
    }
}

// Bytes after the image raise a warning unless a signature, or for a bootloader a table or
// application at its expected place, accounts for them. Runs only on an undamaged image, so
// image_end_ is at most size_ and the subtraction cannot wrap.
void ImageScanner::judge_trailing(ImageFacts& image, bool bootloader) const {
    if (non_erased_end_ <= image_end_) return;  // nothing after the image, or erased flash
    const bool v1_signature = size_ - image_end_ >= V1_SIGNATURE_SIZE &&
                              std::all_of(trailing_start_.begin(), trailing_start_.end(), [](std::uint8_t b) { return b == 0; }) &&
                              non_erased_end_ <= image_end_ + V1_SIGNATURE_SIZE;
    // The sector must be complete and be the last content of the file. With a sector at 0x6000,
    // the file must reach 0x7000 and hold only 0xFF from there on.
    const bool v2_sector = signature_sector_ && *signature_sector_ + SIGNATURE_SECTOR <= size_ &&
                           non_erased_end_ <= *signature_sector_ + SIGNATURE_SECTOR;
    image.signature_v1 = v1_signature;
    image.signature_v2 = v2_sector;
    if (v1_signature || v2_sector) return;
    if (bootloader && (image.followed_by_table || image.followed_by_app)) return;
    // Counts up to the last byte that is not 0xFF: with the image ending at 0x5000 and such a byte
    // at 0x5009, the message says 10.
    image.warnings.push_back(warning(in_quotes(name_) + " contient " + group_digits(non_erased_end_ - image_end_) +
                                     " octets inconnus après la fin de l'image ; ils seront écrits aussi."));
}

}  // namespace esprom
