// The same exchanges with the ROM loader played on the simulated chip and on
// the emulated chip that runs the ROM's own code: their replies compared
// wherever the machine can tell (status bytes, sequence numbers, what reached
// the flash as MD5s show it). The machine's column is also pinned, so that a
// row always says what the ROM does.
#include "rom_machine/rom_cases.hpp"
#include "rom_machine/rom_exchange.hpp"
#include "simulator/md5.hpp"
#include "simulator/simulated_chip.hpp"

#include <zlib.h>

#include <cstdio>
#include <functional>

namespace rommachine {
namespace {

using namespace std::chrono_literals;
using Transcript = std::vector<std::string>;

constexpr std::uint32_t BLOCK = 0x400;
constexpr std::uint32_t CHUNK = 32 * 1024;
constexpr std::uint32_t AT = 0x40000;  // where each exchange writes

std::string status_of(const std::optional<Reply>& reply) {
    if (!reply) return "no reply";
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x", reply->status(), reply->error());
    return text;
}

Bytes erased(std::size_t size) { return Bytes(size, 0xFF); }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What the MD5 of a region says it holds: the name of the first candidate it
// matches.
std::string holds(RomExchange& chip, std::uint32_t address, const std::vector<std::pair<std::string, Bytes>>& candidates) {
    const auto reply = chip.md5(address, static_cast<std::uint32_t>(candidates.front().second.size()));
    if (!reply || reply->data.size() < 32) return "no MD5";
    const std::string md5(reply->data.begin(), reply->data.begin() + 32);
    for (const auto& [name, bytes] : candidates) {
        if (md5 == simchip::md5_hex(bytes)) return name;
    }
    return "something else";
}

std::optional<Reply> flash_begin(RomExchange& chip, std::uint32_t size) {
    return chip.command(FLASH_BEGIN, words({size, (size + BLOCK - 1) / BLOCK, BLOCK, AT}));
}

Bytes block(std::uint32_t seed) { return imagebuilder::random_bytes(BLOCK, seed); }

// A SYNC every 100 ms from the chip's start: the ROM, deaf at first, then
// answers each SYNC it got several times over.
Transcript sync_burst(RomExchange& chip) {
    const unsigned more = chip.sync(500ms);
    return {more > 7 ? "more SYNC replies than one SYNC brings" : "replies to one SYNC: " + std::to_string(more + 1)};
}

// A damaged block gets 07, yet the ROM's expected sequence number moves on
// while its write position does not.
Transcript sequence_after_07(RomExchange& chip) {
    const Bytes b0 = block(1), b1 = block(2), b2 = block(3);
    Transcript said = {status_of(flash_begin(chip, 3 * BLOCK))};
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 0, b0)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 1, b1, true)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 1, b1)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 2, b2)));
    said.push_back(holds(chip, AT, {{"blocks 0, 1, 2", joined({b0, b1, b2})},
                                    {"blocks 0, 2, then erased", joined({b0, b2, erased(BLOCK)})},
                                    {"block 0, then erased", joined({b0, erased(2 * BLOCK)})}}));
    return said;
}

// A block sent ahead of its turn gets 05, and the number expected stays.
Transcript sequence_after_05(RomExchange& chip) {
    const Bytes b0 = block(4), b1 = block(5), b2 = block(6);
    Transcript said = {status_of(flash_begin(chip, 3 * BLOCK))};
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 0, b0)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 2, b2)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 1, b1)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 2, b2)));
    said.push_back(holds(chip, AT, {{"blocks 0, 1, 2", joined({b0, b1, b2})},
                                    {"blocks 0, 2, 1", joined({b0, b2, b1})},
                                    {"block 0, then erased", joined({b0, erased(2 * BLOCK)})}}));
    return said;
}

// A block sent again with the number of one already taken is refused and not
// written.
Transcript repeated_block(RomExchange& chip) {
    const Bytes b0 = block(7), again = block(8), b1 = block(9);
    Transcript said = {status_of(flash_begin(chip, 2 * BLOCK))};
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 0, b0)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 0, again)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 1, b1)));
    said.push_back(holds(chip, AT, {{"blocks 0, 1", joined({b0, b1})},
                                    {"the repeat, then block 1", joined({again, b1})},
                                    {"blocks 0, repeat", joined({b0, again})}}));
    return said;
}

