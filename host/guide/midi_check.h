// The structure of a Standard MIDI File checked over its bytes, before libsmf sees any of them: libsmf
// trusts the lengths it reads (a track cut short, a missing End of Track or a running status after a
// sysex abort it on an assertion or read past its buffer), so it is given only a copy of a checked file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace verinel::guide {

// The first fault of a file: the byte it lies at (from 0) and what is wrong there, as a phrase
// ("track 2 ends without an End of Track event").
struct MidiFault {
    std::size_t offset;
    std::string problem;
};

// The first fault of bytes as a Standard MIDI File, or nothing. Checked: the MThd chunk (at least 6
// bytes; format 0 to 2; format 0 with one track; a time division that is not 0), every chunk's length
// within the file, with nothing after the last chunk; in each MTrk chunk, delta times of at most 4 bytes
// and tracks of at most 2^31 - 1 ticks, every event complete within the chunk, a status byte or a running
// status after a channel message (not after a meta or sysex event), channel messages whose data bytes are
// at most 127, meta events of a type at most 127 with the lengths their type takes (End of Track 0, tempo
// 3 and not 0, time signature 4, key signature 2, SMPTE offset 5, channel prefix 1, sequence number 0 or
// 2), sysex events (F0 and F7) of a length within the chunk, no other status (system common or real-time
// bytes belong on a MIDI cable, not in a file), and an End of Track as the last event; and as many MTrk
// chunks as the header declares. Chunks of other types are legal and skipped.
std::optional<MidiFault> midiFileFault(std::string_view bytes);

// The notes, tempo and names of a file without a fault (midiFileFault gives nothing) as libsmf 1.3 reads
// them safely: the MThd chunk 6 bytes long, the MTrk chunks alone, each event with its status byte;
// sysex events and meta events of 128 bytes or more (which libsmf's loader does not read) left out, their
// delta times carried to the next event. Every other event keeps its tick and its order.
std::string libsmfCopy(std::string_view bytes);

}  // namespace verinel::guide
