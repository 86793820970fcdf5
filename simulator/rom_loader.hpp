// The ROM serial loader's command handling: one decoded command in, the reply
// packets and what the chip does about them out. No input/output here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "inflate_stream.hpp"
#include "nor_flash.hpp"
#include "simulated_chip.hpp"
#include "timing_model.hpp"

namespace simchip {

// Until SPI_SET_PARAMS the loader takes the flash for a 2 MiB part.
inline constexpr std::uint32_t DEFAULT_FLASH_SIZE = 2 * 1024 * 1024;
// The ROM's receive buffer: FLASH_BEGIN and FLASH_DEFL_BEGIN with a larger
// block size are refused before anything is erased.
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 0x1800;
// A compressed download's inflated bytes reach the flash in chunks this long.
inline constexpr std::uint32_t INFLATED_CHUNK = 0x8000;

struct Outcome {
    std::vector<std::vector<std::uint8_t>> replies;  // response packets, before framing
    model::Duration work{0};                         // the chip's work before it answers, on a paced line
    model::Duration delay{0};                        // more time before it answers, paced or not
    std::uint32_t new_baud = 0;                      // non-zero: the line switches after the replies
    bool go_silent = false;                          // the chip stops answering for good
    bool vanish = false;                             // the port disappears
};

class RomLoader {
public:
    // `flash` and `stats` are the caller's, updated as commands arrive; `mac`
    // is the chip's MAC address, as its eFuse registers give it.
    RomLoader(const Faults& faults, const Silicon& silicon, std::uint64_t mac, NorFlash& flash, Stats& stats);

    // A reset into the loader: 115200, not SPI-attached, 2 MiB assumed, SPI1
    // as the ROM sets it.
    void reset();

    // One decoded frame from the host.
    Outcome handle(std::span<const std::uint8_t> packet);

private:
    Outcome answer(std::span<const std::uint8_t> packet);

    struct Download {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        std::uint32_t blocks = 0;
        std::uint32_t block_size = 0;
        // The sequence number expected next: it moves on at a damaged block
        // too, while the write position does not.
        std::uint32_t next_seq = 0;
        bool compressed = false;
        std::uint32_t written = 0;  // raw: blocks written; compressed: bytes programmed
        std::uint32_t filled = 0;   // compressed: bytes of the chunk buffer this stream filled
    };

    // A reply as the ROM builds it in its buffer: the Value field and the
    // last two status bytes are what earlier replies left there.
    std::vector<std::uint8_t> response(std::uint8_t opcode, std::uint8_t status, std::uint8_t code,
                                       std::span<const std::uint8_t> data = {}) const;
    Outcome success(std::uint8_t opcode);
    Outcome failure(std::uint8_t opcode, std::uint8_t code);
    // The flash download commands and SPI_SET_PARAMS leave the error byte as it was.
    Outcome success_keeping_error(std::uint8_t opcode);
    Outcome sync(std::uint8_t op, std::span<const std::uint8_t> data);
    Outcome read_reg(std::uint8_t op, std::span<const std::uint8_t> data);
    std::uint32_t register_value(std::uint32_t address);
    Outcome write_reg(std::uint8_t op, std::span<const std::uint8_t> data);
    void run_spi1_command();
    // The flash answers the ROM's own commands: attached on its pins, SPI1
    // as the ROM left it. Notes in the stats when SPI1 was left changed.
    bool flash_reachable();
    Outcome flash_begin(std::uint8_t op, std::span<const std::uint8_t> data);
    Outcome flash_data(std::uint8_t op, std::uint32_t checksum, std::span<const std::uint8_t> data);
    Outcome carry_out_data(long index, std::uint8_t op, std::uint32_t checksum, std::span<const std::uint8_t> data);
    Outcome flash_defl_data(std::uint8_t op, std::span<const std::uint8_t> piece, bool miswrite);
    // Puts the inflated bytes in the chunk buffer, programming it each time
    // it is full, and whole once more when the stream has ended. The bytes
    // programmed, or nothing when a write failed.
    std::optional<std::uint32_t> program_inflated(std::span<const std::uint8_t> expanded, bool miswrite);
    // The chunk buffer at the stream's write position, whole; only what
    // lands in the erased region is checked.
    bool program_chunk();
    // The fault modes that act on the Nth data command, once it is carried out.
    void late_or_lost(long index, Outcome& outcome) const;
    Outcome flash_md5(std::uint8_t op, std::span<const std::uint8_t> data);
    std::uint32_t flash_bound() const;

    const Faults& faults_;
    const Silicon silicon_;
    std::array<std::uint32_t, 7> efuse_;
    std::uint32_t flash_id_;
    NorFlash& flash_;
    Stats& stats_;
    long flash_data_commands_ = 0;  // over the chip's whole life
    long flash_begin_commands_ = 0;

    bool in_loader_ = true;
    bool attached_ = false;
    std::uint32_t attach_word_ = 0;
    std::map<std::uint32_t, std::uint32_t> spi1_;
    bool spi1_busy_ = false;  // a user command started: CMD reads busy once
    bool efuse_w0_read_ = false;
    std::uint32_t flash_size_ = DEFAULT_FLASH_SIZE;
    std::optional<Download> download_;
    // What the ROM's reply buffer holds from earlier replies.
    std::uint32_t value_ = 0;             // the last register read (SYNC leaves its own word)
    std::uint8_t error_ = 0;              // the last error code
    std::array<std::uint8_t, 2> tail_{};  // two characters of the last MD5 reply
    std::uint8_t last_opcode_ = 0;        // of the last command it knew
    std::unique_ptr<InflateStream> inflater_;  // the compressed download's stream
    // Where the ROM gathers inflated bytes before programming them: kept from
    // one stream to the next, zeros at first.
    std::vector<std::uint8_t> chunk_buffer_ = std::vector<std::uint8_t>(INFLATED_CHUNK, 0);
};

}  // namespace simchip
