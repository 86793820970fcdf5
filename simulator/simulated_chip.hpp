// A simulated original ESP32 in its ROM serial loader, served on a
// pseudo-terminal: the host opens device() like a real serial port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simchip {

inline constexpr std::uint32_t FLASH_SIZE = 4 * 1024 * 1024;
inline constexpr std::uint32_t ESP32_MAGIC = 0x00F01D83;
inline constexpr std::uint32_t ESP32S3_MAGIC = 0x00000009;
// With this magic the chip answers as an ESP8266's ROM: two status bytes, not four.
inline constexpr std::uint32_t ESP8266_MAGIC = 0xFFF0C101;
// The factory MAC address a chip gives unless told otherwise: 94:b9:7e:5a:6e:58.
inline constexpr std::uint64_t DEFAULT_MAC = 0x94B97E5A6E58;

// The MAC address of the board numbered `seed` (sim-chip --seed N): the maker's
// part of DEFAULT_MAC, and a device part that differs for each N (below 2^24).
constexpr std::uint64_t mac_for_seed(std::uint64_t seed) {
    constexpr std::uint64_t DEVICE_PART = 0xFFFFFF;
    return (DEFAULT_MAC & ~DEVICE_PART) | ((DEFAULT_MAC + seed) & DEVICE_PART);
}

// What can go wrong on the board or its line. Probabilities are per reply
// frame, drawn from a generator seeded with `seed`, so a run can be replayed.
struct Faults {
    bool silent = false;                 // nothing answers at all
    bool normal_boot = false;            // not in download mode: prints its boot log, never answers SYNC
    std::uint32_t magic = ESP32_MAGIC;   // value of the chip-detect register (another chip)
    double lose_reply = 0.0;             // a reply frame is not sent
    double corrupt_reply = 0.0;          // one byte of a reply frame is changed
    double noise = 0.0;                  // junk bytes (never C0) sent before a reply
    long error_status_on_block = -1;     // the Nth FLASH_DATA command (0-based, counted over the chip's whole life) gets status 01 / 08
    long stop_answering_after_blocks = -1;  // after N FLASH_DATA commands the chip goes silent for good
    long vanish_after_blocks = -1;          // after N FLASH_DATA commands the port disappears (pty master closed)
    long corrupt_flash_at = -1;          // this flash address holds a stuck bit: writes there lose bit 0 (MD5 then differs)
    // Data commands below are FLASH_DATA and FLASH_DEFL_DATA alike, counted
    // together (0-based, over the chip's whole life).
    long bad_checksum_on_block = -1;     // the Nth data command arrives damaged: status 01 / 07
    long inflate_error_on_block = -1;    // the Nth data command's piece does not inflate: status 01 / 0B
    long inflate_error_on_piece = -1;    // piece N of every compressed stream does not inflate (a loader's fault)
    // The Nth data command gets 01 / 0C, as the ROM answers the last piece of
    // a stream one of whose pieces was damaged on the way, checksum and all.
    long stream_error_on_block = -1;
    // The Nth data command is carried out (or refused, when another fault
    // damaged it), its reply lost / sent `late_reply_by` later.
    long lose_reply_to_block = -1;
    long late_reply_to_block = -1;
    std::chrono::milliseconds late_reply_by{1500};  // past the host's time-out for a block
    bool lacks_compressed_download = false;  // a loader without FLASH_DEFL_*: they get 01 / 05
    long miswrite_on_block = -1;         // the Nth data command's first byte is not programmed, unseen (MD5 then differs)
    // The Nth data command arrives with one bit flipped in two of its bytes,
    // the same bit in both: its checksum still matches, and it is written so.
    long blind_damage_on_block = -1;
    long stop_answering_at_begin = -1;   // at the Nth FLASH_BEGIN or FLASH_DEFL_BEGIN (0-based) the chip goes silent for good
    // The Nth FLASH_BEGIN or FLASH_DEFL_BEGIN arrives damaged (its length
    // field): refused with 01 / 05, nothing erased.
    long invalid_begin_at = -1;
    // These FLASH_BEGIN or FLASH_DEFL_BEGIN (0-based) are carried out, their replies lost.
    std::vector<long> lose_reply_to_begins;
    // Every SYNC answered twice: as an ESP8266's ROM would (two status bytes), then as the ESP32's.
    bool sync_answered_both_ways = false;
    // Every command but SYNC answered with this many unreadable frames instead
    // (with the ESP8266's magic: its SYNC reply, then noise without end).
    unsigned noise_frames_after_sync = 0;
    long stop_answering_at_md5 = -1;     // at the Nth SPI_FLASH_MD5 (0-based, over the chip's whole life) the chip goes silent for good
    std::vector<long> lose_reply_to_md5s;  // these SPI_FLASH_MD5 (0-based) are carried out, their replies lost
    unsigned lose_baud_change_replies = 0;  // the first N CHANGE_BAUDRATE are carried out, their replies lost
    // The first read of eFuse w0 gives these bits more, as a reply damaged on
    // the line would (FLASH_CRYPT_CNT 1: 0x00100000).
    std::uint32_t first_efuse_w0_extra_bits = 0;
    // The Nth FLASH_BEGIN (0-based, over the chip's whole life) arrives with
    // bit 16 of its size field flipped, as a line may damage a command (they
    // carry no checksum): the chip erases 64 KiB more or less than asked.
    long begin_size_damaged_at = -1;
    std::chrono::milliseconds erase_delay{0};  // FLASH_BEGIN's reply comes this much later (a slow flash), paced or not
    // Above this speed (0: none) the line damages what the host sends: data
    // blocks and compressed pieces arrive with a wrong checksum (error 07) and, unless
    // `only_data_damaged`, every other command is lost.
    std::uint32_t damaged_above_baud = 0;
    bool only_data_damaged = false;
    std::uint64_t seed = 1;
};

