/*
 * Turns JSON text from outside into checked settings, notes and sessions, and writes the same data
 * back as JSON or CSV. Text goes through parseJson first, which bounds its nesting;
 * settingsFromJson and notesFromJson then check the parsed values, and sessionFromText chains all
 * three for a whole session file. Input that fails a check raises EditorInputError, so a caller
 * gets a complete result or none. Nothing is kept between calls.
 */
#include "session_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace verinel::editor {
namespace {

using nlohmann::json;

// The words end messages of the form "must be a number, not ...", so they bring their own article.
// The default case takes the signed, unsigned and floating kinds of number together.
const char* typeName(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::string:
            return "a string";
        case json::value_t::array:
            return "an array";
        case json::value_t::object:
            return "an object";
        case json::value_t::discarded:
            return "nothing";
        default:
            return "a number";
    }
}

// A finite number, or an EditorInputError naming the field.
double numberOf(const json& value, const std::string& field) {
    // Nothing is converted: the string "3" and the boolean true are refused here, not read as
    // numbers.
    if (!value.is_number()) throw EditorInputError(field + " must be a number, not " + typeName(value));
    const double number = value.get<double>();
    // A NaN would pass the callers' range checks, since both < and > are false for it, so it has
    // to stop here.
    if (!std::isfinite(number)) throw EditorInputError(field + " must be a finite number");
    return number;
}

// Six significant digits, fit for messages only: 86400.04 comes out as 86400.
std::string formatted(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A float parameter's value as JSON: the shortest decimal that reads back as the same float.
json floatJson(float value) {
    char text[32];
    // Nine significant digits are enough to give back any finite float, so the loop ends with a
    // text that does. For 0.1f six already do: "0.1".
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    // Read as a double, not widened from the float: widening 0.1f would put 0.10000000149011612
    // into the JSON instead of 0.1.
    return std::strtod(text, nullptr);
}

}  // namespace

Settings defaultSettings() {
    Settings settings{};
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter)
        settings[static_cast<std::size_t>(parameter)] = face::kParameters[parameter].defaultValue;
    return settings;
}

json parseJson(std::string_view text, std::string_view what) {
    bool tooDeep = false;
    // Returning false makes the parser drop values but not stop, so the flag remembers the excess
    // and stays set for the rest of the text.
    const json::parser_callback_t depthLimit = [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxJsonDepth) tooDeep = true;
        return !tooDeep;
    };
    // The last argument turns parse exceptions off: a syntax error comes back as a discarded
    // value, tested below.
    json parsed = json::parse(text.begin(), text.end(), depthLimit, false);
    // Tested before is_discarded: values dropped by the callback are no syntax error, so that test
    // alone could miss them.
    if (tooDeep)
        throw EditorInputError(std::string(what) + " nests deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels");
    if (parsed.is_discarded()) throw EditorInputError(std::string(what) + " is not valid JSON");
    return parsed;
}

Settings settingsFromJson(const json& object, const Settings& base) {
    if (!object.is_object())
        throw EditorInputError(std::string("settings must be an object, not ") + typeName(object));
    // Starts from a copy, so a parameter the object doesn't name keeps its value from base and an
    // empty object gives base back.
    Settings settings = base;
    for (const auto& [name, value] : object.items()) {
        const auto* facts = std::find_if(std::begin(face::kParameters), std::end(face::kParameters),
                                         [&name](const face::ParameterFacts& f) { return name == f.name; });
        if (facts == std::end(face::kParameters)) {
            // The name comes from outside: it is cut to 40 bytes, and control characters become
            // '?' so that the message stays on one line.
            std::string shown = name.substr(0, 40);
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            throw EditorInputError("unknown setting '" + shown + "'");
        }
        const std::string field = "settings." + name;
        const double number = numberOf(value, field);
        // Both ends of the range are allowed. The check is made on the double, before the value is
        // narrowed to float.
        if (number < facts->lowest || number > facts->highest)
            throw EditorInputError(field + " " + formatted(number) + " is outside " +
                                   formatted(facts->lowest) + " to " + formatted(facts->highest));
        // 3.0 passes and 3.5 does not; the value is refused, not rounded.
        if (facts->wholeNumber && number != std::round(number))
            throw EditorInputError(field + " " + formatted(number) + " is not a whole number");
        // The position in kParameters is also the index in Settings, so the two must keep the same
        // order.
        settings[static_cast<std::size_t>(facts - std::begin(face::kParameters))] =
            static_cast<float>(number);
    }
    return settings;
}

