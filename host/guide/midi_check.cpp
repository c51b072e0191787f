/*
 * Walks a Standard MIDI File once, byte by byte, and stops at the first structural fault with its
 * offset. Scan::run checks the header and steps from chunk to chunk, handing each MTrk chunk to
 * track, which decodes its events. Given a string to fill, the same walk also writes a simplified
 * file for libsmf, in which the events left out pass their delta times on to the next one kept.
 * Both public functions run this walk, so a file yields a copy exactly when it has no fault.
 */
#include "midi_check.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace verinel::guide {
namespace {

// Four bytes of chunk type, then a four-byte big-endian length that does not count these eight.
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::uint32_t kLargestDelta = 0x0FFFFFFF;  // a four-byte variable-length quantity
// The limit for the sum of a track's delta times, not for a single one.
constexpr std::int64_t kMostTicks = std::numeric_limits<std::int32_t>::max();
// libsmf 1.3 reads a meta event's length as one byte: longer ones are left out of its copy.
constexpr std::uint32_t kLongestCopiedMeta = 127;

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

std::string bytesCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The low four bits are the channel and are masked off. The caller passes 0x80 to 0xEF only, so
// the default case stands for 0xE0.
const char* channelMessageName(unsigned status) {
    switch (status & 0xF0) {
        case 0x80:
            return "note-off";
        case 0x90:
            return "note-on";
        case 0xA0:
            return "key pressure";
        case 0xB0:
            return "control change";
        case 0xC0:
            return "program change";
        case 0xD0:
            return "channel pressure";
        default:
            return "pitch bend";
    }
}

// The length a meta event of this type takes, or -1 for a type of any length; `other` is a second
// length it may take.
struct MetaLength {
    int length;
    int other;
    const char* name;
};
// Types with a single valid length repeat it in `other`, so the caller can compare with both
// fields without a special case.
MetaLength metaLength(unsigned type) {
    switch (type) {
        case 0x00:
            return {0, 2, "sequence number"};
        case 0x20:
            return {1, 1, "channel prefix"};
        case 0x2F:
            return {0, 0, "End of Track"};
        case 0x51:
            return {3, 3, "tempo"};
        case 0x54:
            return {5, 5, "SMPTE offset"};
        case 0x58:
            return {4, 4, "time signature"};
        case 0x59:
            return {2, 2, "key signature"};
        default:
            return {-1, -1, "meta"};
    }
}

// Splits the value into groups of seven bits, lowest first, then writes them highest first with
// the top bit set on all but the last. 200 becomes 0x81 0x48, and 0 still gives one byte. Five
// groups are enough for any 32-bit value.
void appendQuantity(std::string& out, std::uint32_t value) {
    unsigned char groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) out.push_back(static_cast<char>(groups[--count] | 0x80));
    out.push_back(static_cast<char>(groups[0]));
}

void appendBigEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift & 0xFF));
}

// One pass over the file: the first fault, and with `copy` the libsmf copy of a file without one.
class Scan {
public:
    // The scan holds a view, so the bytes must outlive it. A null `copy` means checking only.
    Scan(std::string_view bytes, std::string* copy) : bytes_(bytes), copy_(copy) {}