// Success is a status of 0 whatever the error byte says: after a refusal, the
// next FLASH_BEGIN is answered 00 with the refusal's code left over.
Transcript success_with_error_byte(RomExchange& chip) {
    Transcript said = {status_of(flash_begin(chip, BLOCK))};
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 1, block(10))));
    said.push_back(status_of(flash_begin(chip, BLOCK)));
    said.push_back(status_of(chip.data_packet(FLASH_DATA, 0, block(11))));
    return said;
}

// SPI_FLASH_MD5: 32 lowercase hex characters, then the status bytes.
Transcript md5_reply(RomExchange& chip) {
    const auto reply = chip.md5(AT, 3 * BLOCK);
    if (!reply) return {"no reply"};
    const std::string hex = simchip::md5_hex(erased(3 * BLOCK));
    const std::string got(reply->data.begin(), reply->data.begin() + std::min<std::size_t>(32, reply->data.size()));
    return {"data of " + std::to_string(reply->data.size()) + " bytes", got == hex ? "the erased region's MD5 in lowercase hex" : got,
            status_of(reply)};
}

// The compressed stream of `data` cut in pieces of a block, with what the
// pieces up to each one inflate to.
struct Pieces {
    std::vector<Bytes> pieces;
    std::vector<std::size_t> inflated_through;
};

Pieces pieces_of(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes stream(size);
    compress2(stream.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
    stream.resize(size);
    Pieces pieces;
    z_stream inflater{};
    inflateInit(&inflater);
    Bytes out(data.size() + 1);
    for (std::size_t at = 0; at < stream.size(); at += BLOCK) {
        pieces.pieces.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                   stream.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + BLOCK, stream.size())));
        inflater.next_in = pieces.pieces.back().data();
        inflater.avail_in = static_cast<uInt>(pieces.pieces.back().size());
        inflater.next_out = out.data() + inflater.total_out;
        inflater.avail_out = static_cast<uInt>(out.size() - inflater.total_out);
        inflate(&inflater, Z_SYNC_FLUSH);
        pieces.inflated_through.push_back(inflater.total_out);
    }
    inflateEnd(&inflater);
    return pieces;
}

std::optional<Reply> defl_begin(RomExchange& chip, std::uint32_t address, const Bytes& data, const Pieces& stream) {
    return chip.command(FLASH_DEFL_BEGIN, words({static_cast<std::uint32_t>(data.size()),
                                                 static_cast<std::uint32_t>(stream.pieces.size()), BLOCK, address}));
}

// The ROM programs what it inflates in whole 32 KiB chunks: nothing of the
// stretch is on the flash before its first 32 KiB are inflated, the first
// chunk once they are, all of it once the stream ends.
Transcript compressed_chunks(RomExchange& chip) {
    const Bytes data = compressible_bytes(40 * 1024, 31);
    const Pieces stream = pieces_of(data);
    const Bytes first_chunk(data.begin(), data.begin() + CHUNK);
    Transcript said = {status_of(defl_begin(chip, AT, data, stream))};
    bool told_before = false, told_after = false;
    for (std::size_t i = 0; i < stream.pieces.size(); ++i) {
        const auto reply = chip.data_packet(FLASH_DEFL_DATA, static_cast<std::uint32_t>(i), stream.pieces[i]);
        if (!reply || reply->status() != 0) said.push_back("piece " + std::to_string(i) + ": " + status_of(reply));
        const bool last_before = i + 1 < stream.pieces.size() && stream.inflated_through[i] < CHUNK - BLOCK &&
                                 stream.inflated_through[i + 1] >= CHUNK - BLOCK;
        if (last_before && !told_before) {
            said.push_back("under 31 KiB inflated: " + holds(chip, AT, {{"erased", erased(CHUNK)}, {"the first chunk", first_chunk}}));
            told_before = true;
        }
        if (stream.inflated_through[i] >= CHUNK + BLOCK && !told_after && i + 1 < stream.pieces.size()) {
            said.push_back("over 33 KiB inflated: " + holds(chip, AT, {{"the first chunk", first_chunk}, {"erased", erased(CHUNK)}}));
            told_after = true;
        }
    }
    said.push_back("at the end: " + holds(chip, AT, {{"the data", data}, {"erased", erased(data.size())}}));
    return said;
}

