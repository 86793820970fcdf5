// Bytes from the chip. First the whole input goes through the SLIP decoder and
// every frame through the reply parser. Then the input decides what the chip
// says while the flasher waits long for it: a whole flashing runs through
// run_session, the program's own entry, on a line whose chip side is the
// simulated chip's loader model. The model answers every command as the ROM
// does; for the replies the program waits long for (the chip's MD5 of a
// region, the erase that starts a download) the input says what the line
// carries instead: the model's reply, bytes of its own before it, after it or
// in its place, the reply twice, or nothing. The times are the program's, but
// shortened (a quiet line answers "time ran out" at once). Whatever comes,
// run_session ends: with the image written and verified, or with a FlashError
// whose last line says what became of the board's memory, truly.
//
// Input: byte 0 sets the line (read size, compressed writes, whether the port
// vanishes once the input is spent); then one part per long wait, each a
// length byte (255: 255 bytes and the part goes on) followed by that many
// bytes: none, the model's reply as it is; else the first byte's mode
// (reply then bytes, bytes alone, bytes then reply, reply twice then bytes)
// and the bytes.
#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/protocol/rom_loader.hpp"
#include "flasher/protocol/session.hpp"
#include "flasher/protocol/slip.hpp"
#include "flasher/run/request.hpp"
#include "simulator/loader_model.hpp"
#include "support/image_builder.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The decoder's bounds, as its header gives them.
constexpr std::size_t MAX_FRAME = 64 * 1024 + 64;
constexpr std::size_t MAX_TEXT = 4096;

constexpr std::uint32_t FIRMWARE_AT = 0x10000;
constexpr std::size_t IMAGE_SIZE = 12 * 1024;
const std::string UNTOUCHED = "\nLa mémoire de la carte n'a pas été modifiée.";
const std::string PARTLY_REWRITTEN =
    "\nLa mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.";

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void decode_everything(std::span<const std::uint8_t> input) {
    esprom::SlipDecoder decoder;
    for (const std::uint8_t byte : input) {
        const auto frame = decoder.feed(byte);
        check(decoder.text_outside_frames().size() <= MAX_TEXT, "the text kept outside frames is bounded");
        if (!frame) continue;
        check(!frame->empty() && frame->size() <= MAX_FRAME, "a frame is never empty nor oversized");

        // Framed again, it comes back the same, alone.
        esprom::SlipDecoder again;
        std::optional<Bytes> back;
        for (const std::uint8_t wire : esprom::slip_encode(*frame)) {
            if (auto decoded = again.feed(wire)) {
                check(!back, "one frame in, one frame out");
                back = std::move(decoded);
            }
        }
        check(back && *back == *frame, "a frame survives encoding and decoding");
        check(again.text_outside_frames().empty() && again.dropped_frames() == 0, "an encoded frame is clean");

        const auto reply = esprom::parse_reply(*frame);
        if (!reply) continue;
        check((*frame)[0] == 0x01 && reply->opcode == (*frame)[1], "a reply keeps its direction and opcode");
        check(reply->data.size() >= esprom::STATUS_LENGTH, "a reply holds the status");
        check(frame->size() == esprom::HEADER_LENGTH + reply->data.size(), "a reply's data is the frame's rest");
        check(reply->output().size() + esprom::STATUS_LENGTH == reply->data.size(), "output is data less status");
        check(!esprom::rom_error_text(reply->error()).empty(), "every error code has words");
        (void)reply->status();
    }
}

// The firmware every run writes: a real-form application whose code
// compresses as a real one does, in a folder of this process's own.
class Firmware {
public:
    Firmware() : folder_(std::filesystem::temp_directory_path() / ("fuzz_slip_reply-" + std::to_string(::getpid()))) {
        Bytes payload(IMAGE_SIZE);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(i % 64 < 8 ? (i * 2654435761u) >> 13 : i / 64 + i % 64);
        }
        bytes_ = imagebuilder::application_around(payload, IMAGE_SIZE);
        std::filesystem::create_directories(folder_);
        FILE* file = std::fopen(path().c_str(), "wb");
        check(file != nullptr && std::fwrite(bytes_.data(), 1, bytes_.size(), file) == bytes_.size() &&
                  std::fclose(file) == 0,
              "the firmware is written");
        const std::vector<esprom::ImageRequest> requests = {{FIRMWARE_AT, path()}};
        images_ = esprom::prepare_images(requests);
    }
    ~Firmware() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    std::string path() const { return (folder_ / "firmware.bin").string(); }
    const Bytes& bytes() const { return bytes_; }
    // As the program prepares them, once: the session opens the file again.
    const std::vector<esprom::Image>& images() const { return images_; }

