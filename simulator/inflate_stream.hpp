// The chip's side of a compressed download: one zlib stream inflated piece by
// piece, as the ROM loader does, with zlib's own inflater (a test tool).
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace simchip {

class InflateStream {
public:
    InflateStream() { ok_ = inflateInit(&stream_) == Z_OK; }
    ~InflateStream() { inflateEnd(&stream_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // The bytes the next piece expands to, or nothing when the stream is
    // damaged, goes on past its end, or was already complete.
    std::optional<std::vector<std::uint8_t>> feed(std::span<const std::uint8_t> piece) {
        if (!ok_ || ended_) return std::nullopt;
        std::vector<std::uint8_t> out;
        stream_.next_in = const_cast<Bytef*>(piece.data());
        stream_.avail_in = static_cast<uInt>(piece.size());
        std::array<std::uint8_t, 16 * 1024> buffer;
        for (;;) {
            stream_.next_out = buffer.data();
            stream_.avail_out = static_cast<uInt>(buffer.size());
            const int result = inflate(&stream_, Z_NO_FLUSH);
            out.insert(out.end(), buffer.begin(), buffer.end() - stream_.avail_out);
            if (result == Z_STREAM_END) {
                ended_ = true;
                if (stream_.avail_in != 0) return std::nullopt;
                return out;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                ok_ = false;
                return std::nullopt;
            }
            if (stream_.avail_in == 0 && stream_.avail_out != 0) return out;
            if (result == Z_BUF_ERROR && stream_.avail_out != 0) return out;
        }
    }

    bool ended() const { return ended_; }

private:
    z_stream stream_{};
    bool ok_ = false;
    bool ended_ = false;
};

}  // namespace simchip
