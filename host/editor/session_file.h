// What the take editor reads and writes as JSON: the settings (the module's eight parameters), the edited
// notes (a guide whose notes may carry a fine offset in cents) and the session file that reopens an edit.
// Everything read from outside (a request's body, a session file) is checked here: types, ranges, counts.
#pragma once

#include <note_spelling.h>
#include <verinel_face.h>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace verinel::editor {

// At most this many notes in a request or a session.
inline constexpr std::size_t kMaxNotes = 10000;
// A note's fine offset, applied through "ref", within ±50 cents: beyond that it is another semitone.
inline constexpr double kMaxNoteCents = 50.0;
// Latest onset and longest duration taken, in seconds (a day): far past any take, well inside the frames
// a guide's times are rounded to.
inline constexpr double kMaxNoteSeconds = 86400.0;
// Nesting deeper than this is refused before any value is looked at.
inline constexpr int kMaxJsonDepth = 16;

inline constexpr std::string_view kSessionFormat = "verinel-session";
inline constexpr int kSessionVersion = 1;

// One edited note: seconds on the take's time axis, a MIDI note, and a fine offset in cents.
struct EditorNote {
    double onsetSeconds;
    double durationSeconds;
    int midiNote;
    double cents = 0.0;
};

// The module's parameters, indexed like face::kParameters.
using Settings = std::array<float, face::kParameterCount>;

// Unusable input: a one-line message naming the field and the problem.
class EditorInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// More notes than kMaxNotes.
class TooManyNotesError : public EditorInputError {
public:
    using EditorInputError::EditorInputError;
};

// The module's defaults.
Settings defaultSettings();

// JSON text parsed, at most kMaxJsonDepth deep; `what` names it in the error ("the request's body").
nlohmann::json parseJson(std::string_view text, std::string_view what);

// base with the parameters an object names changed: each value a finite number within the parameter's
// range, whole for a whole-number one; an unknown name or another type is an error.
Settings settingsFromJson(const nlohmann::json& object, const Settings& base);
nlohmann::json settingsJson(const Settings& settings);

// An array of notes ({"onsetSeconds", "durationSeconds", "note", "cents"}; cents may be left out, other
// fields are ignored): onset 0 or more, duration above 0, note a whole number 0 to 127, cents within ±50.
std::vector<EditorNote> notesFromJson(const nlohmann::json& array);
// The notes with their names spelled for the key and scale.
nlohmann::json notesJson(const std::vector<EditorNote>& notes, notes::Accidentals accidentals);

// A saved edit: the take (an absolute path), the settings and the notes.
struct Session {
    std::string takePath;
    Settings settings{};
    std::vector<EditorNote> notes;
};

// {"format": "verinel-session", "version": 1, "take": ..., "settings": {...}, "notes": [...]}.
std::string sessionText(const Session& session, notes::Accidentals accidentals);
// A session's text checked whole; EditorInputError names sourceName and the fault.
Session sessionFromText(std::string_view text, const std::string& sourceName);

// The notes as a CSV --guide reads: the line "# key A, scale minor", then
// onset_seconds,duration_seconds,midi_note,note_name,cents.
std::string notesCsvText(const std::vector<EditorNote>& notes, int key, int scale);

}  // namespace verinel::editor
