/*
 * Wraps zlib's deflate and inflate so that data can pass through in pieces, with the output either
 * kept or merely counted. The Compressor's public methods go through run, which drains zlib
 * through a fixed buffer and adds to counted_; ending or cutting a stream resets both for the next
 * one. An Inflater handles a single stream and remembers its total output and whether the end was
 * seen.
 */
#include "flasher/files/zlib_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace esprom {
namespace {

constexpr std::size_t OUT_CHUNK = 16 * 1024;

// zlib counts in uInt; pieces here are far smaller, fed in slices all the same.
constexpr std::size_t MAX_SLICE = 1u << 30;

}  // namespace

struct Compressor::State {
    z_stream stream{};
    std::array<std::uint8_t, OUT_CHUNK> out{};
};

Compressor::Compressor(int level) : state_(std::make_unique<State>()) {
    // If this throws, the destructor does not run, so deflateEnd is called only on a stream that
    // was initialised.
    if (deflateInit(&state_->stream, level) != Z_OK) throw std::runtime_error("zlib: deflateInit failed");
}

Compressor::~Compressor() { deflateEnd(&state_->stream); }

void Compressor::run(std::span<const std::uint8_t> input, End end, std::vector<std::uint8_t>* out) {
    z_stream& stream = state_->stream;
    // The body runs once even for empty input, which is how finish and cut, passing no bytes, get
    // their flush through.
    do {
        const auto slice = input.first(std::min(input.size(), MAX_SLICE));
        input = input.subspan(slice.size());
        stream.next_in = const_cast<Bytef*>(slice.data());
        stream.avail_in = static_cast<uInt>(slice.size());
        // Only the final slice carries the flush; an earlier one would end or cut the stream with
        // input still to come.
        const bool last = end != End::none && input.empty();
        const int flush = !last ? Z_NO_FLUSH : end == End::finish ? Z_FINISH : Z_SYNC_FLUSH;
        int result = Z_OK;
        do {
            stream.next_out = state_->out.data();
            stream.avail_out = static_cast<uInt>(state_->out.size());
            result = deflate(&stream, flush);
            // Z_BUF_ERROR is let through: it only means that no progress was possible, as with an
            // empty feed.
            if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
            const std::size_t made = state_->out.size() - stream.avail_out;
            counted_ += made;
            if (out != nullptr) out->insert(out->end(), state_->out.begin(), state_->out.begin() + made);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    } while (!input.empty());
    // Keeps the level and the allocated memory. counted_ is left alone here so that finish_count
    // and cut_count can still read it; the callers clear it.
    if (end != End::none) deflateReset(&stream);
}

void Compressor::feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) { run(input, End::none, &out); }

void Compressor::finish(std::vector<std::uint8_t>& out) {
    run({}, End::finish, &out);
    counted_ = 0;
}

void Compressor::cut(std::vector<std::uint8_t>& out) {
    run({}, End::cut, &out);
    counted_ = 0;
}

void Compressor::count(std::span<const std::uint8_t> input) { run(input, End::none, nullptr); }

std::uint64_t Compressor::finish_count() {
    run({}, End::finish, nullptr);
    const std::uint64_t length = counted_;
    counted_ = 0;
    return length;
}

std::uint64_t Compressor::cut_count() {
    run({}, End::cut, nullptr);
    const std::uint64_t length = counted_;
    counted_ = 0;
    return length;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input, int level) {
    Compressor compressor(level);
    std::vector<std::uint8_t> out;
    // Only a first guess at the size; the vector grows if the data compresses badly.
    out.reserve(input.size() / 2 + 64);
    compressor.feed(input, out);
    compressor.finish(out);
    return out;
}

std::vector<std::uint8_t> compress_cut(std::span<const std::uint8_t> input, int level) {
    Compressor compressor(level);
    std::vector<std::uint8_t> out;
    out.reserve(input.size() / 2 + 64);
    compressor.feed(input, out);
    compressor.cut(out);
    return out;
}

struct Inflater::State {
    z_stream stream{};
    std::array<std::uint8_t, OUT_CHUNK> out{};
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
    if (inflateInit(&state_->stream) != Z_OK) throw std::runtime_error("zlib: inflateInit failed");
}

Inflater::~Inflater() { inflateEnd(&state_->stream); }

std::uint64_t Inflater::feed(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>* out, std::uint64_t limit) {
    z_stream& stream = state_->stream;
    std::uint64_t made = 0;
    // An empty piece after the end is harmless and expands to nothing.
    if (finished_) {
        if (!piece.empty()) throw std::runtime_error("bytes past the end of the stream");
        return 0;
    }
    stream.next_in = const_cast<Bytef*>(piece.data());
    stream.avail_in = static_cast<uInt>(piece.size());
    for (;;) {
        stream.next_out = state_->out.data();
        stream.avail_out = static_cast<uInt>(state_->out.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = state_->out.size() - stream.avail_out;
        made += produced;
        total_ += produced;
        // Checked against the total over all pieces, before the append: with a limit of 100,
        // pieces expanding to 60 and then 50 bytes throw at 110, and the excess chunk never
        // reaches `out`.
        if (total_ > limit) throw std::runtime_error("stream longer than announced");
        if (out != nullptr) out->insert(out->end(), state_->out.begin(), state_->out.begin() + produced);
        if (result == Z_STREAM_END) {
            finished_ = true;
            if (stream.avail_in != 0) throw std::runtime_error("bytes past the end of the stream");
            return made;
        }
        // Happens when the previous pass used up the input while exactly filling the buffer: the
        // extra pass finds nothing more to give.
        if (result == Z_BUF_ERROR && produced == 0) return made;  // needs the next piece
        if (result != Z_OK && result != Z_BUF_ERROR) {
            throw std::runtime_error(std::string("inflate: ") + (stream.msg != nullptr ? stream.msg : "damaged stream"));
        }
        // Room left in the buffer shows that inflate held nothing back, so the piece is done; a
        // full buffer calls for another pass.
        if (stream.avail_in == 0 && stream.avail_out != 0) return made;
    }
}

}  // namespace esprom