// The board around the chip.
struct Board {
    // The adapter's DTR and RTS reach EN and IO0 through the board's
    // auto-reset circuit (SimulatedChip::set_modem_lines), and opening the
    // port resets nothing. Without it, each opening of the port finds the
    // chip freshly reset into its loader, as when the user holds BOOT.
    bool auto_reset = false;
    // The adapter takes the DTR and RTS changes, but nothing on the board
    // carries them to EN and IO0 (a bare module on a USB-TTL cable, an
    // ESP32-CAM on its shield): the chip stays where its buttons left it, in
    // its ROM loader, and opening the port resets nothing.
    bool lines_unwired = false;
    // With auto_reset: the board was left in its ROM loader (by an earlier
    // run, or BOOT held at power-on) rather than running its application.
    bool starts_in_loader = false;
    // How long EN takes to rise once released: about 1 ms with a 0.1 µF
    // capacitor, 10 ms with 1 µF.
    std::chrono::microseconds en_rise{1000};
    // How long EN must be held low for the chip to reset: a shorter pulse
    // (a large capacitor on EN, slow to drain) does nothing at all.
    std::chrono::microseconds en_low_needed{0};
    // The USB adapter holds each reply this long before passing it on, paced
    // or not (a latency timer: 16 ms at its default, 1 ms at low latency).
    // Unset: a typical adapter's delay on a paced line
    // (model::TYPICAL_ADAPTER_DELAY, 2 ms), none on an unpaced one.
    std::optional<std::chrono::milliseconds> adapter_latency;
    // A 26 MHz crystal: the ROM prints its boot text at 74880 bauds, which a
    // host at 115200 reads as bytes of no meaning. The loader still answers
    // at the host's speed.
    bool crystal_26mhz = false;
    // GPIO15 held low: the ROM prints no boot text at all.
    bool silent_boot = false;
    // BOOT still held, or a jumper from GPIO0 to ground: every reset starts
    // the ROM loader, never the application.
    bool boot_held = false;
    // With lines_unwired: the board runs its application until, this long
    // after the host opened the port, the user holds BOOT and presses EN:
    // then it starts its loader. Negative: not used.
    std::chrono::milliseconds put_in_loader_by_hand_after{-1};
};

// The flash's five pins, as an SPI_ATTACH word names them.
struct FlashPins {
    unsigned clk;
    unsigned q;
    unsigned d;
    unsigned cs;
    unsigned hd;
};

// The SPI_ATTACH word of the ROM for these pins: CLK in bits 5-0, Q 11-6,
// D 17-12, CS0 23-18, HD 29-24.
constexpr std::uint32_t attach_word_of(const FlashPins& pins) {
    return pins.hd << 24 | pins.cs << 18 | pins.d << 12 | pins.q << 6 | pins.clk;
}

// What the chip's registers say of it. The default is an ESP32-D0WD-V3,
// revision v3.1, with a GigaDevice flash of the configured size on the
// default pins.
struct Silicon {
    // eFuse BLOCK0 read words w0..w6. The MAC and its CRC in w1 and w2 are
    // made from Config::mac unless `mac_in_words`.
    std::array<std::uint32_t, 7> efuse = {0x00000000, 0, 0, 0x0000A200, 0x00000C32, 0x01100000, 0x00000000};
    bool mac_in_words = false;
    std::uint32_t apb_ctrl_date = 0x80000000 | 0x16042000;
    // What the flash answers to its id command (maker in bits 7-0); nothing:
    // a GigaDevice part of Config::flash_size.
    std::optional<std::uint32_t> flash_id;
    // The SPI_ATTACH word that reaches the flash. 0: the default pins; else
    // an in-package flash on other pins, which answers nothing (id FFFFFF,
    // failed reads and writes) through any other attach.
    std::uint32_t flash_pins = 0;
};