private:
    std::filesystem::path folder_;
    Bytes bytes_;
    std::vector<esprom::Image> images_;
};

const Firmware& firmware() {
    static const Firmware instance;
    return instance;
}

// The chip's flash, erased where the firmware goes: one for every run, its
// pages kept (the session writes nowhere else).
simchip::NorFlash& erased_flash() {
    static simchip::NorFlash flash({}, -1, simchip::FLASH_SIZE);
    flash.erase(FIRMWARE_AT, 64 * 1024);
    return flash;
}

// What the line carries for one long wait.
struct Part {
    enum class Mode { reply_then_bytes, bytes_alone, bytes_then_reply, reply_twice_then_bytes } mode;
    Bytes bytes;
};

Part part_of(const Bytes& raw) {
    if (raw.empty()) return {Part::Mode::reply_then_bytes, {}};
    return {static_cast<Part::Mode>(raw[0] % 4), Bytes(raw.begin() + 1, raw.end())};
}

bool waits_long(std::uint8_t op) {
    return op == esprom::opcode::SPI_FLASH_MD5 || op == esprom::opcode::FLASH_BEGIN ||
           op == esprom::opcode::FLASH_DEFL_BEGIN;
}

// The chip's side of the line: the loader model, and the input's parts for the long waits.
class ChipSide final : public esprom::SerialLine {
public:
    ChipSide(simchip::NorFlash& flash, std::vector<Bytes> parts, std::size_t read_size, bool vanishes)
        : flash_(flash), parts_(std::move(parts)), read_size_(read_size), vanishes_(vanishes) {
        model_.reset();
    }

    void write(std::span<const std::uint8_t> bytes) override {
        check(!gone_, "nothing is written after the port vanished");
        // Every write is one whole command frame.
        esprom::SlipDecoder decoder;
        std::optional<Bytes> frame;
        for (const std::uint8_t byte : bytes) {
            if (auto decoded = decoder.feed(byte)) {
                check(!frame, "one command per write");
                frame = std::move(decoded);
            }
        }
        check(frame && decoder.text_outside_frames().empty(), "a write is a framed command");
        check(frame->size() >= esprom::HEADER_LENGTH && (*frame)[0] == 0x00, "a command goes to the chip");
        const std::size_t size = (*frame)[2] | std::size_t((*frame)[3]) << 8;
        check(size == frame->size() - esprom::HEADER_LENGTH, "a command's size field is its data's length");
        const std::uint8_t op = (*frame)[1];
        if (op == esprom::opcode::FLASH_BEGIN || op == esprom::opcode::FLASH_DEFL_BEGIN) erase_sent_ = true;

        const simchip::Outcome outcome = model_.handle(*frame);
        Bytes reply;
        for (const Bytes& packet : outcome.replies) {
            // An END of its own first: whatever the input's bytes left half
            // open is closed, and the reply is read (an empty frame is nothing).
            reply.push_back(esprom::SLIP_END);
            const Bytes framed = esprom::slip_encode(packet);
            reply.insert(reply.end(), framed.begin(), framed.end());
        }
        if (!waits_long(op) || next_part_ == parts_.size()) {
            if (waits_long(op) && vanishes_) {
                vanish_now_ = true;
                return;
            }
            arrive(reply);
            return;
        }
        const Part part = part_of(parts_[next_part_++]);
        clean_ = clean_ && part.bytes.empty() && part.mode == Part::Mode::reply_then_bytes;
        switch (part.mode) {
            case Part::Mode::reply_then_bytes:
                arrive(reply);
                arrive(part.bytes);
                break;
            case Part::Mode::bytes_alone:
                arrive(part.bytes);
                break;
            case Part::Mode::bytes_then_reply:
                arrive(part.bytes);
                arrive(reply);
                break;
            case Part::Mode::reply_twice_then_bytes:
                arrive(reply);
                arrive(reply);
                arrive(part.bytes);
                break;
        }
    }

    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override {
        check(timeout.count() > 0, "a read is given time");
        check(!gone_, "nothing is read after the port vanished");
        if (read_at_ == arrived_.size()) {
            if (vanish_now_) {
                gone_ = true;
                throw esprom::PortGoneError(
                    "La liaison avec la carte est perdue : le port série « fuzz » a disparu (câble débranché ?).");
            }
            return 0;  // quiet: the time ran out
        }
        const std::size_t count = std::min({buffer.size(), read_size_, arrived_.size() - read_at_});
        std::copy_n(arrived_.begin() + static_cast<std::ptrdiff_t>(read_at_), count, buffer.begin());
        read_at_ += count;
        return count;
    }