json settingsJson(const Settings& settings) {
    json object = json::object();
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter) {
        const float value = settings[static_cast<std::size_t>(parameter)];
        // Stored as an int, so that the JSON shows 3 and not 3.0.
        if (face::kParameters[parameter].wholeNumber)
            object[face::kParameters[parameter].name] = static_cast<int>(std::lround(value));
        else
            object[face::kParameters[parameter].name] = floatJson(value);
    }
    return object;
}

// Notes keep the order they came in, and overlaps are accepted: renderTake sorts and trims a copy
// of its own.
std::vector<EditorNote> notesFromJson(const json& array) {
    if (!array.is_array())
        throw EditorInputError(std::string("notes must be an array, not ") + typeName(array));
    // Counted before anything is reserved or read. The separate exception type lets a caller tell
    // this case from a malformed note.
    if (array.size() > kMaxNotes)
        throw TooManyNotesError(std::to_string(array.size()) + " notes are more than the " +
                                std::to_string(kMaxNotes) + " taken");
    std::vector<EditorNote> notes;
    notes.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const json& item = array[i];
        const std::string where = "notes[" + std::to_string(i) + "]";
        if (!item.is_object()) throw EditorInputError(where + " must be an object, not " + typeName(item));
        // Returns a reference into item, which lives as long as array; a missing field throws with
        // the note's index in the message.
        const auto field = [&](const char* name) -> const json& {
            const auto found = item.find(name);
            if (found == item.end()) throw EditorInputError(where + " has no " + name);
            return *found;
        };
        EditorNote note{};
        note.onsetSeconds = numberOf(field("onsetSeconds"), where + ".onsetSeconds");
        note.durationSeconds = numberOf(field("durationSeconds"), where + ".durationSeconds");
        const double midi = numberOf(field("note"), where + ".note");
        // Left out, cents stays at the 0.0 of EditorNote. Present, it must be a number: a null is
        // refused.
        if (const auto cents = item.find("cents"); cents != item.end())
            note.cents = numberOf(*cents, where + ".cents");
        if (note.onsetSeconds < 0.0 || note.onsetSeconds > kMaxNoteSeconds)
            throw EditorInputError(where + ".onsetSeconds " + formatted(note.onsetSeconds) +
                                   " is outside 0 to " + formatted(kMaxNoteSeconds));
        if (!(note.durationSeconds > 0.0) || note.durationSeconds > kMaxNoteSeconds)
            throw EditorInputError(where + ".durationSeconds " + formatted(note.durationSeconds) +
                                   " must be above 0 and at most " + formatted(kMaxNoteSeconds));
        // Checked while still a double, because converting a double outside int's range is
        // undefined; the cast below is then exact.
        if (midi < 0.0 || midi > 127.0 || midi != std::round(midi))
            throw EditorInputError(where + ".note " + formatted(midi) + " is not a MIDI note 0 to 127");
        if (std::fabs(note.cents) > kMaxNoteCents)
            throw EditorInputError(where + ".cents " + formatted(note.cents) + " is outside -50 to 50");
        note.midiNote = static_cast<int>(midi);
        notes.push_back(note);
    }
    return notes;
}

json notesJson(const std::vector<EditorNote>& notes, notes::Accidentals accidentals) {
    json array = json::array();
    for (const EditorNote& note : notes) {
        // A list of pairs that each start with a string becomes a JSON object. "name" is for
        // display: notesFromJson ignores it, so this output can be read back.
        array.push_back({{"onsetSeconds", note.onsetSeconds},
                         {"durationSeconds", note.durationSeconds},
                         {"note", note.midiNote},
                         {"cents", note.cents},
                         {"name", notes::midiNoteName(note.midiNote, accidentals)}});
    }
    return array;
}