// The line and chip timing model used by the benchmark. With `paced` false the
// chip answers as fast as it can (tests).
struct Timing {
    bool paced = false;
    // Paced or not: after a reset into the loader the ROM reads nothing for
    // this long; the frames that came meanwhile are then answered together
    // (each SYNC's eight replies, one burst). The emulated chip stays deaf
    // about 0.6 s from its power-on, its own start-up included; after a reset
    // through EN a chip's ROM is listening within its first SYNC's wait, so
    // the deaf start here is short enough for that first SYNC to be answered.
    std::chrono::milliseconds deaf_start{50};
};

struct Config {
    Faults faults;
    Timing timing;
    Board board;
    std::vector<std::uint8_t> initial_flash;  // empty: all 0xFF; else flash_size bytes
    std::uint32_t flash_size = FLASH_SIZE;    // the chip's flash, in bytes (a multiple of 4 KiB)
    std::uint64_t mac = DEFAULT_MAC;          // the chip's MAC address, 48 bits (boards side by side differ)
    Silicon silicon;
};

// A board of the catalogue, by name, set in `config`: "esp32" (the default
// ESP32-D0WD-V3 v3.1, 4 MiB), "v1" (an ESP32-D0WDQ6 v1.0), "pico" (an
// ESP32-PICO-D4 whose flash answers only through its eFuse pins), "2mb",
// "16mb", "encrypted", "secure-boot", "no-flash-id" (a flash that answers
// FFFFFF), "26mhz" (its boot text at 74880 bauds), "silent-boot" (no boot
// text), "boot-held" (BOOT held down: back in its loader at every reset),
// "latence-16ms" (an adapter that holds every reply 16 ms).
// False for another name.
bool apply_board(std::string_view name, Config& config);

// The catalogue's names, "esp32, v1, pico, ...", for usage texts.
std::string board_names();

// What the chip saw, for tests and the benchmark.
struct Stats {
    unsigned syncs_answered = 0;
    unsigned flash_begins = 0;           // FLASH_BEGIN and FLASH_DEFL_BEGIN
    unsigned flash_data_blocks = 0;      // FLASH_DATA and FLASH_DEFL_DATA
    unsigned compressed_begins = 0;      // FLASH_DEFL_BEGIN alone
    unsigned compressed_blocks = 0;      // FLASH_DEFL_DATA alone
    std::uint64_t compressed_bytes = 0;  // compressed bytes taken in FLASH_DEFL_DATA
    unsigned repeated_sequences = 0;     // data blocks that came with a sequence number already passed (refused)
    unsigned md5_requests = 0;
    unsigned baud_changes = 0;
    unsigned sessions = 0;               // times the host opened the port
    std::uint64_t bytes_from_host = 0;
    std::uint64_t bytes_to_host = 0;
    unsigned sectors_erased = 0;
    std::vector<std::uint32_t> attach_words;  // each SPI_ATTACH's pin word
    std::uint32_t flash_size_set = 0;    // the size the last SPI_SET_PARAMS gave
    bool spi1_left_changed = false;      // a flash command found SPI1 not as the ROM left it
    unsigned loader_starts = 0;          // resets into the ROM loader through the auto-reset circuit
    unsigned application_starts = 0;     // starts of the application (IO0 high when EN rose)
};

// What the board's circuit and chip are doing now.
struct BoardState {
    bool dtr = false;  // as the adapter last set them
    bool rts = false;
    bool held_in_reset = false;
    bool running_application = false;
};

class SimulatedChip {
public:
    explicit SimulatedChip(Config config = {});
    ~SimulatedChip();  // stops serving and closes the pseudo-terminal
    SimulatedChip(const SimulatedChip&) = delete;
    SimulatedChip& operator=(const SimulatedChip&) = delete;

    // Path of the pseudo-terminal's slave side, e.g. /dev/pts/7.
    const std::string& device() const;

    // A copy of the flash (flash_size bytes, 0xFF where erased).
    std::vector<std::uint8_t> flash() const;

    Stats stats() const;

    // The adapter's modem lines, set now (for a board with auto_reset). Each
    // call is one change of the lines as the adapter passes it on.
    void set_modem_lines(bool dtr, bool rts);

    BoardState board() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace simchip
