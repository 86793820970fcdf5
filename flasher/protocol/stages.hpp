// The stages of one flashing session, shared by their files: the connection
// (connection.cpp), what the board is (board.cpp), the writing of a region
// (writer.cpp) and its verification (verify.cpp). session.cpp tells the
// story that calls them in order. Private to the flasher.
#pragma once

#include "flasher/run/board_memory.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/line/serial_line.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/protocol/board_facts.hpp"
#include "flasher/protocol/reply_delays.hpp"
#include "flasher/protocol/rom_loader.hpp"
#include "flasher/protocol/session.hpp"
#include "flasher/protocol/trace.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace esprom {

namespace stage {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Commands.
inline constexpr auto COMMAND_TIMEOUT = 3s;
inline constexpr int ATTEMPTS = 3;
// A command or a data block whose reply was lost is sent again this many
// times, the chip seen to answer in between; past that the line does not
// carry the conversation.
inline constexpr int RESENDS = 4;
// What a command's or a block's reply is given at least beyond its time on
// the line and the chip's work, however quick the replies came lately: a
// host that is busy for a moment must not take a reply for lost.
inline constexpr auto LEAST_COMMAND_MARGIN = 250ms;
inline constexpr auto LEAST_BLOCK_MARGIN = 250ms;
// The flash programs a page of 256 bytes in at most 3 ms (erased beforehand):
// the chip's work for a raw block.
inline constexpr double PROGRAM_SECONDS_PER_MB = 12.0;
// A FLASH_DATA or FLASH_DEFL_DATA packet's own 16-byte header.
inline constexpr std::uint32_t DATA_HEADER = 16;

// The chip.
inline constexpr std::uint32_t CHIP_DETECT_REGISTER = 0x40001000;
inline constexpr std::uint32_t ESP32_MAGIC = 0x00F01D83;

inline const std::string HOLD_BOOT_ADVICE =
    "Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, relâchez BOOT, puis relancez le programme.";

// `seconds_per_mb` for `bytes` (MB = 10^6 bytes).
std::chrono::microseconds per_mb(double seconds_per_mb, std::uint64_t bytes);

// "1500 ms", for the trace.
std::string milliseconds_text(std::chrono::microseconds time);

// "Vérification de « x »" as it reads inside a sentence: "vérification de « x »".
std::string lower_first(std::string text);

inline std::uint32_t sector_of(std::uint32_t address) { return address / SECTOR_SIZE * SECTOR_SIZE; }

CommandRules rules(std::chrono::microseconds timeout);

// How long `bytes` take on the line at `baud`, 10 bits a byte.
std::chrono::microseconds wire_time(std::size_t bytes, unsigned baud);

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values);

// A chip that no longer answers at all, even a quick register read, after a
// slow command: "La carte ne répond plus : elle s'est arrêtée pendant <during>. ..."
std::string chip_stopped(const std::string& during);

}  // namespace stage

// The host's driver refuses a speed, or sets another one: a lower speed may do.
class HostSpeedRefused : public LinkError {
public:
    using LinkError::LinkError;
};

class Session {
public:
    Session(SerialLine& line, const std::string& port, Progress& progress, Trace& trace)
        : loader_(line, trace), line_(line), port_(port), progress_(progress), trace_(trace) {}

    // connection.cpp
    void connect();
    // Switches both ends to `baud` and checks that the chip answers there.
    // Throws LinkError when it does not.
    void change_baud(unsigned baud);
    // After a failure at a high speed: the chip reset into its loader again,
    // both ends back at the loader's speed. False where no reset was seen to
    // work (no modem lines, or lines that reach nothing).
    bool reconnect_at_rom_speed();
    // After a failure at a high speed, without a reset: the chip, wherever it
    // listens (the host's speed, the last one both ends agreed on, the
    // loader's first), is told to switch to `slower`, and both ends go there.
    // False when it answers at none of them.
    bool switch_down_to(unsigned slower);
    // Once, when every register read's reply came late: what it costs and
    // what the user can do about it. The flashing goes on.
    void tell_held_replies();
    // A failed session leaves the board running: restarted where the modem
    // lines allow it. Never throws.
    void restart_after_failure() noexcept;
    void restart();

    // board.cpp
    void identify();
    void attach_flash(const std::vector<Image>& images);

    // writer.cpp
    void set_write_settings(const WriteSettings& settings) { settings_ = settings; }
    void write(const Image& image);

    // outside_check.cpp
    // Before the first erase (once a session): the flash after each image,
    // hashed up to its first piece that holds data.
    void watch_outside(const std::vector<Image>& images);
    // After the writing: one line for each watched piece that changed.
    void tell_outside_changes();

    // A pulse on the modem lines was seen to reset the chip (silent while EN
    // was held low, answering once it rose): the board's circuit is wired,
    // and a reset can be relied on.
    bool resets_board() const { return reset_seen_; }
    bool connected() const { return connected_; }
    bool erased() const { return erased_; }
    // Before an erase is sent: the board's memory is no longer what it was,
    // for the session and for its line.
    void memory_touched() {
        erased_ = true;
        line_.memory_touched();
    }

private:
    struct Run {
        std::uint32_t address;
        std::uint32_t size;
        // For a run that is one stretch: its MD5 and compressed length.
        std::string md5 = {};
        std::uint32_t compressed_size = 0;
        bool compressed = false;  // sent as one zlib stream

