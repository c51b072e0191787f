/*
 * Writes notes as Audacity labels or a Sonic Visualiser layer, and reads notes back from those two
 * and from a three-column CSV of frequencies. The readers cut the text into lines or start tags,
 * turn fields into numbers and notes with shared helpers, and pass each note through checkNote
 * before keeping it. Content they cannot accept is thrown as NoteFileError with the source's name
 * and, where one is to blame, the line. The CSV reader first decides whether the text has its
 * shape at all and returns nothing if not, leaving the caller free to try another reading.
 */
#include "note_label_files.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace verinel::notes {
namespace {

// Text quoted for a message, control characters and the like as \xNN, at most 40 characters.
std::string quoted(std::string_view text) {
    std::string shown = "'";
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The apostrophe is escaped too, as \x27, so the closing quote stays unambiguous; bytes
        // from 0x80 up pass through as they are.
        if (c < 0x20 || c == 0x7f || c == '\'') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (text.size() > 40) shown += "...";
    return shown + "'";
}

// Returns the error instead of throwing it, so the throw stands at the place where the reader
// gives up.
NoteFileError lineError(const std::string& sourceName, std::size_t line, const std::string& problem) {
    return NoteFileError(sourceName + " line " + std::to_string(line) + ": " + problem);
}

// Takes the whole field or nothing: "1.5s" leaves end short of the text's end and is refused, as
// are an empty field and a value out of a double's range. The copy gives strtod the terminating
// null a string_view does not promise.
std::optional<double> parseNumber(std::string_view field) {
    if (field.empty() || field.size() > 64) return std::nullopt;
    const std::string text(field);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    // strtod also reads hexadecimal numbers and "inf"; none of these files holds one.
    if (text.find_first_of("xXnN") != std::string::npos) return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The nearest MIDI note to a frequency at A4 = 440 Hz, or -1 outside 0..127.
int nearestMidiNote(double hertz) {
    // Written as a negation so that NaN is turned away along with zero and negative frequencies,
    // before the logarithm.
    if (!(hertz > 0.0)) return -1;
    // Twelve semitones an octave from note 69: 450 Hz comes to 69.39 and rounds to 69.
    const double note = std::round(69.0 + 12.0 * std::log2(hertz / 440.0));
    return note >= 0.0 && note <= 127.0 ? static_cast<int>(note) : -1;
}

// Calls take(lineNumber, line) for each line, the byte order mark and '\r' of CRLF left out.
template <typename Take>
void forEachLine(std::string_view text, Take take) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        take(++lineNumber, trimmed(text.substr(start, end - start)));
        start = end + 1;
    }
}

// The rule the three readers share: a note may start at exactly 0 but must last longer than 0. The
// line is the one its text came from.
void checkNote(const ReadNote& note, const std::string& sourceName, std::size_t line) {
    if (note.onsetSeconds < 0.0)
        throw lineError(sourceName, line, "the note starts before the input's start");
    if (!(note.durationSeconds > 0.0))
        throw lineError(sourceName, line, "the note's duration is not above zero");
}

// An apostrophe needs no escape here, because the attributes this text goes into are delimited by
// double quotes.
std::string xmlEscaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// An XML element's start tag as this reader needs it: its attributes, entities replaced.
struct XmlTag {
    std::size_t line;
    std::vector<std::pair<std::string, std::string>> attributes;

    // The pointer leads into this tag and is good as long as the tag is; null means the attribute
    // is absent. Of duplicates, the first counts.
    const std::string* find(std::string_view name) const {
        for (const auto& [key, value] : attributes) {
            if (key == name) return &value;
        }
        return nullptr;
    }
};

std::string xmlUnescaped(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            plain += text[i];
            continue;
        }
        // An ampersand with no semicolon within the next 10 characters is taken as plain text, so
        // "A & B" survives unchanged.
        const std::size_t semicolon = text.find(';', i);
        if (semicolon == std::string_view::npos || semicolon - i > 10) {
            plain += text[i];
            continue;
        }
        const std::string_view entity = text.substr(i + 1, semicolon - i - 1);
        if (entity == "amp")
            plain += '&';
        else if (entity == "lt")
            plain += '<';
        else if (entity == "gt")
            plain += '>';
        else if (entity == "quot")
            plain += '"';
        else if (entity == "apos")
            plain += '\'';
        else
            plain.append(text.substr(i, semicolon - i + 1));  // kept as written; a label shows it
        // Resuming after the semicolon makes this a single pass: "&amp;lt;" becomes "&lt;" and is
        // not decoded again to "<".
        i = semicolon;
    }
    return plain;
}

