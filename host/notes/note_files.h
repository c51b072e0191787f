// The notes of a line as files: a CSV table and a Standard MIDI File.
#pragma once

#include "note_midi.h"
#include "note_segments.h"
#include "note_spelling.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace verinel::notes {

enum class NotesFormat { Csv, Midi, Labels, Svl };

// By the extension, case-insensitive: ".csv", ".mid"/".midi", ".txt" (an Audacity label track) or ".svl"
// (a Sonic Visualiser note layer; both note_label_files.h); nothing for any other name.
std::optional<NotesFormat> notesFormatForPath(std::string_view path);

// One row a note, the "sung" notes then the "corrected" ones, each in time order:
//   track,onset_seconds,duration_seconds,midi_note,note_name,cents_before,cents_after
// cents_before and cents_after: the note's mean detected and corrected pitch, in cents from midi_note;
// note_name spells midi_note with the key's accidentals (accidentalsFor the key and scale). With a
// tuning, a first line "# key Eb, scale major" names the key and scale as --key and --scale take them
// (a guide read from the table takes them back).
struct NotesTuning {
    int key;    // the module's "key", 0..11
    int scale;  // its "scale", 0..5
};
std::string notesCsv(const NoteTracks& tracks, Accidentals accidentals = Accidentals::Sharps,
                     std::optional<NotesTuning> tuning = std::nullopt);

// The MIDI file's time base: 500 ticks a quarter note at 120 beats a minute, one tick a millisecond.
inline constexpr int kTicksPerQuarterNote = 500;
inline constexpr int kMicrosecondsPerQuarterNote = 500000;

// What the "sung" track's pitch bend carries.
enum class SungBend {
    None,      // plain notes
    NoteMean,  // one bend at each onset: the note's mean cents (cents_before)
};

// A MIDI file failed to build; the message names what libsmf refused.
class MidiFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A Standard MIDI File of type 1 with two tracks, "sung" (channel 1) and "corrected" (channel 2), each
// note at its onset rounded to the tick; the first track also holds the tempo. Built with libsmf;
// throws MidiFileError.
std::string notesMidiFile(const NoteTracks& tracks, SungBend sungBend = SungBend::None);

}  // namespace verinel::notes