    void set_baud(unsigned) override {}
    bool set_modem_lines(bool, bool) override { return false; }
    void discard_input() override { read_at_ = arrived_.size(); }
    bool is_usb_adapter() const override { return true; }

    // Every long wait got the model's reply as it is, and the port stayed.
    bool clean() const { return clean_ && !vanish_now_; }
    bool erase_sent() const { return erase_sent_; }
    const simchip::NorFlash& flash() const { return flash_; }

private:
    void arrive(const Bytes& bytes) { arrived_.insert(arrived_.end(), bytes.begin(), bytes.end()); }

    simchip::Faults faults_;
    simchip::Stats stats_;
    simchip::NorFlash& flash_;
    simchip::LoaderModel model_{faults_, simchip::Silicon{}, simchip::DEFAULT_MAC, flash_, stats_};
    std::vector<Bytes> parts_;
    std::size_t next_part_ = 0;
    Bytes arrived_;
    std::size_t read_at_ = 0;
    std::size_t read_size_;
    bool vanishes_;
    bool vanish_now_ = false;
    bool gone_ = false;
    bool clean_ = true;
    bool erase_sent_ = false;
};

bool holds_firmware(const simchip::NorFlash& flash) {
    const Bytes& image = firmware().bytes();
    const auto bytes = flash.bytes();
    return std::equal(image.begin(), image.end(), bytes.begin() + FIRMWARE_AT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    decode_everything(input);
    if (input.empty()) return 0;

    constexpr std::array<std::size_t, 4> READ_SIZES = {1, 3, 16, 4096};
    const std::uint8_t settings = input[0];
    const std::size_t read_size = READ_SIZES[settings & 0x03];
    const bool compress = (settings & 0x04) == 0;
    const bool vanishes = (settings & 0x08) != 0;

    std::vector<Bytes> parts;
    for (std::size_t at = 1; at < input.size();) {
        Bytes part;
        for (;;) {
            const std::size_t length = input[at++];
            const std::size_t taken = std::min(length, input.size() - at);
            part.insert(part.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + taken));
            at += taken;
            if (length != 255 || at >= input.size()) break;
        }
        parts.push_back(std::move(part));
    }

    ChipSide line(erased_flash(), std::move(parts), read_size, vanishes);
    std::ostringstream said;
    esprom::TextProgress progress(said, false);
    // The program's settings, but for its times: a quiet line answers at once,
    // so a wait would only spin.
    const esprom::WriteSettings settings_of_run{.compress = compress,
                                                .data_reply_timeout = 2ms,
                                                .erase_seconds_per_mb = 0.0,
                                                .least_erase_timeout = 2ms,
                                                .md5_seconds_per_mb = 0.0,
                                                .least_md5_timeout = 2ms};
    try {
        esprom::run_session(line, "fuzz", esprom::ROM_BAUD, firmware().images(), progress, esprom::Trace::none(), settings_of_run);
        check(holds_firmware(line.flash()) || !line.clean(), "a flashing that succeeded on a true chip wrote the image");
    } catch (const esprom::FlashError& error) {
        const std::string message = error.what();
        check(!line.clean(), "a true chip's flashing succeeds");
        check(message.ends_with(UNTOUCHED) || message.ends_with(PARTLY_REWRITTEN), "the failure says what became of the memory");
        check(!line.erase_sent() || message.ends_with(PARTLY_REWRITTEN), "after an erase, the memory is never said untouched");
    }
    return 0;
}