        std::uint32_t end() const { return address + size; }
    };

    // What became of a run sent compressed.
    enum class Sent { written, refused_by_loader, not_inflated };

    // What a reply to a data block said.
    enum class BlockAnswer {
        written,
        reply_lost,     // no reply within its time, nor as long again
        reply_damaged,  // a frame came damaged instead
        damaged,        // the loader found it damaged (07): not written, its sequence number used
        out_of_place,   // the loader did not expect its sequence number (05): nothing moved
        not_inflated,   // the loader could not inflate the stream (0B)
        chip_error,     // any other error of the loader (a flash write that failed, 08)
    };
    struct Answer {
        BlockAnswer kind = BlockAnswer::written;
        std::uint8_t code = 0;  // the loader's error code
    };

    // One data block of a download, as it goes on the line.
    struct Block {
        std::uint8_t op;                      // FLASH_DATA or FLASH_DEFL_DATA
        std::span<const std::uint8_t> bytes;  // its data (raw: padded to the block size)
        std::uint32_t address;                // where its bytes land (compressed: where its output starts)
        std::uint32_t counted;                // its bytes that count as written (raw: those inside the run)
        std::chrono::microseconds timeout;    // its reply's time: the line's both ways and the chip's work
        std::chrono::microseconds work;       // how long the chip's work for it can take
        std::string what;                     // "Écriture de « x » à 0x10000", for the messages
    };
    // What became of a block whose reply was unsure, once settled.
    enum class Settled { written, damaged, unsettled };

    // A command whose work takes the chip a while (an erase, a hash).
    struct SlowCommand {
        std::uint8_t op;
        std::vector<std::uint8_t> data;
        std::chrono::microseconds timeout;
        std::string what;    // "Effacement de « x » à 0x1000", for the messages
        std::string during;  // "l'effacement de « x » à 0x1000", for a chip that stopped
        // A successful reply this turns down reads as damaged.
        std::function<bool(const Reply&)> acceptable = {};
        // An error given twice for it: its reply is returned, not thrown.
        std::optional<std::uint8_t> returned_error = {};
    };

    // connection.cpp
    bool sync_within(std::chrono::milliseconds limit);
    std::string no_answer_message() const;
    void hard_reset();
    bool set_lines(bool dtr, bool rts);
    bool reset_into_loader(std::chrono::milliseconds boot_pin_hold);
    void judge_reset(bool answered_while_held, bool first_sync_after_pulse);
    // One SYNC, its answer waited for a moment; never past `give_up`.
    bool sync(std::chrono::steady_clock::time_point give_up);
    void switch_host(unsigned baud);
    bool answers_now();
    RestartOutcome restart_seen();
    // After a SYNC answered with two status bytes: throws FlashError naming
    // the chip unless it is an ESP32 after all (true).
    bool refuse_esp8266_if_so(std::chrono::steady_clock::time_point give_up);
    void check_host_speed(unsigned baud);

    // board.cpp
    std::uint32_t read_register(std::uint32_t address, const std::string& what);
    Reply register_command(std::uint8_t op, const std::vector<std::uint8_t>& data, const std::string& what);
    void write_register(std::uint32_t address, std::uint32_t value, const std::string& what);
    // Reads the registers pass after pass until two passes in a row agree
    // (`first`: a pass already read). Throws LinkError when they never do.
    std::vector<std::uint32_t> read_registers_agreed(std::span<const std::uint32_t> addresses, const std::string& what,
                                                     std::vector<std::uint32_t> first = {});
    void read_chip(std::vector<std::uint32_t> words);
    void attach(std::uint32_t pins);

    // flash_id.cpp
    // The JEDEC id through SPI1 (attached), every SPI1 register it touched
    // restored; FFFFFF when the controller was busy or did not finish.
    std::uint32_t read_flash_id();

    // writer.cpp
    std::vector<Run> runs_to_write(const Image& image);
    void write_run(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done);
    void write_raw_again(const Image& image, ImageFile& file, const Run& run, const std::string& why);
    // After an image: when the chip's MD5 of the region differs, each run
    // whose own MD5 differs is written again raw from its first sector that
    // differs, once. False when the region is already verified.
    bool repair_differing_runs(const Image& image, ImageFile& file, const std::vector<Run>& runs);
    // The first sector of `run` whose flash differs from the file, found by
    // halving with the chip's MD5.
    std::uint32_t first_differing_sector(const Image& image, ImageFile& file, const Run& run);
    // The MD5 of the file's bytes at [address, address + size).
    std::string file_md5(const Image& image, ImageFile& file, std::uint32_t address, std::uint32_t size);
    // The erase at the start of a download (FLASH_BEGIN or FLASH_DEFL_BEGIN).
    // Returns the error code of a loader that refused FLASH_DEFL_BEGIN twice.
    std::optional<std::uint8_t> begin_download(std::uint8_t op, std::uint32_t address, std::uint32_t erase_size,
                                               std::uint32_t blocks, const std::string& file_name);
    void move_bar(std::uint64_t done);

