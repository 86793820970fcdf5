#include "rom_machine/rom_exchange.hpp"

#include "simulator/slip_codec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace rommachine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using simchip::slip::END;
using simchip::slip::ESC;
using simchip::slip::ESC_END;
using simchip::slip::ESC_ESC;
constexpr auto SYNC_EVERY = 100ms;
constexpr auto SYNC_GUARD = 10s;

Bytes sync_data() {
    Bytes data(36, 0x55);
    data[0] = 0x07;
    data[1] = 0x07;
    data[2] = 0x12;
    data[3] = 0x20;
    return data;
}

}  // namespace

std::uint8_t data_checksum(std::span<const std::uint8_t> data) {
    std::uint8_t sum = 0xEF;
    for (const std::uint8_t byte : data) sum ^= byte;
    return sum;
}

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes bytes;
    for (const std::uint32_t value : values)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return bytes;
}

RomExchange::RomExchange(const std::string& port) : fd_(::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + port);
    termios mode{};
    ::tcgetattr(fd_, &mode);
    ::cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd_, TCSANOW, &mode);
}

RomExchange::~RomExchange() { ::close(fd_); }

void RomExchange::send(std::uint8_t opcode, const Bytes& data, std::uint32_t checksum) {
    Bytes raw = {0x00, opcode, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
    const Bytes sum = words({checksum});
    raw.insert(raw.end(), sum.begin(), sum.end());
    raw.insert(raw.end(), data.begin(), data.end());
    const Bytes wire = simchip::slip::encode(raw);
    for (std::size_t done = 0; done < wire.size();) {
        const ssize_t written = ::write(fd_, wire.data() + done, wire.size() - done);
        if (written <= 0) throw std::runtime_error("write to the chip's port");
        done += static_cast<std::size_t>(written);
    }
}

bool RomExchange::read_some(std::chrono::milliseconds wait) {
    pollfd fd = {fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0 || (fd.revents & POLLIN) == 0) return false;
    std::array<std::uint8_t, 4096> buffer{};
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    for (ssize_t i = 0; i < got; ++i) {
        const std::uint8_t byte = buffer[i];
        if (byte == END) {
            if (inside_ && !frame_.empty()) {
                frames_.push_back(frame_);
                inside_ = false;
            } else {
                inside_ = true;
            }
            frame_.clear();
            escape_ = false;
        } else if (inside_) {
            if (escape_) frame_.push_back(byte == ESC_END ? END : byte == ESC_ESC ? ESC : byte);
            else if (byte != ESC) frame_.push_back(byte);
            escape_ = byte == ESC;
        }
    }
    return got > 0;
}

std::optional<Reply> RomExchange::next_reply(std::chrono::milliseconds wait) {
    const auto give_up = Clock::now() + wait;
    while (true) {
        while (!frames_.empty()) {
            const Bytes raw = frames_.front();
            frames_.pop_front();
            if (raw.size() < 8 || raw[0] != 0x01) continue;  // not a reply
            Reply reply;
            reply.opcode = raw[1];
            reply.value = raw[4] | raw[5] << 8 | raw[6] << 16 | static_cast<std::uint32_t>(raw[7]) << 24;
            reply.data.assign(raw.begin() + 8, raw.end());
            return reply;
        }
        const auto now = Clock::now();
        if (now >= give_up) return std::nullopt;
        read_some(std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now) + 1ms);
    }
}

std::optional<Reply> RomExchange::command(std::uint8_t opcode, const Bytes& data, std::uint32_t checksum,
                                          std::chrono::milliseconds wait) {
    send(opcode, data, checksum);
    const auto give_up = Clock::now() + wait;
    while (Clock::now() < give_up) {
        auto reply = next_reply(std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()));
        if (reply && reply->opcode == opcode) return reply;
    }
    return std::nullopt;
}

unsigned RomExchange::sync(std::chrono::milliseconds burst) {
    const auto give_up = Clock::now() + SYNC_GUARD;
    while (Clock::now() < give_up) {
        send(SYNC, sync_data());
        const auto reply = next_reply(SYNC_EVERY);
        if (!reply || reply->opcode != SYNC) continue;
        unsigned more = 0;
        const auto end = Clock::now() + burst;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
            const auto next = next_reply(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
            if (next && next->opcode == SYNC) ++more;
        }
        return more;
    }
    throw std::runtime_error("no SYNC answered");
}

void RomExchange::attach_flash(std::uint32_t size) {
    command(SPI_ATTACH, words({0, 0}));
    command(SPI_SET_PARAMS, words({0, size, 0x10000, 0x1000, 0x100, 0xFFFF}));
}

std::optional<Reply> RomExchange::data_packet(std::uint8_t opcode, std::uint32_t sequence, const Bytes& data, bool damaged) {
    Bytes packet = words({static_cast<std::uint32_t>(data.size()), sequence, 0, 0});
    packet.insert(packet.end(), data.begin(), data.end());
    const std::uint8_t sum = data_checksum(data);
    return command(opcode, packet, damaged ? sum ^ 0x01 : sum);
}

std::optional<Reply> RomExchange::md5(std::uint32_t address, std::uint32_t size) {
    return command(SPI_FLASH_MD5, words({address, size, 0, 0}), 0, std::chrono::seconds(10));
}

}  // namespace rommachine
