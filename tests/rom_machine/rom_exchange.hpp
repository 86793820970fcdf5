// A bare host of the ROM serial loader, for exchanges written out command by
// command: frames sent as given (a wrong checksum, a repeated sequence
// number), each reply read as it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rommachine {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t FLASH_BEGIN = 0x02;
inline constexpr std::uint8_t FLASH_DATA = 0x03;
inline constexpr std::uint8_t SYNC = 0x08;
inline constexpr std::uint8_t READ_REG = 0x0A;
inline constexpr std::uint8_t SPI_SET_PARAMS = 0x0B;
inline constexpr std::uint8_t SPI_ATTACH = 0x0D;
inline constexpr std::uint8_t FLASH_DEFL_BEGIN = 0x10;
inline constexpr std::uint8_t FLASH_DEFL_DATA = 0x11;
inline constexpr std::uint8_t SPI_FLASH_MD5 = 0x13;

struct Reply {
    std::uint8_t opcode = 0;
    std::uint32_t value = 0;
    Bytes data;  // the status bytes last
    std::uint8_t status() const { return data.size() >= 4 ? data[data.size() - 4] : 0xFF; }
    std::uint8_t error() const { return data.size() >= 4 ? data[data.size() - 3] : 0xFF; }
};

// The checksum of a data packet's data: 0xEF and every byte XORed.
std::uint8_t data_checksum(std::span<const std::uint8_t> data);

Bytes words(std::initializer_list<std::uint32_t> values);

class RomExchange {
public:
    explicit RomExchange(const std::string& port);
    ~RomExchange();
    RomExchange(const RomExchange&) = delete;
    RomExchange& operator=(const RomExchange&) = delete;

    void send(std::uint8_t opcode, const Bytes& data, std::uint32_t checksum = 0);

    // The next reply frame within `wait`.
    std::optional<Reply> next_reply(std::chrono::milliseconds wait);

    // Sends the command and gives its reply; replies to other commands (late
    // SYNC replies) are passed over.
    std::optional<Reply> command(std::uint8_t opcode, const Bytes& data, std::uint32_t checksum = 0,
                                 std::chrono::milliseconds wait = std::chrono::seconds(5));

    // A SYNC every 100 ms until one is answered; then the number of SYNC
    // replies that came within `burst` after the first.
    unsigned sync(std::chrono::milliseconds burst);

    // SPI_ATTACH and SPI_SET_PARAMS for a flash of `size` bytes.
    void attach_flash(std::uint32_t size);

    // A data packet (FLASH_DATA or FLASH_DEFL_DATA): its reply.
    std::optional<Reply> data_packet(std::uint8_t opcode, std::uint32_t sequence, const Bytes& data,
                                     bool damaged = false);

    // SPI_FLASH_MD5's reply for the region.
    std::optional<Reply> md5(std::uint32_t address, std::uint32_t size);

private:
    bool read_some(std::chrono::milliseconds wait);

    int fd_ = -1;
    bool inside_ = false;
    bool escape_ = false;
    Bytes frame_;
    std::deque<Bytes> frames_;
};

}  // namespace rommachine