    std::optional<MidiFault> run() {
        // 14 bytes are the chunk header and the six header bytes read below. This test must come
        // first, as word and half do not check their range.
        if (bytes_.size() < 14 || bytes_.substr(0, 4) != "MThd")
            return fault(0, bytes_.size() < 14 && bytes_.substr(0, 4) == "MThd"
                                ? "the file ends within its MThd header (" + bytesCount(bytes_.size()) + ")"
                                : "no MThd header at the start");
        const std::uint32_t headerLength = word(4);
        if (headerLength < 6)
            return fault(4, "the MThd chunk is " + bytesCount(headerLength) + " long; it takes at least 6");
        // The subtraction cannot wrap, since at least 14 bytes are known to be there. Adding to a
        // claimed length could wrap where size_t has 32 bits.
        if (headerLength > bytes_.size() - kChunkHeaderBytes)
            return fault(4, "the MThd chunk claims " + bytesCount(headerLength) + ", but the file ends " +
                                bytesCount(bytes_.size() - kChunkHeaderBytes) + " after its header");
        const unsigned format = half(8);
        const unsigned declaredTracks = half(10);
        const unsigned division = half(12);
        if (format > 2) return fault(8, "format " + std::to_string(format) + " is not 0, 1 or 2");
        if (declaredTracks == 0) return fault(10, "the header declares no tracks");
        if (format == 0 && declaredTracks != 1)
            return fault(10, "the header of format 0 declares " + std::to_string(declaredTracks) +
                                 " tracks; format 0 has one");
        if (division == 0) return fault(12, "the time division is 0 ticks a quarter note");
        // The copy's header is rebuilt with a length of 6, so extra bytes of a longer original
        // header are dropped. The declared track count can be written now because a mismatch found
        // at the end is a fault.
        if (copy_ != nullptr) {
            copy_->assign("MThd");
            appendBigEndian(*copy_, 6, 4);
            appendBigEndian(*copy_, format, 2);
            appendBigEndian(*copy_, declaredTracks, 2);
            appendBigEndian(*copy_, division, 2);
        }

        unsigned tracks = 0;
        // A chunk's length is checked against what is left before `at` moves, so `at` never passes
        // the end, and even an empty chunk advances it by eight.
        for (std::size_t at = kChunkHeaderBytes + headerLength; at < bytes_.size();) {
            const std::size_t left = bytes_.size() - at;
            if (left < kChunkHeaderBytes)
                return fault(
                    at, "the file ends within a chunk header (" + std::to_string(left) + " of its 8 bytes)");
            const std::string_view type = bytes_.substr(at, 4);
            const bool isTrack = type == "MTrk";
            // Counted before the length check, so that a fault in the chunk's length can already
            // name the track.
            if (isTrack) ++tracks;
            const std::string chunkName = isTrack ? "track " + std::to_string(tracks) + "'s chunk"
                                                  : "the " + printable(type) + " chunk";
            const std::uint32_t length = word(at + 4);
            if (length > left - kChunkHeaderBytes)
                return fault(at + 4, chunkName + " claims " + bytesCount(length) + ", but the file ends " +
                                         bytesCount(left - kChunkHeaderBytes) + " after its header");
            if (type == "MThd") return fault(at, "a second MThd chunk");
            // Chunks of other types are stepped over and do not reach the copy.
            if (isTrack) {
                if (std::optional<MidiFault> trackFault = track(at + kChunkHeaderBytes, length, tracks))
                    return trackFault;
            }
            at += kChunkHeaderBytes + length;
        }
        if (tracks != declaredTracks)
            return fault(10, "the header declares " + std::to_string(declaredTracks) +
                                 (declaredTracks == 1 ? " track" : " tracks") + ", but the file holds " +
                                 std::to_string(tracks));
        return std::nullopt;
    }

private:
    // Going through unsigned char keeps bytes from 0x80 up from turning negative where char is
    // signed.
    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
    unsigned half(std::size_t at) const { return byte(at) << 8 | byte(at + 1); }
    std::uint32_t word(std::size_t at) const {
        return static_cast<std::uint32_t>(half(at)) << 16 | static_cast<std::uint32_t>(half(at + 2));
    }

    static std::optional<MidiFault> fault(std::size_t offset, std::string problem) {
        return MidiFault{offset, std::move(problem)};
    }

    // A chunk type as text: its letters, or its bytes in hex when any is not printable.
    static std::string printable(std::string_view type) {
        for (const char c : type) {
            // Where char is signed, bytes from 0x80 up are negative and caught by the first
            // comparison; where it is unsigned, the second catches them.
            if (c < 0x20 || c > 0x7E) {
                std::string hex;
                for (const char d : type)
                    hex += (hex.empty() ? "" : " ") + hexByte(static_cast<unsigned char>(d));
                return hex;
            }
        }
        return "'" + std::string(type) + "'";
    }

