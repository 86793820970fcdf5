/*
 * Answers the serial commands of a chip's ROM loader, one packet at a time. handle() passes a
 * packet to answer(), which checks its header and dispatches on the opcode, and then reshapes or
 * replaces the replies as the configured faults ask. An Outcome carries the replies along with the
 * time the work takes and signs such as silence or a new baud rate. Flash commands need SPI_ATTACH
 * first, and data blocks need a matching begin, whose Download they advance. The reply value, the
 * last error and the reply tail persist between commands, so one reply can show traces of earlier
 * ones.
 */
#include "rom_loader.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "md5.hpp"

namespace simchip {
namespace {

namespace op {
// Request opcodes, the second byte of a packet. The FLASH_DEFL ones are the compressed
// counterparts of FLASH_BEGIN, FLASH_DATA and FLASH_END, and a download cannot mix the two kinds.
constexpr std::uint8_t FLASH_BEGIN = 0x02;
constexpr std::uint8_t FLASH_DATA = 0x03;
constexpr std::uint8_t FLASH_END = 0x04;
constexpr std::uint8_t SYNC = 0x08;
constexpr std::uint8_t WRITE_REG = 0x09;
constexpr std::uint8_t READ_REG = 0x0A;
constexpr std::uint8_t SPI_SET_PARAMS = 0x0B;
constexpr std::uint8_t SPI_ATTACH = 0x0D;
constexpr std::uint8_t CHANGE_BAUDRATE = 0x0F;
constexpr std::uint8_t SPI_FLASH_MD5 = 0x13;
constexpr std::uint8_t FLASH_DEFL_BEGIN = 0x10;
constexpr std::uint8_t FLASH_DEFL_DATA = 0x11;
constexpr std::uint8_t FLASH_DEFL_END = 0x12;
}  // namespace op

namespace error {
// Codes that follow a status of 1 in a reply. INVALID covers wrong sizes, commands out of order
// and unknown opcodes alike.
constexpr std::uint8_t INVALID = 0x05;
constexpr std::uint8_t BAD_CHECKSUM = 0x07;
constexpr std::uint8_t WRITE_FAILED = 0x08;
constexpr std::uint8_t READ_FAILED = 0x09;
constexpr std::uint8_t INFLATE_FAILED = 0x0B;
constexpr std::uint8_t STREAM_WRONG = 0x0C;
}  // namespace error

constexpr std::uint32_t CHIP_DETECT_REG = 0x40001000;
constexpr std::uint32_t EFUSE_BLOCK0 = 0x3FF5A000;
constexpr std::uint32_t APB_CTRL_DATE = 0x3FF6607C;

// SPI1 and the values the ROM leaves in it once the flash is attached.
constexpr std::uint32_t SPI1_CMD = 0x3FF42000;
constexpr std::uint32_t SPI1_CTRL = 0x3FF42008;
constexpr std::uint32_t SPI1_USER = 0x3FF4201C;
constexpr std::uint32_t SPI1_USER1 = 0x3FF42020;
constexpr std::uint32_t SPI1_USER2 = 0x3FF42024;
constexpr std::uint32_t SPI1_MOSI_DLEN = 0x3FF42028;
constexpr std::uint32_t SPI1_MISO_DLEN = 0x3FF4202C;
constexpr std::uint32_t SPI1_W0 = 0x3FF42080;
// Writes inside these bounds, both included, reach the register model; writes outside are
// acknowledged and dropped.
constexpr std::uint32_t SPI1_FIRST = 0x3FF42000;
constexpr std::uint32_t SPI1_LAST = 0x3FF420FC;
// Serves twice: as the register contents after a reset, and as the reference flash_reachable()
// compares with before flash work.
const std::map<std::uint32_t, std::uint32_t> SPI1_AS_THE_ROM_LEAVES_IT = {
    {SPI1_CMD, 0},           {SPI1_CTRL, 0x00A0A400},  // DIO reads
    {SPI1_USER, 0x80000040}, {SPI1_USER1, 0x5C000007}, {SPI1_USER2, 0x70000000},
    {SPI1_MOSI_DLEN, 0},     {SPI1_MISO_DLEN, 0xFF},   {SPI1_W0, 0},
};
// Rewritten by the ROM at each of its flash commands: what is left there does not matter.
constexpr std::array<std::uint32_t, 2> SPI1_SCRATCH = {SPI1_CMD, SPI1_W0};
// Writing this bit to SPI1_CMD starts a command; reading it back set means the command is still
// running.
constexpr std::uint32_t CMD_USR = 1u << 18;
constexpr std::uint32_t USER_COMMAND = 1u << 31;
constexpr std::uint32_t USER_ADDR = 1u << 30;
constexpr std::uint32_t USER_DUMMY = 1u << 29;
constexpr std::uint32_t USER_MISO = 1u << 28;
constexpr std::uint32_t USER_MOSI = 1u << 27;
// One of these bits is already set in the SPI1_CTRL value the ROM leaves (0x00A0A400 and
// 0x01904000 share 0x00800000), so a host has to rewrite SPI1_CTRL to read the id, and restore it
// before flash work.
constexpr std::uint32_t CTRL_MULTI_LINE_READ = 0x01904000;
constexpr std::uint32_t RDID = 0x9F;
constexpr std::uint32_t NOTHING_DRIVEN = 0xFFFFFF;
constexpr std::uint32_t GIGADEVICE_QUAD = 0x0040C8;  // C8 40: GD25Q
constexpr std::uint32_t SYNC_REPLY_VALUE = 0x20120707;
// A host that goes on after the first reply still has the others in its input.
constexpr unsigned SYNC_REPLIES = 8;
// The checksum is the XOR of a block's bytes started from this value, so an empty block gives EF.
constexpr std::uint8_t CHECKSUM_SEED = 0xEF;

// The bytes 07 07 12 20 followed by 32 bytes of 55. sync() wants exactly these.
constexpr std::array<std::uint8_t, 36> SYNC_PAYLOAD = [] {
    std::array<std::uint8_t, 36> payload{};
    payload.fill(0x55);
    payload[0] = 0x07;
    payload[1] = 0x07;
    payload[2] = 0x12;
    payload[3] = 0x20;
    return payload;
}();

// Little-endian word number `index`, counted in words and not bytes: index 1 reads bytes 4 to 7.
// There is no bounds check, so callers test the size first.
std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::size_t at = 4 * index;
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// Appends the low `bytes` bytes, lowest first: 0x0104 in two bytes becomes 04 01.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// CRC-8 over the six MAC bytes, highest byte first, each taken from its lowest bit with the
// reflected polynomial 0x8C. Bits of `mac` above the 48th are ignored.
std::uint8_t mac_crc(std::uint64_t mac) {
    std::uint8_t crc = 0;
    for (int shift = 40; shift >= 0; shift -= 8) {
        crc ^= static_cast<std::uint8_t>(mac >> shift);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

// Word 1 gets the low 32 bits of the MAC; word 2 gets the high 16 bits, then the CRC in bits 16 to
// 23, and keeps its own top byte. Silicon whose words already hold a MAC is left as given, and
// `mac` is then unused.
std::array<std::uint32_t, 7> efuse_words(const Silicon& silicon, std::uint64_t mac) {
    std::array<std::uint32_t, 7> words = silicon.efuse;
    if (!silicon.mac_in_words) {
        words[1] = static_cast<std::uint32_t>(mac);
        words[2] = (words[2] & 0xFF000000) | std::uint32_t{mac_crc(mac)} << 16 | static_cast<std::uint32_t>((mac >> 32) & 0xFFFF);
    }
    return words;
}

// A GigaDevice part of `size` bytes unless the silicon says otherwise.
std::uint32_t flash_id_of(const Silicon& silicon, std::uint32_t size) {
    if (silicon.flash_id) return *silicon.flash_id & 0xFFFFFF;
    // Counts up to the power of two that holds `size`: 4 MiB gives 22, or 0x16, and so the id
    // 0x1640C8. A size between two powers takes the larger.
    std::uint32_t code = 0;
    while ((std::uint64_t{1} << code) < size) ++code;
    return GIGADEVICE_QUAD | code << 16;
}

}  // namespace

// The eFuse words and the flash id are worked out once here, from a flash that already has its
// final size; reset() does not touch them.
RomLoader::RomLoader(const Faults& faults, const Silicon& silicon, std::uint64_t mac, NorFlash& flash, Stats& stats)
    : faults_(faults),
      silicon_(silicon),
      efuse_(efuse_words(silicon, mac)),
      flash_id_(flash_id_of(silicon, static_cast<std::uint32_t>(flash.bytes().size()))),
      flash_(flash),
      stats_(stats),
      spi1_(SPI1_AS_THE_ROM_LEAVES_IT) {}

// 01, opcode, size, the Value field, data, then the four status bytes:
// status, error code and two bytes the ROM's buffer kept from an earlier reply.
std::vector<std::uint8_t> RomLoader::response(std::uint8_t opcode, std::uint8_t status, std::uint8_t code,
                                              std::span<const std::uint8_t> data) const {
    std::vector<std::uint8_t> packet = {0x01, opcode};
    // The size field counts the data and the four status bytes: 4 for a plain reply, 36 for one
    // with a 32-character digest. The 8 header bytes are not counted.
    put_le(packet, static_cast<std::uint32_t>(data.size() + 4), 2);
    // value_ is whatever the last sync or register read left, so replies to other commands repeat
    // it.
    put_le(packet, value_, 4);
    packet.insert(packet.end(), data.begin(), data.end());
    // Data of its own shifts the status past the leftovers, into bytes no reply wrote.
    const std::array<std::uint8_t, 2> tail = data.empty() ? tail_ : std::array<std::uint8_t, 2>{};
    packet.insert(packet.end(), {status, code, tail[0], tail[1]});
    return packet;
}

Outcome RomLoader::success(std::uint8_t opcode) {
    error_ = 0;
    return {.replies = {response(opcode, 0, 0)}};
}

// The code is remembered as well as sent, for success_keeping_error() to show in a later reply.
Outcome RomLoader::failure(std::uint8_t opcode, std::uint8_t code) {
    error_ = code;
    return {.replies = {response(opcode, 1, code)}};
}

// Status 0 beside a code that may be an old failure's: after a BAD_CHECKSUM the next good block
// answers 00 07. A host must judge by the status byte alone.
Outcome RomLoader::success_keeping_error(std::uint8_t opcode) { return {.replies = {response(opcode, 0, error_)}}; }

// Puts the loader's own state back as at power-on. The counters of begin and data commands are
// left running, so a fault set for a given index counts across resets and does not strike again
// after one. The flash contents stay too.
void RomLoader::reset() {
    in_loader_ = true;
    attached_ = false;
    attach_word_ = 0;
    spi1_ = SPI1_AS_THE_ROM_LEAVES_IT;
    spi1_busy_ = false;
    flash_size_ = DEFAULT_FLASH_SIZE;
    download_.reset();
    value_ = 0;
    error_ = 0;
    tail_ = {};
    last_opcode_ = 0;
}

// Both limits apply: a host that declares 16 MiB on a 4 MiB flash is still stopped at 4 MiB, and
// one that declares less cannot go past what it declared.
std::uint32_t RomLoader::flash_bound() const {
    return std::min<std::uint32_t>(flash_size_, static_cast<std::uint32_t>(flash_.bytes().size()));
}

namespace {

// An ESP8266's ROM gives the status in two bytes: the two reserved ones are not there.
void as_esp8266_reply(std::vector<std::uint8_t>& reply) {
    // The size field must shrink with the reply: a 12-byte reply of size 4 becomes 10 bytes of
    // size 2. The reply has to hold its 8-byte header and the four status bytes.
    reply.resize(reply.size() - 2);
    const std::size_t size = reply.size() - 8;
    reply[2] = static_cast<std::uint8_t>(size);
    reply[3] = static_cast<std::uint8_t>(size >> 8);
}

// A frame that reads as no reply at all: its size field is past its data.
std::vector<std::uint8_t> unreadable_frame() {
    // The size field reads 0x7FFF, while 56 bytes follow the header.
    std::vector<std::uint8_t> frame = {0x01, 0x0A, 0xFF, 0x7F};
    frame.resize(64, 0x5A);
    return frame;
}

}  // namespace

// The command is carried out before its replies are altered, so a reply replaced by noise still
// had its effect on the loader and the flash.
Outcome RomLoader::handle(std::span<const std::uint8_t> packet) {
    Outcome outcome = answer(packet);
    if (faults_.magic == ESP8266_MAGIC) {
        for (auto& reply : outcome.replies) as_esp8266_reply(reply);
    }
    const bool sync = packet.size() > 1 && packet[1] == op::SYNC;
    // The two-byte form goes in front of the ordinary replies, which all stay.
    if (sync && faults_.sync_answered_both_ways && !outcome.replies.empty()) {
        auto short_reply = outcome.replies.front();
        as_esp8266_reply(short_reply);
        outcome.replies.insert(outcome.replies.begin(), std::move(short_reply));
    }
    if (!sync && faults_.noise_frames_after_sync > 0) {
        outcome.replies.assign(faults_.noise_frames_after_sync, unreadable_frame());
    }
    return outcome;
}

Outcome RomLoader::answer(std::span<const std::uint8_t> packet) {
    // Packets that are too short or do not start with the request byte 00 get no reply at all, as
    // does everything once the loader has been left.
    if (!in_loader_ || packet.size() < 8 || packet[0] != 0x00) return {};
    const std::uint8_t opcode = packet[1];
    const std::size_t size = std::size_t{packet[2]} | std::size_t{packet[3]} << 8;
    const std::uint32_t checksum = word(packet, 1);
    const auto data = packet.subspan(8);
    // The earlier opcode is kept for the default case below, which has to answer with it and put
    // it back.
    const std::uint8_t previous = std::exchange(last_opcode_, opcode);
    if (size != data.size()) return failure(opcode, error::INVALID);

    switch (opcode) {
    case op::SYNC:
        return sync(opcode, data);
    case op::READ_REG:
        return read_reg(opcode, data);
    case op::WRITE_REG:
        return write_reg(opcode, data);
    case op::SPI_ATTACH:
        // The ROM reads the pin word; a second word or none changes nothing.
        if (data.size() < 4) return failure(opcode, error::INVALID);
        attached_ = true;
        attach_word_ = word(data, 0);
        stats_.attach_words.push_back(attach_word_);
        return success(opcode);
    case op::SPI_SET_PARAMS:
        if (data.size() != 24) return failure(opcode, error::INVALID);
        // The second of six words is the flash size; the others are not used. It moves the limit
        // flash_bound() gives, not the size of the flash itself.
        flash_size_ = word(data, 1);
        stats_.flash_size_set = flash_size_;
        return success_keeping_error(opcode);
    case op::CHANGE_BAUDRATE: {
        if (data.size() != 8 || word(data, 0) == 0) return failure(opcode, error::INVALID);
        ++stats_.baud_changes;
        Outcome outcome = success(opcode);
        outcome.new_baud = word(data, 0);
        // new_baud stays set when the reply is dropped: the host hears nothing, yet the change of
        // rate is still reported to the caller.
        if (stats_.baud_changes <= faults_.lose_baud_change_replies) outcome.replies.clear();
        return outcome;
    }
    case op::FLASH_BEGIN:
    case op::FLASH_DEFL_BEGIN:
        if (opcode == op::FLASH_DEFL_BEGIN && faults_.lacks_compressed_download) return failure(opcode, error::INVALID);
        return flash_begin(opcode, data);
    case op::FLASH_DATA:
    case op::FLASH_DEFL_DATA:
        if (opcode == op::FLASH_DEFL_DATA && faults_.lacks_compressed_download) return failure(opcode, error::INVALID);
        return flash_data(opcode, checksum, data);
    case op::FLASH_END:
    case op::FLASH_DEFL_END:
        if (opcode == op::FLASH_DEFL_END && faults_.lacks_compressed_download) return failure(opcode, error::INVALID);
        if (data.size() != 4) return failure(opcode, error::INVALID);
        // FLASH_DEFL_END as FLASH_END: the loader leaves for the application.
        in_loader_ = false;
        // The reply is still built after leaving; later packets go unanswered until reset().
        return success(opcode);
    case op::SPI_FLASH_MD5:
        return flash_md5(opcode, data);
    default:
        // Refused, in a reply whose opcode is the last one the ROM's buffer held.
        last_opcode_ = previous;
        // With last_opcode_ put back, unknown opcodes in a row all name the same earlier command:
        // after a READ_REG each is refused as 0A.
        return failure(previous, error::INVALID);
    }
}

Outcome RomLoader::sync(std::uint8_t opcode, std::span<const std::uint8_t> data) {
    if (!std::ranges::equal(data, SYNC_PAYLOAD)) return failure(opcode, error::INVALID);
    ++stats_.syncs_answered;
    // Set before success() builds the reply, which copies value_ into its header.
    value_ = SYNC_REPLY_VALUE;
    Outcome outcome = success(opcode);
    outcome.replies.assign(SYNC_REPLIES, outcome.replies.front());
    return outcome;
}

Outcome RomLoader::read_reg(std::uint8_t opcode, std::span<const std::uint8_t> data) {
    if (data.size() < 4) return failure(opcode, error::INVALID);
    value_ = register_value(word(data, 0));
    return success(opcode);
}

// Reading can change state: the first look at eFuse word 0 and a look at a busy SPI1_CMD both
// differ from the next. Addresses not modelled read as 0.
std::uint32_t RomLoader::register_value(std::uint32_t address) {
    if (address == CHIP_DETECT_REG) return faults_.magic;
    if (address >= EFUSE_BLOCK0 && address < EFUSE_BLOCK0 + 4 * efuse_.size() && address % 4 == 0) {
        std::uint32_t value = efuse_[(address - EFUSE_BLOCK0) / 4];
        // The extra bits show on the first read alone, and reset() does not bring them back, so a
        // host that reads the word twice sees two values.
        if (address == EFUSE_BLOCK0 && !std::exchange(efuse_w0_read_, true)) value |= faults_.first_efuse_w0_extra_bits;
        return value;
    }
    if (address == APB_CTRL_DATE) return silicon_.apb_ctrl_date;
    if (address == SPI1_CMD && spi1_busy_) {
        // The command takes a moment: busy at the first look, done at the next.
        spi1_busy_ = false;
        return CMD_USR;
    }
    const auto known = spi1_.find(address);
    return known != spi1_.end() ? known->second : 0;
}

Outcome RomLoader::write_reg(std::uint8_t opcode, std::span<const std::uint8_t> data) {
    // Four words: address, value, and two more that are not used here.
    if (data.size() != 16) return failure(opcode, error::INVALID);
    const std::uint32_t address = word(data, 0);
    const std::uint32_t value = word(data, 1);
    if (address < SPI1_FIRST || address > SPI1_LAST) return success(opcode);
    if (address == SPI1_CMD) {
        // The command word is not stored; it reads as busy once after a command and as 0
        // otherwise.
        if ((value & CMD_USR) != 0) run_spi1_command();
        return success(opcode);
    }
    spi1_[address] = value;
    return success(opcode);
}

// A user command on SPI1. Only the id command (8 command bits, 24 bits read
// on one line) is understood; anything else leaves W0 as it was.
void RomLoader::run_spi1_command() {
    // Raised before the checks, so a command that is not understood also reads as busy once and
    // then done.
    spi1_busy_ = true;
    const std::uint32_t user = spi1_[SPI1_USER];
    const std::uint32_t user2 = spi1_[SPI1_USER2];
    const bool only_command_and_read = (user & (USER_COMMAND | USER_MISO)) == (USER_COMMAND | USER_MISO) &&
                                       (user & (USER_ADDR | USER_DUMMY | USER_MOSI)) == 0;
    // Lengths are held less one: 7 in the top four bits means 8 command bits, and 23 means 24 bits
    // read. SPI1_USER2 is thus 0x7000009F for the id command, give or take bits 16 to 27, which
    // are not looked at.
    const bool id_command = user2 >> 28 == 7 && (user2 & 0xFFFF) == RDID && spi1_[SPI1_MISO_DLEN] == 23;
    if (!attached_ || !only_command_and_read || !id_command) return;
    if ((spi1_[SPI1_CTRL] & CTRL_MULTI_LINE_READ) != 0) {
        spi1_[SPI1_W0] = 0;  // read on several lines: bits lost
        return;
    }
    const bool on_its_pins = attach_word_ == silicon_.flash_pins;
    // The id fills the low 24 bits and the top byte is kept. Attached to other pins than the
    // flash's, the read gives FFFFFF, as no chip answers.
    spi1_[SPI1_W0] = (spi1_[SPI1_W0] & 0xFF000000) | (on_its_pins ? flash_id_ : NOTHING_DRIVEN);
}

// Flash work needs SPI1 as the ROM left it, scratch registers aside, and the attach word that
// names the flash's own pins. A host that borrowed SPI1 to read the id must restore it first, or
// its begins and MD5 requests fail. Registers outside the table are not compared.
bool RomLoader::flash_reachable() {
    for (const auto& [address, value] : SPI1_AS_THE_ROM_LEAVES_IT) {
        if (std::ranges::find(SPI1_SCRATCH, address) != SPI1_SCRATCH.end()) continue;
        if (spi1_[address] != value) {
            stats_.spi1_left_changed = true;
            return false;
        }
    }
    return attached_ && attach_word_ == silicon_.flash_pins;
}

Outcome RomLoader::flash_begin(std::uint8_t opcode, std::span<const std::uint8_t> data) {
    ++stats_.flash_begins;
    // Dropped before any check, so a begin that is refused still ends the download before it.
    download_.reset();
    inflater_.reset();
    // Counts every begin from 0, refused ones included; the faults on begins are keyed to it.
    const long index = flash_begin_commands_++;
    if (index == faults_.stop_answering_at_begin) {
        Outcome silent;
        silent.go_silent = true;
        return silent;
    }
    if (index == faults_.invalid_begin_at) return failure(opcode, error::INVALID);
    if (data.size() != 16 || !attached_) return failure(opcode, error::INVALID);
    if (!flash_reachable()) return failure(opcode, error::WRITE_FAILED);
    Download download;
    download.compressed = opcode == op::FLASH_DEFL_BEGIN;
    download.size = word(data, 0);
    download.blocks = word(data, 1);
    download.block_size = word(data, 2);
    download.offset = word(data, 3);
    if (download.block_size > MAX_BLOCK_SIZE) return failure(opcode, error::INVALID);
    // Added in 64 bits, so an offset near 4 GiB cannot wrap round to pass.
    if (std::uint64_t{download.offset} + download.size > flash_bound()) return failure(opcode, error::INVALID);
    // Whole sectors go: 0x1800 bytes at 0x10000 erase 0x10000 to 0x12000, including what lay past
    // the announced end.
    stats_.sectors_erased += flash_.erase(download.offset, download.size);
    if (download.compressed) {
        ++stats_.compressed_begins;
        inflater_ = std::make_unique<InflateStream>();
    }
    // Stored once all checks have passed; until then flash_data() finds no download and refuses
    // its blocks.
    download_ = download;
    Outcome outcome = success_keeping_error(opcode);
    outcome.work = model::erase_time(download.offset, download.size);
    outcome.delay = faults_.erase_delay;
    // The erase is done and the download open although the reply is lost. A host that repeats the
    // begin erases again and starts from sequence 0.
    if (std::ranges::find(faults_.lose_reply_to_begins, index) != faults_.lose_reply_to_begins.end()) outcome.replies.clear();
    return outcome;
}

// As the ROM does: the sequence number checked first (a repeat or a skip is
// refused and changes nothing), then the expected number moved on, and only
// then the checksum: a damaged block is refused and not written, but the
// next one is taken, and written where the damaged one belonged. The block
// count FLASH_BEGIN announced does not bound the sequence numbers.
Outcome RomLoader::flash_data(std::uint8_t opcode, std::uint32_t checksum, std::span<const std::uint8_t> data) {
    const long index = flash_data_commands_++;
    ++stats_.flash_data_blocks;
    Outcome outcome;
    // A negative setting turns the fault off. With >= it lasts: every data command from that index
    // on is met the same way.
    if (faults_.vanish_after_blocks >= 0 && index >= faults_.vanish_after_blocks) {
        outcome.vanish = true;
        return outcome;
    }
    if (faults_.stop_answering_after_blocks >= 0 && index >= faults_.stop_answering_after_blocks) {
        outcome.go_silent = true;
        return outcome;
    }
    outcome = carry_out_data(index, opcode, checksum, data);
    // Applied after the block is carried out: a block whose reply is lost may already be written,
    // and sending it again is refused as a repeated sequence.
    late_or_lost(index, outcome);
    return outcome;
}

// Checks and writes one block. `index` counts data commands over all downloads and picks the
// faults, while the block's own sequence number has to follow its download.
Outcome RomLoader::carry_out_data(long index, std::uint8_t opcode, std::uint32_t checksum, std::span<const std::uint8_t> data) {
    const bool compressed = opcode == op::FLASH_DEFL_DATA;
    if (compressed) ++stats_.compressed_blocks;
    if (data.size() < 16 || !attached_ || !download_ || download_->compressed != compressed)
        return failure(opcode, error::INVALID);
    Download& download = *download_;
    const std::uint32_t length = word(data, 0);
    const std::uint32_t seq = word(data, 1);
    // The first 16 bytes are the block's header: length, sequence number and two words not used
    // here.
    std::vector<std::uint8_t> block(data.begin() + 16, data.end());
    // Compressed pieces are the stream's bytes as they come: the last one shorter.
    const bool length_fits = compressed ? length <= download.block_size : length == download.block_size;
    if (length != block.size() || !length_fits) return failure(opcode, error::INVALID);

    if (seq != download.next_seq) {
        if (seq < download.next_seq) ++stats_.repeated_sequences;
        return failure(opcode, error::INVALID);
    }
    ++download.next_seq;

    // Flipping the same bit in two bytes cancels out in the XOR, so the checksum still matches and
    // the damage shows only in the flash's MD5. A single byte would be flipped back, hence the
    // minimum of two.
    if (index == faults_.blind_damage_on_block && block.size() >= 2) {
        block[0] ^= 0x04;
        block[block.size() - 1] ^= 0x04;
    }
    std::uint8_t expected = CHECKSUM_SEED;
    // For the bytes 01 02 this gives EF ^ 01 ^ 02 = EC.
    for (const std::uint8_t byte : block) expected ^= byte;
    if (checksum != expected || index == faults_.bad_checksum_on_block) return failure(opcode, error::BAD_CHECKSUM);
    if (index == faults_.error_status_on_block) return failure(opcode, error::WRITE_FAILED);

    if (compressed) {
        const bool inflate_fault = index == faults_.inflate_error_on_block ||
                                   static_cast<long>(seq) == faults_.inflate_error_on_piece;
        if (inflate_fault) return failure(opcode, error::INFLATE_FAILED);
        if (index == faults_.stream_error_on_block) return failure(opcode, error::STREAM_WRONG);
        return flash_defl_data(opcode, block, index == faults_.miswrite_on_block);
    }

    // Bytes past the announced region are the padding of the last block: dropped.
    const std::uint64_t address = std::uint64_t{download.offset} + std::uint64_t{download.written} * download.block_size;
    const std::uint64_t region_end = std::uint64_t{download.offset} + download.size;
    // For a region of 0x500 bytes in blocks of 0x400, the second block keeps 0x100 bytes; a block
    // wholly past the end keeps none and still succeeds.
    const std::size_t kept = address >= region_end ? 0 : std::min<std::uint64_t>(block.size(), region_end - address);
    // A miswrite leaves out the block's first byte. program() compares just the bytes it is given,
    // so the reply still reports success.
    const std::size_t skipped = index == faults_.miswrite_on_block && kept > 0 ? 1 : 0;
    const auto bytes = std::span<const std::uint8_t>(block);
    if (kept > skipped && !flash_.program(static_cast<std::uint32_t>(address + skipped), bytes.subspan(skipped, kept - skipped)))
        return failure(opcode, error::WRITE_FAILED);

    ++download.written;
    Outcome outcome = success_keeping_error(opcode);
    outcome.work = model::program_time(length);
    return outcome;
}

// Inflates the next piece as the ROM does: an error 0B for a damaged stream
// or one that expands past the erased size; what it expands to reaches the
// flash a whole chunk at a time, and the chunk the stream ends in is
// programmed whole, with what the buffer held before after the output (one
// chunk more, a copy of the last, when the output ends on a chunk's end).
// A stream abandoned before its end leaves its whole chunks only.
Outcome RomLoader::flash_defl_data(std::uint8_t opcode, std::span<const std::uint8_t> piece, bool miswrite) {
    // carry_out_data() has already checked that a compressed download is open, and flash_begin()
    // made its inflater along with it.
    Download& download = *download_;
    stats_.compressed_bytes += piece.size();
    const auto expanded = inflater_->feed(piece);
    // Counts what is programmed, what waits in the chunk buffer and what this piece adds. Filling
    // the announced size exactly is allowed.
    if (!expanded || download.written + download.filled + expanded->size() > download.size)
        return failure(opcode, error::INFLATE_FAILED);
    // The stream must be whole with its last piece.
    if (download.next_seq == download.blocks && !inflater_->ended()) return failure(opcode, error::INFLATE_FAILED);
    const auto programmed = program_inflated(*expanded, miswrite);
    if (!programmed) return failure(opcode, error::WRITE_FAILED);
    Outcome outcome = success_keeping_error(opcode);
    // Time is charged for chunks programmed, not for bytes received: a piece that merely adds to
    // the buffer counts 0 bytes.
    outcome.work = model::program_time(*programmed);
    return outcome;
}

// Gives the number of bytes programmed, which may be 0, or nothing when a chunk did not read back
// as written.
std::optional<std::uint32_t> RomLoader::program_inflated(std::span<const std::uint8_t> expanded, bool miswrite) {
    Download& download = *download_;
    std::uint32_t programmed = 0;
    for (std::size_t at = 0; at < expanded.size();) {
        // Takes no more than the buffer has room for: with a quarter of a chunk held and a whole
        // chunk arriving, three quarters complete the first chunk and the last quarter waits for
        // the next piece.
        const std::size_t take = std::min<std::size_t>(expanded.size() - at, INFLATED_CHUNK - download.filled);
        const auto into = chunk_buffer_.begin() + download.filled;
        std::copy_n(expanded.begin() + static_cast<std::ptrdiff_t>(at), take, into);
        // Erased flash keeps FF: a byte left so is a byte never programmed.
        if (miswrite && at == 0 && take > 0) *into = 0xFF;
        download.filled += static_cast<std::uint32_t>(take);
        at += take;
        if (download.filled < INFLATED_CHUNK) continue;
        if (!program_chunk()) return std::nullopt;
        programmed += INFLATED_CHUNK;
    }
    // Runs even with filled at 0, when the buffer still holds the chunk just programmed; that is
    // the extra copy after output that ends on a chunk's end.
    if (inflater_->ended()) {
        if (!program_chunk()) return std::nullopt;
        programmed += INFLATED_CHUNK;
    }
    return programmed;
}

bool RomLoader::program_chunk() {
    Download& download = *download_;
    const std::uint64_t at = std::uint64_t{download.offset} + download.written;
    const std::uint64_t erased_end = std::uint64_t{download.offset} + download.size;
    const std::uint64_t end = std::min<std::uint64_t>(at + INFLATED_CHUNK, flash_.bytes().size());
    const auto bytes = std::span(chunk_buffer_);
    bool matches = true;
    if (at < end) {
        // Counts the chunk's bytes inside the announced region: a longer chunk that starts 0x100
        // bytes before its end has 0x100 checked. The max keeps the difference from going below
        // zero for a chunk that starts past the end, where nothing is checked.
        const std::size_t checked = static_cast<std::size_t>(std::min(end, std::max(at, erased_end)) - at);
        matches = flash_.program(static_cast<std::uint32_t>(at), bytes.first(checked));
        // The rest may fall on bytes that were not erased, where the AND can leave something else,
        // so its result is not looked at.
        flash_.program(static_cast<std::uint32_t>(at + checked), bytes.subspan(checked, static_cast<std::size_t>(end - at) - checked));
    }
    // Moves on by a whole chunk even when the flash's end cut it short. The buffer's bytes are not
    // cleared, since the final chunk is padded with them.
    download.written += INFLATED_CHUNK;
    download.filled = 0;
    return matches;
}

void RomLoader::late_or_lost(long index, Outcome& outcome) const {
    if (index == faults_.lose_reply_to_block) outcome.replies.clear();
    if (index == faults_.late_reply_to_block) outcome.delay = faults_.late_reply_by;
}

Outcome RomLoader::flash_md5(std::uint8_t opcode, std::span<const std::uint8_t> data) {
    // Counted before any check, so refused requests move the index of the faults too.
    const long index = static_cast<long>(stats_.md5_requests++);
    if (index == faults_.stop_answering_at_md5) {
        Outcome silent;
        silent.go_silent = true;
        return silent;
    }
    if (data.size() < 8 || !attached_) return failure(opcode, error::INVALID);
    if (!flash_reachable()) return failure(opcode, error::READ_FAILED);
    const std::uint32_t address = word(data, 0);
    const std::uint32_t size = word(data, 1);
    // Past the end is a READ_FAILED here, where flash_begin() answers INVALID for the same bound.
    if (std::uint64_t{address} + size > flash_bound()) return failure(opcode, error::READ_FAILED);
    const std::string hex = md5_hex(flash_.bytes().subspan(address, size));
    const std::vector<std::uint8_t> text(hex.begin(), hex.end());
    // Cleared by hand because success() takes no data; later replies then show no old error code.
    error_ = 0;
    Outcome outcome{.replies = {response(opcode, 0, 0, text)}};
    // The status of later replies lands on the digest's third and fourth characters.
    tail_ = {text[2], text[3]};
    outcome.work = model::md5_time(size);
    // The digest characters stay in tail_ even when this reply is lost, so the next plain reply
    // carries them.
    if (std::ranges::find(faults_.lose_reply_to_md5s, index) != faults_.lose_reply_to_md5s.end()) outcome.replies.clear();
    return outcome;
}

}  // namespace simchip
