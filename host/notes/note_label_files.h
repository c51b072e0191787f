// Notes as the label and note layers of other tools: an Audacity label track (.txt), a Sonic Visualiser
// note layer (.svl), written from a line's notes; and read back, with Tony's note CSV export, as notes.
#pragma once

#include "note_segments.h"
#include "note_spelling.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace verinel::notes {

// One "onset<TAB>end<TAB>name" line a note, seconds to the microsecond, the name spelled with
// `accidentals` (an Audacity label track as File > Import > Labels reads it).
std::string notesAudacityLabels(const std::vector<Note>& notes, Accidentals accidentals);

// A Sonic Visualiser document holding one note model (frame, duration in frames at sampleRate, value the
// note's frequency at refHz, label its name) and a notes layer showing it; `inputFrames` is its span.
std::string notesSvl(const std::vector<Note>& notes, double sampleRate, std::int64_t inputFrames,
                     Accidentals accidentals, double refHz);

// A note read from another tool's file.
struct ReadNote {
    double onsetSeconds;
    double durationSeconds;
    int midiNote;  // 0..127
};

// A file that does not hold notes in its format; the message is one line naming the file, the line
// and the problem ("labels.txt line 3: the label 'H4' is not a note (C4, F#3, Bb2, ... or 0 to 127)").
class NoteFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An Audacity label track: lines "start<TAB>end<TAB>label" (spaces also separate the times), the label
// a note name or a MIDI number; Audacity's frequency lines (starting with '\'), blank lines and a
// UTF-8 byte order mark are skipped. A point label (end = start), a negative start or a label that
// names no note is an error naming its line.
std::vector<ReadNote> notesOfAudacityLabels(std::string_view text, const std::string& sourceName);

// A Sonic Visualiser document's note model: its <model>'s sampleRate and the <point>s of its dataset
// (frame, duration, value in Hz, label), the note the label names when it names one, else the nearest
// MIDI note to the value at A4 = 440 Hz. Errors name the line.
std::vector<ReadNote> notesOfSvl(std::string_view text, const std::string& sourceName);

// Tony's note CSV export: rows "onset,frequency,duration" (seconds, Hz, seconds) without a header, the
// note the nearest MIDI note to the frequency at A4 = 440 Hz. Rows of three numbers whose third is
// always a whole number are not Tony's (they are the guide's own onset,duration,note rows):
// nothing then, and nothing for text that is not rows of three numbers. Errors name the line.
std::optional<std::vector<ReadNote>> notesOfTonyCsv(std::string_view text, const std::string& sourceName);

}  // namespace verinel::notes
