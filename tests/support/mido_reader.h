// Reading a MIDI file with python3-mido, a reader independent of the library that wrote it.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace verinel::test {

// Debian's interpreter, which sees Debian's python3-mido (another python3 on PATH may not).
inline constexpr const char* kDebianPython = "/usr/bin/python3";

// Prints what mido reads from the file named by argv[1], one line each:
//   file TYPE TICKS_PER_BEAT TRACKS
//   track INDEX NAME
//   tempo TRACK TICK MICROSECONDS_PER_BEAT
//   note TRACK CHANNEL ON_TICK OFF_TICK NOTE VELOCITY
//   bend TRACK CHANNEL TICK VALUE            (VALUE -8192..8191)
//   control TRACK CHANNEL TICK CONTROL VALUE
inline constexpr const char* kMidoReader = R"(
import sys
import mido
f = mido.MidiFile(sys.argv[1])
print('file', f.type, f.ticks_per_beat, len(f.tracks))
for index, track in enumerate(f.tracks):
    tick = 0
    sounding = {}
    for message in track:
        tick += message.time
        if message.type == 'track_name':
            print('track', index, message.name)
        elif message.type == 'set_tempo':
            print('tempo', index, tick, message.tempo)
        elif message.type == 'note_on' and message.velocity > 0:
            sounding[(message.channel, message.note)] = (tick, message.velocity)
        elif message.type in ('note_off', 'note_on'):
            on, velocity = sounding.pop((message.channel, message.note))
            print('note', index, message.channel, on, tick, message.note, velocity)
        elif message.type == 'pitchwheel':
            print('bend', index, message.channel, tick, message.pitch)
        elif message.type == 'control_change':
            print('control', index, message.channel, tick, message.control, message.value)
    if sounding:
        print('unended', index, len(sounding))
)";

inline bool midoAvailable() {
    const ProcessResult result = runProcess(kDebianPython, {"-c", "import mido"});
    return result.exitStatus == 0;
}

// The lines mido prints for the file's bytes, or nothing when the reader failed (the error is added to
// the test's failures).
inline std::optional<std::vector<std::string>> readWithMido(const std::string& bytes) {
    const TemporaryDirectory directory;
    const std::string path = directory.file("notes.mid");
    std::ofstream(path, std::ios::binary) << bytes;
    const ProcessResult result = runProcess(kDebianPython, {"-c", kMidoReader, path});
    if (result.exitStatus != 0) {
        ADD_FAILURE() << "mido could not read the file: " << result.standardError;
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::istringstream stream(result.standardOutput);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                                  const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

}  // namespace verinel::test