std::string sessionText(const Session& session, notes::Accidentals accidentals) {
    const json document = {{"format", kSessionFormat},
                           {"version", kSessionVersion},
                           {"take", session.takePath},
                           {"settings", settingsJson(session.settings)},
                           {"notes", notesJson(session.notes, accidentals)}};
    // Indented by one space a level. The json type keeps its keys sorted, so the text runs format,
    // notes, settings, take, version, whatever the order above.
    return document.dump(1) + "\n";
}

// The messages thrown inside are worded to follow "is not a usable session: ", which the handler
// puts before them with the source's name.
Session sessionFromText(std::string_view text, const std::string& sourceName) {
    try {
        const json document = parseJson(text, "the file");
        if (!document.is_object())
            throw EditorInputError("it holds " + std::string(typeName(document)) + ", not a session object");
        const auto field = [&](const char* name) -> const json& {
            const auto found = document.find(name);
            if (found == document.end()) throw EditorInputError(std::string("it has no \"") + name + "\"");
            return *found;
        };
        // Format and version are checked before the rest, so a file of another kind is refused as
        // such and not for some odd field.
        const json& format = field("format");
        if (!format.is_string() || format.get<std::string>() != kSessionFormat)
            throw EditorInputError("its \"format\" is not \"verinel-session\"");
        const json& version = field("version");
        // Must be written as an integer: 1.0 is a floating number to the parser and is refused.
        if (!version.is_number_integer() || version.get<std::int64_t>() != kSessionVersion)
            throw EditorInputError("its version is not " + std::to_string(kSessionVersion) +
                                   ", the one this verinel reads");
        const json& take = field("take");
        if (!take.is_string() || take.get<std::string>().empty())
            throw EditorInputError("its \"take\" must be the take's path");
        Session session;
        session.takePath = take.get<std::string>();
        // JSON can carry a NUL as an escape, and a C call given the path would end it there.
        if (session.takePath.find('\0') != std::string::npos)
            throw EditorInputError("its \"take\" holds a NUL character");
        // Built on the defaults: a parameter missing from the session takes its default, while a
        // missing "settings" object is an error.
        session.settings = settingsFromJson(field("settings"), defaultSettings());
        session.notes = notesFromJson(field("notes"));
        return session;
    } catch (const EditorInputError& error) {
        // Also catches TooManyNotesError, which leaves here as a plain EditorInputError.
        throw EditorInputError(sourceName + " is not a usable session: " + error.what());
    }
}

std::string notesCsvText(const std::vector<EditorNote>& notes, int key, int scale) {
    // The scale indexes kScales below, so it is held within the table first.
    const int heldScale = std::clamp(scale, 0, face::kScaleCount - 1);
    const notes::Accidentals accidentals = notes::accidentalsFor(key, heldScale);
    std::string csv = "# key ";
    csv.append(notes::keyNameFor(key, heldScale)).append(", scale ").append(face::kScales[heldScale].name);
    csv += "\nonset_seconds,duration_seconds,midi_note,note_name,cents\n";
    for (const EditorNote& note : notes) {
        // Two decimals when they read back as the same double, else all digits: --guide renders the
        // cents the editor rendered.
        char cents[40];
        std::snprintf(cents, sizeof cents, "%.2f", note.cents);
        // 12.5 is written as 12.50. A third of a cent would read back from 0.33 as another value,
        // so it is written as 0.33333333333333331.
        if (std::strtod(cents, nullptr) != note.cents)
            std::snprintf(cents, sizeof cents, "%.17g", note.cents);
        char row[200];
        // A time up to kMaxNoteSeconds takes at most 15 characters (86400.000000000). The
        // temporary name lives until the call returns, so its c_str() may be passed.
        std::snprintf(row, sizeof row, "%.9f,%.9f,%d,%s,%s\n", note.onsetSeconds, note.durationSeconds,
                      note.midiNote, notes::midiNoteName(note.midiNote, accidentals).c_str(), cents);
        csv += row;
    }
    return csv;
}

}  // namespace verinel::editor