    // compressed_writer.cpp
    Sent write_compressed(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done);

    // block_exchange.cpp
    // Sends `block` under `sequence` and repairs what goes wrong in place:
    // a block damaged on the line goes again under the next number, a reply
    // lost or unreadable is settled by the same block under the same number.
    // Nothing when the block is written (`sequence` then the number to use
    // next); else what went wrong, when the block could not be settled or
    // the loader refused it otherwise (`sequence` past `last_sequence`
    // counts as unsettled): the download must start again.
    std::optional<Answer> deliver(const Block& block, std::uint32_t& sequence, std::uint32_t last_sequence);
    void send_block(const Block& block, std::uint32_t sequence);
    Answer read_answer(std::uint8_t op, std::chrono::microseconds timeout);
    // The block was sent under `sequence` and its reply did not settle it
    // (`first`: lost, unreadable or 05): the same block under the same number,
    // its replies counted, and for a raw block the chip's MD5 of its bytes.
    Settled settle(const Block& block, std::uint32_t sequence, const Answer& first);
    // Restarts of a run from the same place, that is without a failure
    // further on than every earlier one.
    struct Restarts {
        int count = 0;
        std::optional<std::uint32_t> furthest;  // the furthest block that failed
    };
    // After a block that failed: the line drained, and LinkError unless the chip still answers.
    void after_failed_block(const std::string& what);
    // Counts the restart at `resume` after `answer` to the block at `at`, and
    // tells the user. Past the bound, LinkError when the line was to blame,
    // else FlashError with the chip's error.
    void restart_told(const std::string& what, const Answer& answer, std::uint32_t at, std::uint32_t resume,
                      Restarts& restarts);
    // Where the flash is known to hold a compressed run from `from` up to,
    // once its stream was abandoned after pieces that expand to `output`
    // were answered: the end of the loader's last 32 KiB chunk written, as
    // the chip's MD5 of that chunk confirms; else `from`.
    // compressed_writer.cpp
    std::uint32_t held_up_to(const Image& image, ImageFile& file, std::uint32_t from, std::uint32_t output);

    // slow_reply.cpp
    // The reply to a command already sent, whose work may take `timeout`:
    // waited for until twice that, a sign of life after the first second.
    Received await_slow_reply(std::uint8_t op, std::chrono::microseconds timeout, const std::string& what);
    // Sends `command` until a successful reply comes, its reply waited for
    // with await_slow_reply. A reply lost: sent again while the chip answers
    // a register read, RESENDS times; a chip that does not has stopped
    // (FlashError). Errors and unreadable replies: ATTEMPTS sends in all,
    // then LinkError when only the line was to blame, else FlashError.
    Reply slow_command(const SlowCommand& command);

    // verify.cpp
    std::string chip_md5(std::uint32_t address, std::uint32_t size, const std::string& what);
    void verify(const Image& image);

    RomLoader loader_;
    SerialLine& line_;
    std::string port_;
    Progress& progress_;
    Trace& trace_;
    std::optional<std::chrono::microseconds> least_reply_delay_;
    // How late replies came lately: to register commands, and to data blocks.
    ReplyDelays command_delays_;
    ReplyDelays block_delays_;
    bool told_held_replies_ = false;
    bool modem_lines_ = false;
    // The chip answered a sync just before the last reset pulse.
    bool answered_before_reset_ = false;
    bool reset_seen_ = false;
    // The chip answered while EN was held low: the modem lines do not reach it.
    bool lines_reach_nothing_ = false;
    bool connected_ = false;
    bool erased_ = false;
    unsigned baud_ = ROM_BAUD;
    // The board, read once (board.cpp).
    std::optional<ChipFacts> chip_;
    std::vector<std::uint32_t> chip_words_;  // eFuse w0..w6 and APB_CTRL_DATE, as read
    bool chip_words_confirmed_ = false;
    std::optional<FlashFacts> flash_;
    std::uint32_t attach_pins_ = 0;
    std::uint64_t flash_size_ = 0;  // what SPI_SET_PARAMS tells the ROM
    unsigned host_baud_ = ROM_BAUD;  // the host side's speed, as last set
    WriteSettings settings_;
    // outside_check.cpp: the pieces after the images that held data, as hashed before writing.
    struct Watched {
        std::uint32_t address;
        std::uint32_t size;
        std::string md5;
    };
    std::optional<std::vector<Watched>> watched_outside_;
    // The loader refused FLASH_DEFL_BEGIN twice: the user was told once.
    bool told_no_deflate_ = false;
    std::uint64_t sent_ = 0;  // data bytes of the image under way that crossed the line, resends included
    std::uint64_t bar_ = 0;   // where the bar stands: it never goes back
    // Copies of a block settled before whose replies never came: such a
    // reply, late, may still come before the next block's (a 05 to it).
    int stray_replies_ = 0;
};

}  // namespace esprom