// The chunk the stream ends in is programmed whole, stale bytes of the
// ROM's buffer after the stretch's end; a stream that ends on a chunk's end
// gets one chunk more, a copy of its last one. Flash after a compressed
// stretch, up to 32 KiB of it, is not left as it was.
Transcript compressed_last_chunk(RomExchange& chip) {
    Transcript said;
    for (const std::uint32_t size : {20u * 1024, CHUNK}) {
        const Bytes data = compressible_bytes(size, size);
        const Pieces stream = pieces_of(data);
        const std::uint32_t at = AT + 2 * CHUNK * (size == CHUNK ? 1 : 0);
        said.push_back(status_of(defl_begin(chip, at, data, stream)));
        for (std::size_t i = 0; i < stream.pieces.size(); ++i) {
            const auto reply = chip.data_packet(FLASH_DEFL_DATA, static_cast<std::uint32_t>(i), stream.pieces[i]);
            if (!reply || reply->status() != 0) said.push_back("piece " + std::to_string(i) + ": " + status_of(reply));
        }
        said.push_back(std::to_string(size / 1024) + " KiB: " + holds(chip, at, {{"the data", data}, {"erased", erased(size)}}));
        const std::uint32_t after = size == CHUNK ? CHUNK : CHUNK - size;
        said.push_back("the " + std::to_string(after / 1024) + " KiB after it: " +
                       holds(chip, at + size, {{"erased", erased(after)}, {"a copy of the last chunk", Bytes(data.end() - after, data.end())},
                                               {"zeros", Bytes(after, 0)}}));
    }
    return said;
}

struct Row {
    const char* name;
    std::function<Transcript(RomExchange&)> play;
    Transcript rom_says;
    bool fresh_chip_only = false;  // played from the chip's start, without the usual SYNC and SPI set-up
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

Transcript played(const std::string& port, const Row& row) {
    RomExchange chip(port);
    if (!row.fresh_chip_only) {
        chip.sync(300ms);
        chip.attach_flash(4 * MIB);
    }
    return row.play(chip);
}

class SimulatedChipAndRom : public RealRom, public ::testing::WithParamInterface<Row> {};

}  // namespace

TEST_P(SimulatedChipAndRom, GiveTheSameReplies) {
    const Row& row = GetParam();
    Transcript on_rom;
    {
        RomMachine machine(MachineSetup{});
        on_rom = played(machine.port(), row);
    }
    // Both just powered on: the emulated chip is deaf for about 0.6 s from its
    // start, its own start-up included, which the simulated chip is given here.
    simchip::Config powered_on;
    powered_on.timing.deaf_start = std::chrono::milliseconds(600);
    simchip::SimulatedChip simulated(powered_on);
    const Transcript on_simulated = played(simulated.device(), row);
    EXPECT_EQ(on_rom, row.rom_says) << "the ROM's own code";
    EXPECT_EQ(on_simulated, on_rom) << "the simulated chip";
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, SimulatedChipAndRom,
    ::testing::Values(
        Row{"SyncBurst", sync_burst, {"more SYNC replies than one SYNC brings"}, true},
        Row{"SequenceAfter07", sequence_after_07, {"00 00", "00 00", "01 07", "01 05", "00 05", "blocks 0, 2, then erased"}},
        Row{"SequenceAfter05", sequence_after_05, {"00 00", "00 00", "01 05", "00 05", "00 05", "blocks 0, 1, 2"}},
        Row{"RepeatedBlockRefused", repeated_block, {"00 00", "00 00", "01 05", "00 05", "blocks 0, 1"}},
        Row{"SuccessWithAnErrorByte", success_with_error_byte, {"00 00", "01 05", "00 05", "00 05"}},
        Row{"Md5ReplyFormat", md5_reply, {"data of 36 bytes", "the erased region's MD5 in lowercase hex", "00 00"}},
        Row{"CompressedOutputIn32KiBChunks", compressed_chunks,
            {"00 00", "under 31 KiB inflated: erased", "over 33 KiB inflated: the first chunk", "at the end: the data"}},
        Row{"CompressedLastChunkProgrammedWhole", compressed_last_chunk,
            {"00 00", "20 KiB: the data", "the 12 KiB after it: zeros", "00 00", "32 KiB: the data",
             "the 32 KiB after it: a copy of the last chunk"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace rommachine
