// zlib streams (RFC 1950), as the ROM loader's compressed download takes them:
// a compressor that makes one stream from bytes fed in order, and an
// inflater that tells how many bytes each piece of a stream expands to.
// Each owns its z_stream for its lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace esprom {

// Measured on machine code (our own executables): level 5 brings a 64 KiB
// stretch to within 1 % of level 9's size in a tenth of its time; each KiB
// saved is 22 ms of line at 460800 bauds, each level above costs more
// compressing time than it saves there.
inline constexpr int COMPRESSION_LEVEL = 5;

class Compressor {
public:
    explicit Compressor(int level = COMPRESSION_LEVEL);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Compresses `input`, appending what comes out to `out`.
    void feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);
    // Ends the stream (the Adler-32 trailer included) into `out`; the next
    // feed starts a new stream.
    void finish(std::vector<std::uint8_t>& out);

    // Counts instead of keeping: the length of the stream so far.
    void count(std::span<const std::uint8_t> input);
    // Ends a counted stream and returns its whole length; the next count
    // starts a new stream.
    std::uint64_t finish_count();
    // As finish and finish_count, but the stream is cut by a flush instead
    // of ended: all it holds inflates, yet an inflater never sees its end
    // (no last block, no trailer).
    void cut(std::vector<std::uint8_t>& out);
    std::uint64_t cut_count();

private:
    struct State;
    enum class End { none, cut, finish };
    void run(std::span<const std::uint8_t> input, End end, std::vector<std::uint8_t>* out);

    std::unique_ptr<State> state_;
    std::uint64_t counted_ = 0;
};

// The whole stream of `input`, at once.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input, int level = COMPRESSION_LEVEL);
// The stream of `input` cut by a flush (Compressor::cut), at once.
std::vector<std::uint8_t> compress_cut(std::span<const std::uint8_t> input, int level = COMPRESSION_LEVEL);

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Expands the next piece of the stream, appending its bytes to `out`
    // (when given); returns how many it expands to. Throws std::runtime_error
    // on a damaged stream or bytes past its end; an output past `limit` bytes
    // in all counts as damaged.
    std::uint64_t feed(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>* out = nullptr,
                       std::uint64_t limit = UINT64_MAX);
    // The stream's trailer has been read.
    bool finished() const { return finished_; }
    std::uint64_t total_out() const { return total_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t total_ = 0;
    bool finished_ = false;
};

}  // namespace esprom