    // A variable-length quantity at `at` within a chunk ending at `end`; `what` names it in faults.
    std::optional<MidiFault> quantity(std::size_t& at, std::size_t end, const std::string& what,
                                      std::uint32_t& value) const {
        // `at` moves past the quantity as it is read, so the start is kept for the fault on an
        // overlong one. Each byte adds seven bits below those before: 0x81 0x48 gives 1 * 128 + 72
        // = 200.
        const std::size_t start = at;
        value = 0;
        for (int count = 1;; ++count) {
            if (at >= end) return fault(at, what + " runs past the end of its chunk");
            const unsigned b = byte(at++);
            value = value << 7 | (b & 0x7F);
            if ((b & 0x80) == 0) return std::nullopt;
            // A fourth byte that still has its top bit set is refused, so a value returned never
            // exceeds 28 bits, which is kLargestDelta.
            if (count == 4) return fault(start, what + " is longer than 4 bytes");
        }
    }

    // The caller has checked that the chunk lies within the file. From here on `end` is the bound
    // for each read, so an event cannot run into the next chunk.
    std::optional<MidiFault> track(std::size_t start, std::size_t length, unsigned number) {
        const std::size_t end = start + length;
        const std::string name = "track " + std::to_string(number);
        std::string events;
        std::uint64_t carriedDelta = 0;  // of the events left out of the copy since the last one in it
        std::int64_t ticks = 0;
        unsigned runningStatus = 0;  // 0: none (at the start, and after a meta or sysex event)
        bool ended = false;
        // Appends an event to the copy with its own delta plus those of events dropped before it,
        // so it stays at the same tick. A carried sum of 300000000 becomes a step of 268435455 on
        // an empty text event and then 31564545 on the event itself.
        const auto keep = [&](std::uint32_t delta, std::string_view event) {
            if (copy_ == nullptr) return;
            carriedDelta += delta;
            // A delta too large for four bytes is taken in steps, each on an empty text event.
            for (; carriedDelta > kLargestDelta; carriedDelta -= kLargestDelta) {
                appendQuantity(events, kLargestDelta);
                // The length is given because the text ends in a zero byte, the event's length,
                // which a plain C string append would lose.
                events.append("\xFF\x01\x00", 3);
            }
            appendQuantity(events, static_cast<std::uint32_t>(carriedDelta));
            carriedDelta = 0;
            events.append(event);
        };
        for (std::size_t at = start; at < end;) {
            // Tested at the top of the loop, so an End of Track that closes the chunk exactly
            // passes and a single byte after it does not.
            if (ended)
                return fault(at, name + " goes on for " + bytesCount(end - at) + " after its End of Track");
            std::uint32_t delta = 0;
            if (std::optional<MidiFault> f = quantity(at, end, "a delta time of " + name, delta)) return f;
            ticks += delta;
            // Tested after each addition, so the sum stays far from overflowing its 64 bits. It
            // also bounds the carried delta, and with it the filler events `keep` can write.
            if (ticks > kMostTicks) return fault(at, name + " runs past 2^31 - 1 ticks");
            if (at >= end) return fault(at, name + " ends after a delta time, without its event");
            const std::size_t eventStart = at;
            unsigned status = byte(at);
            // A data byte here continues the last channel message. It is not consumed, so the loop
            // below reads it as the first data byte: after 0x90 0x3C 0x40, a delta and 0x3E 0x40
            // make another note-on.
            if (status < 0x80) {
                if (runningStatus == 0)
                    return fault(at, name + " has the data byte " + hexByte(status) +
                                         " where an event's status belongs (no running status to continue)");
                status = runningStatus;
            } else {
                ++at;
            }
            if (status < 0xF0) {
                // Program change and channel pressure carry one data byte, the other channel
                // messages two.
                const int dataBytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
                // The copy gets the status written out even where the file used running status, so
                // dropping other events cannot change how this one is read.
                std::string event(1, static_cast<char>(status));
                for (int i = 0; i < dataBytes; ++i, ++at) {
                    if (at >= end)
                        return fault(at, name + " ends within a " + channelMessageName(status) + " event");
                    if (byte(at) > 0x7F)
                        return fault(at, name + " has the byte " + hexByte(byte(at)) + " in a " +
                                             channelMessageName(status) +
                                             " event, where a data byte (0 to 127) belongs");
                    event.push_back(bytes_[at]);
                }
                runningStatus = status;
                keep(delta, event);
            } else if (status == 0xFF) {
                runningStatus = 0;
                if (at >= end) return fault(at, name + " ends within a meta event");
                const unsigned type = byte(at++);
                if (type > 0x7F)
                    return fault(at - 1, name + " has a meta event of type " + hexByte(type) + ", above 127");
                const MetaLength rule = metaLength(type);
                std::uint32_t metaBytes = 0;
                if (std::optional<MidiFault> f =
                        quantity(at, end, "the length of a " + std::string(rule.name) + " event of " + name,
                                 metaBytes))
                    return f;
                // Must precede the tempo test and the copying below, which read the event's bytes
                // without a check of their own.
                if (metaBytes > end - at)
                    return fault(eventStart, name + " has a " + rule.name + " event of " +
                                                 bytesCount(metaBytes) +
                                                 " running past the end of its chunk (" +
                                                 bytesCount(end - at) + " left)");
                // A negative length accepts any size. For a sequence number both 0 and 2 bytes
                // pass, while a tempo of 2 bytes is a fault.
                if (rule.length >= 0 && metaBytes != static_cast<std::uint32_t>(rule.length) &&
                    metaBytes != static_cast<std::uint32_t>(rule.other))
                    return fault(eventStart,
                                 name + (type == 0x2F ? " has an " : " has a ") + rule.name + " event of " +
                                     bytesCount(metaBytes) + "; it takes " + std::to_string(rule.length) +
                                     (rule.other != rule.length ? " or " + std::to_string(rule.other) : ""));
                // The length rule above has made sure that a tempo has its three bytes.
                if (type == 0x51 && byte(at) == 0 && byte(at + 1) == 0 && byte(at + 2) == 0)
                    return fault(eventStart, name + " has a tempo of 0 microseconds a quarter note");
                // Up to 127 the length fits one byte of a variable-length quantity, so a plain
                // cast writes it correctly. End of Track has length 0 and is therefore kept, which
                // guarantees an event to take up any delta still carried.
                if (metaBytes <= kLongestCopiedMeta) {
                    std::string event = {'\xFF', static_cast<char>(type), static_cast<char>(metaBytes)};
                    event.append(bytes_.substr(at, metaBytes));
                    keep(delta, event);
                } else {
                    carriedDelta += delta;
                }
                at += metaBytes;
                ended = type == 0x2F;
            } else if (status == 0xF0 || status == 0xF7) {
                // Both sysex forms are skipped by their length and left out of the copy; only
                // their delta lives on, in carriedDelta.
                runningStatus = 0;
                std::uint32_t sysexBytes = 0;
                if (std::optional<MidiFault> f =
                        quantity(at, end, "the length of a sysex event of " + name, sysexBytes))
                    return f;
                if (sysexBytes > end - at)
                    return fault(eventStart, name + " has a sysex event of " + bytesCount(sysexBytes) +
                                                 " running past the end of its chunk (" +
                                                 bytesCount(end - at) + " left)");
                at += sysexBytes;
                carriedDelta += delta;
            } else {
                // Reached by 0xF1 to 0xF6 and 0xF8 to 0xFE. They have no length in the file to
                // skip by, so the walk cannot go on past them.
                return fault(eventStart,
                             name + " has the status byte " + hexByte(status) +
                                 ", which is no event of a MIDI file (channel message, sysex or meta)");
            }
        }
        // An MTrk chunk of length 0 ends up here too, as the loop never runs.
        if (!ended) return fault(end, name + " ends without an End of Track event");
        // The chunk length comes before the events but is known only now, since filler events,
        // written-out statuses and omissions change the size. That is why they were gathered in
        // their own string.
        if (copy_ != nullptr) {
            copy_->append("MTrk");
            appendBigEndian(*copy_, static_cast<std::uint32_t>(events.size()), 4);
            copy_->append(events);
        }
        return std::nullopt;
    }

    std::string_view bytes_;
    std::string* copy_;
};

}  // namespace

std::optional<MidiFault> midiFileFault(std::string_view bytes) { return Scan(bytes, nullptr).run(); }

// A fault may come after some tracks were already written, so the partial copy is discarded. An
// empty result can only mean a fault, since a good copy starts with its header.
std::string libsmfCopy(std::string_view bytes) {
    std::string copy;
    if (Scan(bytes, &copy).run()) return {};
    return copy;
}

}  // namespace verinel::guide