// Every start tag named `name` ("<point ...>" or "<point .../>") in document order; throws for one that
// does not end or whose attributes are not name="value".
std::vector<XmlTag> startTags(std::string_view text, std::string_view name, const std::string& sourceName) {
    std::vector<XmlTag> tags;
    std::size_t line = 1;
    std::size_t counted = 0;
    std::string opening(1, '<');
    opening.append(name);
    // A plain search for the opening text, not a parse of the document: nesting and closing tags
    // play no part, and "</point>" does not match because of its slash.
    for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        const std::size_t after = at + opening.size();
        if (after < text.size() && text[after] != ' ' && text[after] != '\t' && text[after] != '\n' &&
            text[after] != '\r' && text[after] != '/' && text[after] != '>')
            continue;  // another element whose name starts the same
        // Counts the newlines since the last tag found, not from the top, so a long file is gone
        // over once for its line numbers.
        line += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                    text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        counted = at;
        XmlTag tag{line, {}};
        std::size_t i = after;
        for (;;) {
            while (i < text.size() &&
                   (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
                ++i;
            if (i >= text.size())
                throw lineError(sourceName, line, "the <" + std::string(name) + "> element does not end");
            // Either character outside a quoted value ends the tag, so "<point .../>" and "<point
            // ...>" are treated alike.
            if (text[i] == '>' || text[i] == '/') break;
            const std::size_t nameStart = i;
            while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != '>' && text[i] != '/')
                ++i;
            const std::string attribute(text.substr(nameStart, i - nameStart));
            // The length test comes first because text[i + 1] is read after it. Spaces around the
            // equals sign are refused: in a = "1" the name stops at a space.
            if (i + 1 >= text.size() || text[i] != '=' || (text[i + 1] != '"' && text[i + 1] != '\''))
                throw lineError(sourceName, line,
                                "the <" + std::string(name) + "> element's attribute " + quoted(attribute) +
                                    " is not name=\"value\"");
            // The value runs to the same kind of quote that opened it, so a '>', a slash, a
            // newline or the other quote may stand inside.
            const char quote = text[i + 1];
            const std::size_t valueEnd = text.find(quote, i + 2);
            if (valueEnd == std::string_view::npos)
                throw lineError(sourceName, line, "the <" + std::string(name) + "> element does not end");
            tag.attributes.emplace_back(attribute, xmlUnescaped(text.substr(i + 2, valueEnd - i - 2)));
            i = valueEnd + 1;
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

// A missing attribute and one that is not a number get separate messages, both at the line where
// the tag opens.
double attributeNumber(const XmlTag& tag, std::string_view element, std::string_view name,
                       const std::string& sourceName) {
    const std::string* value = tag.find(name);
    if (value == nullptr)
        throw lineError(sourceName, tag.line,
                        "the <" + std::string(element) + "> has no " + std::string(name));
    const std::optional<double> number = parseNumber(*value);
    if (!number)
        throw lineError(sourceName, tag.line,
                        "the <" + std::string(element) + ">'s " + std::string(name) + " " + quoted(*value) +
                            " is not a number");
    return *number;
}

// The note a label names: a note name, or a MIDI number 0..127; -1 for neither.
int noteOfLabel(std::string_view label) {
    const int named = midiNoteOfName(label);
    if (named >= 0) return named;
    const std::optional<double> number = parseNumber(label);
    // Whole numbers in range pass whatever way they are written: "60" and "60.0" give 60, while
    // "60.5" and "128" give -1. The range is tested before the cast to int.
    if (number && *number == std::floor(*number) && *number >= 0.0 && *number <= 127.0)
        return static_cast<int>(*number);
    return -1;
}

}  // namespace

std::string notesAudacityLabels(const std::vector<Note>& notes, Accidentals accidentals) {
    std::string text;
    for (const Note& note : notes) {
        char line[96];
        const int length = std::snprintf(line, sizeof line, "%.6f\t%.6f\t%s\n", note.onsetSeconds,
                                         note.onsetSeconds + note.durationSeconds,
                                         midiNoteName(note.midiNote, accidentals).c_str());
        // snprintf returns the length the full line would have had, so the minimum keeps the
        // append inside the buffer.
        if (length > 0) text.append(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
    return text;
}

std::string notesSvl(const std::vector<Note>& notes, double sampleRate, std::int64_t inputFrames,
                     Accidentals accidentals, double refHz) {
    // Equal temperament around note 69: with refHz at 440, note 57 is an octave lower, 220 Hz.
    const auto hertzOf = [refHz](int midiNote) { return refHz * std::exp2((midiNote - 69) / 12.0); };
    // Started at the opposite ends of the range, so the first note sets both. Without notes they
    // would stay crossed, which the line after the loop replaces by note 69 for both.
    int lowest = 127;
    int highest = 0;
    for (const Note& note : notes) {
        lowest = std::min(lowest, note.midiNote);
        highest = std::max(highest, note.midiNote);
    }
    if (notes.empty()) lowest = highest = 69;
    char buffer[512];
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE sonic-visualiser>\n<sv>\n  <data>\n";
    // The ids tie the document together: the model's dataset 0 is the <dataset> written next, and
    // the layer at the end shows model 1.
    std::snprintf(
        buffer, sizeof buffer,
        "    <model id=\"1\" name=\"Sung notes\" sampleRate=\"%lld\" start=\"0\" end=\"%" PRId64
        "\" type=\"sparse\" dimensions=\"3\" resolution=\"1\" notifyOnAdd=\"true\" dataset=\"0\""
        " subtype=\"note\" valueQuantization=\"0\" minimum=\"%.4f\" maximum=\"%.4f\" units=\"Hz\" />\n",
        std::llround(sampleRate), inputFrames, hertzOf(lowest), hertzOf(highest));
    text += buffer;
    text += "    <dataset id=\"0\" dimensions=\"3\">\n";
    for (const Note& note : notes) {
        // Start and end are rounded separately and the duration is their difference, so a note
        // ending where the next begins meets it on the same frame. At 48000 Hz, 1.00001 s to
        // 1.50002 s becomes 48000 to 72001, a duration of 24001, where rounding the length alone
        // would give 24000.
        const long long frame = std::llround(note.onsetSeconds * sampleRate);
        const long long end = std::llround((note.onsetSeconds + note.durationSeconds) * sampleRate);
        // At least one frame is written even when both ends round to the same one; notesOfSvl
        // refuses a duration of zero.
        std::snprintf(
            buffer, sizeof buffer,
            "      <point frame=\"%lld\" value=\"%.4f\" duration=\"%lld\" level=\"0.75\" label=\"%s\" />\n",
            frame, hertzOf(note.midiNote), std::max(1LL, end - frame),
            xmlEscaped(midiNoteName(note.midiNote, accidentals)).c_str());
        text += buffer;
    }
    text += "    </dataset>\n  </data>\n  <display>\n";
    text +=
        "    <layer id=\"2\" type=\"notes\" name=\"Sung notes\" model=\"1\" verticalScale=\"2\""
        " colourName=\"Blue\" colour=\"#1e50b4\" darkBackground=\"false\" />\n";
    text += "  </display>\n</sv>\n";
    return text;
}

std::vector<ReadNote> notesOfAudacityLabels(std::string_view text, const std::string& sourceName) {
    std::vector<ReadNote> notes;
    forEachLine(text, [&](std::size_t line, std::string_view content) {
        // Audacity writes a label's frequency range on a line of its own that starts with a
        // backslash; it holds no note. The return leaves the lambda, and reading goes on with the
        // next line.
        if (content.empty() || content.front() == '\\') return;
        std::size_t at = 0;
        // Each call moves the shared cursor past one field, so the calls must stay in order; what
        // remains after the second is the label, spaces included.
        const auto nextField = [&]() {
            while (at < content.size() && (content[at] == ' ' || content[at] == '\t')) ++at;
            const std::size_t start = at;
            while (at < content.size() && content[at] != ' ' && content[at] != '\t') ++at;
            return content.substr(start, at - start);
        };
        const std::string_view startField = nextField();
        const std::string_view endField = nextField();
        const std::optional<double> start = parseNumber(startField);
        const std::optional<double> end = parseNumber(endField);
        // A line with a single field lands here too, because nextField then returns an empty field
        // and parseNumber refuses it.
        if (!start || !end)
            throw lineError(sourceName, line, "expected 'start<TAB>end<TAB>note', got " + quoted(content));
        const std::string_view label = trimmed(content.substr(at));
        const int note = noteOfLabel(label);
        if (note < 0)
            throw lineError(sourceName, line,
                            "the label " + quoted(label) + " is not a note (C4, F#3, Bb2, ... or 0 to 127)");
        // The file holds an end time and the note a duration: 1.5 and 1.75 give 0.25. A point
        // label, with equal times, comes to 0 and is refused by checkNote.
        ReadNote read{*start, *end - *start, note};
        checkNote(read, sourceName, line);
        notes.push_back(read);
    });
    if (notes.empty()) throw NoteFileError(sourceName + " holds no labels");
    return notes;
}

std::vector<ReadNote> notesOfSvl(std::string_view text, const std::string& sourceName) {
    const std::vector<XmlTag> models = startTags(text, "model", sourceName);
    if (models.empty()) throw NoteFileError(sourceName + " holds no <model>: not a Sonic Visualiser layer");
    // Points are placed in frames, so the model's rate is needed to turn them into seconds: frame
    // 24000 at 48000 Hz is 0.5 s. The first model's rate is used for every point in the text.
    const double sampleRate = attributeNumber(models.front(), "model", "sampleRate", sourceName);
    if (!(sampleRate > 0.0))
        throw lineError(sourceName, models.front().line, "the <model>'s sampleRate is not above zero");
    std::vector<ReadNote> notes;
    for (const XmlTag& point : startTags(text, "point", sourceName)) {
        const double frame = attributeNumber(point, "point", "frame", sourceName);
        // Looked up before it is read as a number, so that a layer of another type is told apart
        // from a broken note.
        if (point.find("duration") == nullptr)
            throw lineError(sourceName, point.line, "the <point> has no duration: not a note layer");
        const double duration = attributeNumber(point, "point", "duration", sourceName);
        const std::string* label = point.find("label");
        // The label decides if it names a note, and the frequency is the fallback. nearestMidiNote
        // assumes A4 at 440 Hz, so a layer written with refHz 415 has note 69 at 415 Hz, which
        // alone would read as 68.
        int note = label != nullptr ? noteOfLabel(trimmed(*label)) : -1;
        if (note < 0) {
            const double value = attributeNumber(point, "point", "value", sourceName);
            note = nearestMidiNote(value);
            if (note < 0)
                throw lineError(sourceName, point.line,
                                "the <point>'s value " + quoted(*point.find("value")) +
                                    " Hz is no note of MIDI 0 to 127");
        }
        ReadNote read{frame / sampleRate, duration / sampleRate, note};
        checkNote(read, sourceName, point.line);
        notes.push_back(read);
    }
    if (notes.empty()) throw NoteFileError(sourceName + " holds no notes");
    return notes;
}

std::optional<std::vector<ReadNote>> notesOfTonyCsv(std::string_view text, const std::string& sourceName) {
    // Rows are gathered with their line numbers first, because the kind of table is known only
    // after the last one, and errors found later still need the line.
    struct Row {
        std::size_t line;
        double values[3];
    };
    std::vector<Row> rows;
    bool shaped = true;
    forEachLine(text, [&](std::size_t line, std::string_view content) {
        // Once a line has the wrong shape the remaining ones are skipped; forEachLine offers no
        // way to stop early.
        if (!shaped || content.empty() || content.front() == '#') return;
        Row row{line, {}};
        std::size_t field = 0;
        for (std::size_t start = 0; shaped;) {
            const std::size_t comma = content.find(',', start);
            const std::string_view value =
                trimmed(content.substr(start, comma == std::string_view::npos ? comma : comma - start));
            const std::optional<double> number = parseNumber(value);
            // The count is tested before the store below, so a fourth number cannot run past
            // values[3]. A header row fails here on its first word, and a trailing comma on the
            // empty field after it.
            if (!number || field >= 3) {
                shaped = false;
                break;
            }
            row.values[field++] = *number;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (field != 3) shaped = false;
        if (shaped) rows.push_back(row);
    });
    if (!shaped || rows.empty()) return std::nullopt;
    // A third column of whole numbers throughout is taken for the notes of a guide table, and the
    // text is left to another reader. A single fractional value there is enough to make the column
    // durations.
    const bool guideRows = std::all_of(rows.begin(), rows.end(), [](const Row& row) {
        const double note = row.values[2];
        return note == std::floor(note);
    });
    if (guideRows) return std::nullopt;
    std::vector<ReadNote> notes;
    for (const Row& row : rows) {
        // From here on the table counts as this format, so a bad value throws instead of returning
        // nothing.
        const int note = nearestMidiNote(row.values[1]);
        if (note < 0) {
            char value[32];
            std::snprintf(value, sizeof value, "%g", row.values[1]);
            throw lineError(sourceName, row.line,
                            std::string("the frequency ") + value + " Hz is no note of MIDI 0 to 127");
        }
        // The columns are onset, frequency and duration, while ReadNote takes onset, duration and
        // note: "0.5,293.66,0.4" becomes 0.5 s, 0.4 s and note 62.
        ReadNote read{row.values[0], row.values[2], note};
        checkNote(read, sourceName, row.line);
        notes.push_back(read);
    }
    return notes;
}

}  // namespace verinel::notes
