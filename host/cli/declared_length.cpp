/*
 * Finds the frame count an audio header declares by walking the file's chunks rather than decoding
 * samples. The first 12 bytes choose between a little-endian WAVE walk and a big-endian AIFF walk.
 * Both walks share the FILE's read position, so each step must leave it exactly at the next 8-byte
 * chunk header. A short read or failed seek ends the search with nothing.
 */
#include "declared_length.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace verinel::cli {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Takes the last byte first, as it is the most significant: 2C 01 gives 0x012C, 300. At most 8
// bytes fit the result.
std::uint64_t littleEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8U) | bytes[i];
    return value;
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8U) | bytes[i];
    return value;
}

bool readExactly(std::FILE* file, unsigned char* bytes, std::size_t count) {
    return std::fread(bytes, 1, count, file) == count;
}

// Chunk bodies are padded to an even length in both formats.
bool skipBody(std::FILE* file, std::uint64_t bodyBytes) {
    // A 5-byte body takes up 6 bytes. The sum is 64-bit, so a 32-bit size of 0xFFFFFFFF cannot
    // wrap to 0. Seeking past the end of a regular file succeeds; the next header read is what
    // notices the end.
    const std::uint64_t padded = bodyBytes + (bodyBytes & 1U);
    return padded <= static_cast<std::uint64_t>(INT64_MAX) &&
           fseeko(file, static_cast<off_t>(padded), SEEK_CUR) == 0;
}

constexpr std::uint32_t kOpenSize = 0xFFFFFFFFU;  // a streaming writer's placeholder, also RF64's
constexpr std::uint16_t kWavePcm = 1;
constexpr std::uint16_t kWaveFloat = 3;
constexpr std::uint16_t kWaveALaw = 6;
constexpr std::uint16_t kWaveMuLaw = 7;
constexpr std::uint16_t kWaveExtensible = 0xFFFE;

// WAV and RF64: the data chunk's bytes over the fmt chunk's bytes per frame, for uncompressed data.
std::optional<std::int64_t> waveFrames(std::FILE* file, bool rf64) {
    std::uint64_t rf64DataBytes = 0;
    std::uint64_t bytesPerFrame = 0;
    for (;;) {
        std::array<unsigned char, 8> header{};
        if (!readExactly(file, header.data(), header.size())) return std::nullopt;
        const std::uint64_t bodyBytes = littleEndian(header.data() + 4, 4);
        // The 64-bit data size sits at offset 8 of the ds64 body, after the 64-bit RIFF size.
        if (std::memcmp(header.data(), "ds64", 4) == 0 && bodyBytes >= 16) {
            std::array<unsigned char, 16> sizes{};
            if (!readExactly(file, sizes.data(), sizes.size())) return std::nullopt;
            rf64DataBytes = littleEndian(sizes.data() + 8, 8);
            // The 16 bytes already read are an even number, so the remainder keeps the body's
            // parity and skipBody still pads correctly. The same holds for the 16 or 26 bytes
            // taken from fmt.
            if (!skipBody(file, bodyBytes - sizes.size())) return std::nullopt;
        } else if (std::memcmp(header.data(), "fmt ", 4) == 0 && bodyBytes >= 16) {
            std::array<unsigned char, 26> format{};
            // 26 bytes reach just past the start of the extensible subformat at offset 24; a
            // shorter fmt body, such as 18 bytes, gives only its common 16.
            const std::size_t taken = bodyBytes >= format.size() ? format.size() : 16;
            if (!readExactly(file, format.data(), taken)) return std::nullopt;
            auto tag = static_cast<std::uint16_t>(littleEndian(format.data(), 2));
            // An extensible header keeps the real format tag in the first two bytes of its
            // subformat GUID.
            if (tag == kWaveExtensible && taken == format.size())
                tag = static_cast<std::uint16_t>(littleEndian(format.data() + 24, 2));
            const bool uncompressed =
                tag == kWavePcm || tag == kWaveFloat || tag == kWaveALaw || tag == kWaveMuLaw;
            // Offset 12 holds the block alignment, 6 for 24-bit stereo. The 0 set for other tags
            // makes the data branch return nothing.
            bytesPerFrame = uncompressed ? littleEndian(format.data() + 12, 2) : 0;
            if (!skipBody(file, bodyBytes - taken)) return std::nullopt;
        } else if (std::memcmp(header.data(), "data", 4) == 0) {
            // The ds64 size counts only if that chunk came before data; otherwise it is still 0
            // and the check below gives nothing. The same goes for a missing fmt.
            const std::uint64_t dataBytes = rf64 && bodyBytes == kOpenSize ? rf64DataBytes : bodyBytes;
            if (bytesPerFrame == 0 || dataBytes == 0 || (!rf64 && dataBytes == kOpenSize))
                return std::nullopt;
            // 1,764,000 bytes at 4 per frame give 441,000 frames; a partial last frame is dropped.
            return static_cast<std::int64_t>(dataBytes / bytesPerFrame);
        } else if (!skipBody(file, bodyBytes)) {
            return std::nullopt;
        }
    }
}

// AIFF and AIFC: the COMM chunk's frame count.
std::optional<std::int64_t> aiffFrames(std::FILE* file) {
    for (;;) {
        std::array<unsigned char, 8> header{};
        if (!readExactly(file, header.data(), header.size())) return std::nullopt;
        const std::uint64_t bodyBytes = bigEndian(header.data() + 4, 4);
        if (std::memcmp(header.data(), "COMM", 4) == 0 && bodyBytes >= 6) {
            std::array<unsigned char, 6> common{};
            if (!readExactly(file, common.data(), common.size())) return std::nullopt;
            // The count follows the 2-byte channel count: 00 00 AC 44 is 44,100 frames.
            return static_cast<std::int64_t>(bigEndian(common.data() + 2, 4));
        }
        if (!skipBody(file, bodyBytes)) return std::nullopt;
    }
}

}  // namespace

std::optional<std::int64_t> declaredFrames(const std::string& path) {
    const FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    std::array<unsigned char, 12> start{};
    if (!readExactly(file.get(), start.data(), start.size())) return std::nullopt;
    // Compares one four-byte tag; bytes 4 to 7, the overall size, are not consulted.
    const auto is = [&](std::size_t offset, const char* tag) {
        return std::memcmp(start.data() + offset, tag, 4) == 0;
    };
    if ((is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE")) return waveFrames(file.get(), is(0, "RF64"));
    if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return aiffFrames(file.get());
    return std::nullopt;
}

}  // namespace verinel::cli
