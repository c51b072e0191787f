// A guide melody: the notes a take should have been sung on, read from a Standard MIDI File or from a
// notes CSV (the table the notes writer makes), on the input's time axis.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace verinel::guide {

inline constexpr int kLowestMidiNote = 0;
inline constexpr int kHighestMidiNote = 127;
// A guide note's fine offset lies within ±this many cents: beyond that it is another semitone.
inline constexpr double kMaxGuideCents = 50.0;

// One guide note: seconds from the input's first sample, a MIDI note number, and a fine offset in cents
// applied through "ref" while it is held.
struct GuideNote {
    double onsetSeconds;
    double durationSeconds;
    int midiNote;
    double cents = 0.0;
};

// A guide that cannot be read or holds something unusable; the message is one line naming the file,
// the place (line, track) and the problem.
class GuideError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A monophonic line from notes that may overlap: at each moment the latest started of the notes held
// sounds (a later onset wins; of notes with the same onset, the later in `notes`), so a note overlapped
// by a later one is cut there and sounds again from where the later one ends if it is still held.
// The result is in time order, without overlaps or notes of no duration; a note that sounds again
// after an interruption becomes two notes. Each keeps its cents.
std::vector<GuideNote> latestStartedWins(const std::vector<GuideNote>& notes);

// The key and scale a notes CSV was made with, as its comment line "# key A, scale minor" names them
// (the notes writer's first line): the names as written there (either may be missing), and the line.
struct GuideTuningNames {
    std::string key;
    std::string scale;
    std::size_t line = 0;
};

// A guide read from a file: its notes, and for a notes CSV the key and scale it names.
struct Guide {
    std::vector<GuideNote> notes;
    std::optional<GuideTuningNames> tuning;
};

// Notes of CSV text, `sourceName` naming it in errors. Accepted: the notes table
//   track,onset_seconds,duration_seconds,midi_note,note_name,cents_before,cents_after
// (columns found by name in the header, any order; only onset_seconds, duration_seconds and midi_note
// are needed, or their short names onset, duration and note; the rows of track "corrected" when there
// are any, else all rows; a note_name that does not name midi_note is an error, as it shows an edit of
// one without the other; an optional cents column gives each note's fine offset, an empty or missing
// field 0, a value that is not a decimal number within ±kMaxGuideCents an error naming its line), or
// rows of three numbers, onset, duration, note, without a header. A UTF-8
// byte order mark at the start, blank lines and lines starting with '#' (comments) are skipped; a
// comment "# key NAME, scale NAME" (either part alone too) before the header or the first row gives the
// tuning. A note outside MIDI 0 to 127, an onset below zero, a duration not above zero or a value that
// is not a number is an error naming its line. Overlaps are resolved by latestStartedWins.
Guide guideOfCsv(std::string_view text, const std::string& sourceName);
// The notes of guideOfCsv alone.
std::vector<GuideNote> guideFromCsv(std::string_view text, const std::string& sourceName);

// Notes of a Standard MIDI File's bytes (its structure checked first, midiFileFault: a damaged file is a
// GuideError naming the fault and its byte; then read with libsmf, times through its tempo map), all
// channels of one track: track number `track` (from 1, as libsmf and sequencers count), or without one the
// only track holding notes (several such tracks are an error listing them). A note-on of velocity 0 is a
// note-off; a note still held at the end of the track ends there. Overlaps resolved by latestStartedWins.
std::vector<GuideNote> guideFromMidi(std::string_view bytes, const std::string& sourceName,
                                     std::optional<int> track = std::nullopt);

// Notes given as rows (onset seconds, duration seconds, note, cents) by a program, checked as a CSV's
// rows are (errors name "<sourceName> row N", from 1) and resolved by latestStartedWins.
std::vector<GuideNote> guideFromRows(const std::vector<GuideNote>& rows, const std::string& sourceName);

enum class GuideFormat { Csv, Midi, Labels, Svl };

// By the extension, case-insensitive: ".csv" (a notes CSV, bare rows or Tony's note export), ".mid"/".midi",
// ".txt" (an Audacity label track) or ".svl" (a Sonic Visualiser note layer); nothing for any other name.
std::optional<GuideFormat> guideFormatForPath(std::string_view path);

// Notes of an Audacity label track (GuideFormat::Labels) or a Sonic Visualiser note layer (Svl), read by
// note_label_files.h's readers; errors name the line. Overlaps resolved by latestStartedWins.
std::vector<GuideNote> guideOfNoteFile(std::string_view text, const std::string& sourceName,
                                       GuideFormat format);

// Reads a guide file of any of these formats by its extension; a track is for MIDI files only.
Guide readGuide(const std::string& path, std::optional<int> track = std::nullopt);
// The notes of readGuide alone.
std::vector<GuideNote> readGuideFile(const std::string& path, std::optional<int> track = std::nullopt);

}  // namespace verinel::guide
