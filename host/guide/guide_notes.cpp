/*
 * Reads guide notes from CSV, MIDI, label and SVL input, or from rows in memory, checks them, and
 * reduces them to a single line in which one note sounds at a time. readGuide is the path from a
 * file: it picks the format from the path, loads the bytes whole and hands them to the parser for
 * that format. The parsers differ in syntax and checks, yet they all end in latestStartedWins,
 * which settles overlaps. Problems found in the input are thrown as GuideError. Only a CSV can
 * also carry a tuning, which travels in Guide beside the notes. Loading MIDI swaps glib's
 * process-wide default log handler for a moment.
 */
#include "guide_notes.h"

#include "midi_check.h"

#include <note_files.h>
#include <note_label_files.h>

#include <cli_error.h>

#include <glib.h>
#include <smf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace verinel::guide {
namespace {

// Larger files are refused rather than read whole: a guide of a day of notes is a few megabytes.
constexpr long long kMaxGuideFileBytes = 64LL * 1024 * 1024;

// Returns a view into the caller's text, so it is valid only as long as that text is. Blanks go
// first and then one pair of quotes, so blanks inside the quotes stay.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The carriage return is dropped at the end only: lines are cut at '\n', which leaves the '\r'
    // of a CRLF file there.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

// Returns at least one field, even for an empty line, so callers may use front() unchecked. Empty
// fields are kept in place: "1,,60," gives "1", "", "60" and "", which keeps column indexes right.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(
            trimmed(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) return fields;
        start = comma + 1;
    }
}

// Whether the field is written with the characters of decimal notation only ("-0.5", "2e-3"): strtod
// alone would also read hexadecimal, "inf" and "nan".
bool hasDecimalCharacters(std::string_view field) {
    return !field.empty() && field.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
}

// A number in decimal notation that fits a double (one too small for it is read as it rounds).
std::optional<double> parseNumber(std::string_view field) {
    if (!hasDecimalCharacters(field)) return std::nullopt;
    // strtod needs a terminating null, which a view into the middle of a line does not have.
    const std::string text(field);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end test refuses text that has the right characters but is not one number, such as "1-2"
    // or "1e". An overflow comes back infinite and is refused here too.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    // ERANGE is also set on underflow, which is accepted: "1e-400" gives 0 and passes, since it is
    // below DBL_MIN.
    if (errno == ERANGE && std::fabs(value) >= DBL_MIN) return std::nullopt;
    return value;
}

// A number in decimal notation too large for a double ("1e400").
bool isNumberBeyondRange(std::string_view field) {
    if (!hasDecimalCharacters(field)) return false;
    const std::string text(field);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isinf(value);
}

// A MIDI note of scientific pitch notation ("C4", "F#3", "Bb-1", as the notes table names them), or
// nothing when the text is not one.
std::optional<int> parseNoteName(std::string_view name) {
    static constexpr int kLetterPitchClasses[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
    if (name.empty()) return std::nullopt;
    const char letter = static_cast<char>(name.front() >= 'a' ? name.front() - 'a' + 'A' : name.front());
    if (letter < 'A' || letter > 'G') return std::nullopt;
    int pitchClass = kLetterPitchClasses[letter - 'A'];
    name.remove_prefix(1);
    // The first character is already taken as the letter, so a 'b' here can only be a flat: "bb3"
    // is B flat 3, 58. Signs add up, and the pitch class may leave 0 to 11, as in "Cb4", which
    // gives 59.
    while (!name.empty() && (name.front() == '#' || name.front() == 'b')) {
        pitchClass += name.front() == '#' ? 1 : -1;
        name.remove_prefix(1);
    }
    const std::optional<double> octave = parseNumber(name);
    // The bound of 100 keeps the cast to int below well within range, whatever number the text
    // holds.
    if (!octave || *octave != std::floor(*octave) || std::fabs(*octave) > 100.0) return std::nullopt;
    return (static_cast<int>(*octave) + 1) * 12 + pitchClass;
}

// A comment line of a notes CSV: the tuning of "# key NAME, scale NAME" (either part alone too; the
// words any case), nothing for another comment; an error for a comment that starts as a tuning and is
// not one.
std::optional<GuideTuningNames> tuningComment(std::string_view comment, const std::string& sourceName,
                                              std::size_t line) {
    comment.remove_prefix(1);
    const std::vector<std::string_view> parts = splitFields(comment);
    const auto firstWord = [](std::string_view part) {
        std::string word(part.substr(0, part.find(' ')));
        for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return word;
    };
    // The first part alone decides whether this is meant as a tuning. "# by hand, key C" is
    // therefore an ordinary comment, while "# key C, by hand" is an error.
    if (firstWord(parts.front()) != "key" && firstWord(parts.front()) != "scale") return std::nullopt;
    GuideTuningNames tuning;
    tuning.line = line;
    for (const std::string_view part : parts) {
        const std::size_t space = part.find(' ');
        const std::string word = firstWord(part);
        const std::string_view name =
            space == std::string_view::npos ? std::string_view() : trimmed(part.substr(space + 1));
        // A word other than "key" lands on the scale slot for now, but the test below throws for
        // an unknown word before the slot is written.
        std::string& slot = word == "key" ? tuning.key : tuning.scale;
        // A slot already filled means the same word came twice, as in "key C, key D", which is
        // refused rather than letting one of them win.
        if ((word != "key" && word != "scale") || name.empty() || !slot.empty())
            throw GuideError(sourceName + " line " + std::to_string(line) + ": the comment " +
                             cli::inQuotes("#" + std::string(comment)) + " is not '# key NAME, scale NAME'");
        slot = std::string(name);
    }
    return tuning;
}

// Field indexes counted from 0, with -1 for an absent column. The defaults are the layout of a
// file without a header: onset, duration, note.
struct CsvColumns {
    int track = -1;
    int onset = 0;
    int duration = 1;
    int note = 2;
    int noteName = -1;
    int cents = -1;
};

// A parsed row, held until the whole file is read, because only then is it known whether corrected
// rows replace the others.
struct CsvRow {
    std::size_t line;
    bool corrected;
    GuideNote note;
};

std::string lineError(const std::string& sourceName, std::size_t line, const std::string& problem) {
    return sourceName + " line " + std::to_string(line) + ": " + problem;
}

// Collects glib's messages (libsmf reports through them) while a file loads, instead of printing them.
class GlibMessages {
public:
    GlibMessages() { previous_ = g_log_set_default_handler(&GlibMessages::collect, this); }
    ~GlibMessages() { g_log_set_default_handler(previous_, nullptr); }
    GlibMessages(const GlibMessages&) = delete;
    GlibMessages& operator=(const GlibMessages&) = delete;
    const std::string& first() const { return first_; }

private:
    // Static because glib calls a plain function; the object comes back through the user data
    // pointer. Only the first message is kept, so later ones do not overwrite it.
    static void collect(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
        std::string& first = static_cast<GlibMessages*>(self)->first_;
        if (first.empty() && message != nullptr) first = message;
    }
    GLogFunc previous_;
    std::string first_;
};

// Lets unique_ptr free the file. smf_delete frees its tracks and events as well, so smf_track_t
// and smf_event_t pointers must not outlive it.
struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

// Returns the text of the track's first track name event (FF 03), or an empty string when it has
// none. Used only to make error messages easier to act on.
std::string trackName(smf_track_t* track) {
    // libsmf numbers events, and tracks, from 1.
    for (int number = 1; number <= track->number_of_events; ++number) {
        smf_event_t* event = smf_track_get_event_by_number(track, number);
        if (event == nullptr || event->midi_buffer_length < 2) continue;
        if (event->midi_buffer[0] != 0xFF || event->midi_buffer[1] != 0x03) continue;
        char* text = smf_event_extract_text(event);
        if (text == nullptr) return {};
        std::string name(text);
        // smf_event_extract_text returns an allocated string that the caller must free, hence the
        // copy into a std::string first.
        std::free(text);
        return name;
    }
    return {};
}

// Pairs note-ons with note-offs and returns the notes with times in seconds, as libsmf works them
// out from the tempo events. Notes may still overlap; callers pass the result to
// latestStartedWins.
std::vector<GuideNote> trackNotes(smf_track_t* track) {
    struct Held {
        int channel;
        int key;
        double onsetSeconds;
        int onEvent;  // the note-on's place in the track
    };
    struct Ended {
        GuideNote note;
        int onEvent;
    };
    // Notes are added here as they end, not as they start, which is why the place of the note-on
    // is carried along for the sort below.
    std::vector<Ended> ended;
    std::vector<Held> held;
    double endSeconds = 0.0;
    for (int number = 1; number <= track->number_of_events; ++number) {
        smf_event_t* event = smf_track_get_event_by_number(track, number);
        if (event == nullptr) continue;
        // Metadata events count here too, so the end reaches the latest event of the track and not
        // just its last note. This must stay ahead of the filter below.
        endSeconds = std::max(endSeconds, event->time_seconds);
        // The length test keeps the reads of bytes 1 and 2 within the event, and passes over short
        // messages such as program changes.
        if (smf_event_is_metadata(event) != 0 || event->midi_buffer_length < 3) continue;
        const int status = event->midi_buffer[0] & 0xF0;
        const int channel = event->midi_buffer[0] & 0x0F;
        const int key = event->midi_buffer[1] & 0x7F;
        const int velocity = event->midi_buffer[2] & 0x7F;
        // A note-on with velocity 0 is a note-off by the MIDI standard, so it falls through to the
        // branch below.
        if (status == 0x90 && velocity > 0) {
            held.push_back({channel, key, event->time_seconds, number});
        } else if (status == 0x80 || status == 0x90) {
            // The earliest started of the held notes of this key and channel ends.
            const auto found = std::find_if(held.begin(), held.end(), [&](const Held& h) {
                return h.channel == channel && h.key == key;
            });
            // A note-off with no matching note held is ignored.
            if (found == held.end()) continue;
            ended.push_back(
                {{found->onsetSeconds, event->time_seconds - found->onsetSeconds, key}, found->onEvent});
            // Erasing ends the life of found, so its values must be copied into ended first. With
            // one key struck at 1 s and 2 s and released at 3 s and 4 s, the notes are 1 to 3 and
            // 2 to 4.
            held.erase(found);
        }
    }
    // Notes never released last until the track's latest event. One that starts at that very event
    // gets length zero, which latestStartedWins drops.
    for (const Held& h : held)
        ended.push_back({{h.onsetSeconds, endSeconds - h.onsetSeconds, h.key}, h.onEvent});
    // In note-on order, which latestStartedWins takes as the order of equal onsets.
    std::sort(ended.begin(), ended.end(),
              [](const Ended& a, const Ended& b) { return a.onEvent < b.onEvent; });
    std::vector<GuideNote> notes;
    notes.reserve(ended.size());
    for (const Ended& e : ended) notes.push_back(e.note);
    return notes;
}

}  // namespace

// Sweeps over the note starts and ends in time order and lets the held note with the latest onset
// sound; when it ends, an earlier one still held resumes. With A from 0 to 4 and B from 1 to 2,
// the result is A 0 to 1, B 1 to 2, A 2 to 4. Input need not be sorted, but its order settles
// equal onsets: the later entry wins.
std::vector<GuideNote> latestStartedWins(const std::vector<GuideNote>& notes) {
    struct Edge {
        double seconds;
        bool starts;
        std::size_t index;
    };
    std::vector<Edge> edges;
    edges.reserve(2 * notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const GuideNote& note = notes[i];
        const double end = note.onsetSeconds + note.durationSeconds;
        // The negated comparison also skips a NaN duration. NaN times must not reach the sort,
        // whose ordering they would break.
        if (!(note.durationSeconds > 0.0) || !std::isfinite(note.onsetSeconds) || !std::isfinite(end))
            continue;
        edges.push_back({note.onsetSeconds, true, i});
        edges.push_back({end, false, i});
    }
    // Stability matters: a duration too small to change the onset when added gives a start and an
    // end at the same time. The start was pushed first and must stay first, or the erase would
    // find nothing and the note would stay held to the end.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& a, const Edge& b) { return a.seconds < b.seconds; });

    // Held notes ranked by onset, then by place in `notes`: the last one sounds.
    std::set<std::pair<double, std::size_t>> held;
    std::vector<GuideNote> line;
    std::optional<std::size_t> sounding;
    double soundingSince = 0.0;
    for (std::size_t e = 0; e < edges.size();) {
        const double seconds = edges[e].seconds;
        // All edges of one moment are applied before looking at the result, so notes that meet or
        // start together leave no zero-length pieces. Exact equality is enough, as equal times are
        // neighbours after the sort.
        for (; e < edges.size() && edges[e].seconds == seconds; ++e) {
            const std::pair<double, std::size_t> rank{notes[edges[e].index].onsetSeconds, edges[e].index};
            if (edges[e].starts) {
                held.insert(rank);
            } else {
                held.erase(rank);
            }
        }
        const std::optional<std::size_t> top =
            held.empty() ? std::nullopt : std::optional<std::size_t>(held.rbegin()->second);
        // The sounding note goes on when a lower-ranked one starts or ends beneath it, so it is
        // not split.
        if (top == sounding) continue;
        // Writes out the stretch that ends now; there is none before the first note or after a
        // gap. The last edge leaves held empty, so the final note is written here too and nothing
        // remains after the loop.
        if (sounding)
            line.push_back(
                {soundingSince, seconds - soundingSince, notes[*sounding].midiNote, notes[*sounding].cents});
        sounding = top;
        soundingSince = seconds;
    }
    return line;
}

namespace {

// Notes another tool's file held (each checked where it was read), in time order, overlaps resolved.
std::vector<GuideNote> guideOfReadNotes(const std::vector<notes::ReadNote>& read) {
    std::vector<GuideNote> notes;
    notes.reserve(read.size());
    for (const notes::ReadNote& note : read)
        notes.push_back({note.onsetSeconds, note.durationSeconds, note.midiNote});
    // A stable sort keeps file order among equal onsets, and with it the rule that the later entry
    // wins.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const GuideNote& a, const GuideNote& b) { return a.onsetSeconds < b.onsetSeconds; });
    return latestStartedWins(notes);
}

}  // namespace

// Parses line by line: comments and blank lines are skipped, the first other line may be a header,
// and the rest are rows, each checked in full before it is kept. The first bad line throws, so no
// partial guide is returned. Overlaps are resolved at the end, over the rows that were chosen.
Guide guideOfCsv(std::string_view text, const std::string& sourceName) {
    Guide guide;
    CsvColumns columns;
    // True until the first line that is neither blank nor a comment. It gates both the tuning
    // comment and the header.
    bool firstLine = true;
    std::size_t neededFields = 3;
    std::vector<CsvRow> rows;
    std::size_t lineNumber = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte order mark
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines are counted too, so that the numbers in errors match what an
        // editor shows.
        ++lineNumber;
        if (trimmed(line).empty()) continue;
        if (trimmed(line).front() == '#') {
            // A tuning counts only above the header or first row, and the first one found is kept.
            // Later comments are not even parsed, so they cannot fail.
            if (firstLine && !guide.tuning)
                guide.tuning = tuningComment(trimmed(line), sourceName, lineNumber);
            continue;
        }
        const std::vector<std::string_view> fields = splitFields(line);
        if (firstLine) {
            firstLine = false;
            // A first field that is not a number marks a header. A first row with a mistyped onset
            // is thus taken for a header too, and the error text below names both layouts for that
            // reason.
            if (!parseNumber(fields.front())) {
                // Clears the headerless defaults, so that a required column missing from the
                // header shows as -1 instead of silently using its old position.
                columns = CsvColumns{-1, -1, -1, -1, -1, -1};
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    const int index = static_cast<int>(i);
                    // Names are matched exactly, case included, and columns with other names are
                    // ignored. If a name is repeated, the last one wins.
                    if (fields[i] == "track") columns.track = index;
                    if (fields[i] == "onset_seconds" || fields[i] == "onset") columns.onset = index;
                    if (fields[i] == "duration_seconds" || fields[i] == "duration") columns.duration = index;
                    if (fields[i] == "midi_note" || fields[i] == "note") columns.note = index;
                    if (fields[i] == "note_name") columns.noteName = index;
                    if (fields[i] == "cents") columns.cents = index;
                }
                if (columns.onset < 0 || columns.duration < 0 || columns.note < 0)
                    throw GuideError(
                        lineError(sourceName, lineNumber,
                                  "the header needs onset_seconds, duration_seconds and midi_note "
                                  "columns (or no header and rows of onset, duration, note)"));
                // note_name and cents are left out of the count, so a row may stop before them.
                // For "track,onset,duration,midi_note,note_name,cents" the highest needed index is
                // 3, so a row needs 4 fields.
                neededFields = static_cast<std::size_t>(
                                   std::max({columns.onset, columns.duration, columns.note, columns.track})) +
                               1;
                continue;
            }
        }
        if (fields.size() < neededFields)
            throw GuideError(lineError(sourceName, lineNumber,
                                       "expected " + std::to_string(neededFields) + " fields, found " +
                                           std::to_string(fields.size())));
        // Unchecked access: the column must be present and within the row. The field count above
        // ensures this for onset, duration, note and, where there is one, track; the optional
        // columns are tested before use.
        const auto field = [&](int column) { return fields[static_cast<std::size_t>(column)]; };
        const auto number = [&](int column, const char* what) {
            const std::optional<double> value = parseNumber(field(column));
            if (!value)
                throw GuideError(lineError(
                    sourceName, lineNumber,
                    std::string(what) + " " + cli::inQuotes(field(column)) +
                        (isNumberBeyondRange(field(column)) ? " is out of range" : " is not a number")));
            return *value;
        };
        const double onset = number(columns.onset, "onset");
        const double duration = number(columns.duration, "duration");
        const double note = number(columns.note, "note");
        if (onset < 0.0)
            throw GuideError(
                lineError(sourceName, lineNumber,
                          "onset " + cli::shownName(field(columns.onset)) + " is before the input's start"));
        if (!(duration > 0.0))
            throw GuideError(
                lineError(sourceName, lineNumber,
                          "duration " + cli::shownName(field(columns.duration)) + " is not above zero"));
        if (note != std::floor(note))
            throw GuideError(
                lineError(sourceName, lineNumber,
                          "note " + cli::shownName(field(columns.note)) + " is not a whole MIDI note"));
        if (note < kLowestMidiNote || note > kHighestMidiNote)
            throw GuideError(lineError(sourceName, lineNumber,
                                       "note " + cli::shownName(field(columns.note)) + " is outside MIDI " +
                                           std::to_string(kLowestMidiNote) + " to " +
                                           std::to_string(kHighestMidiNote)));
        // The cast is exact, since the checks above leave only whole numbers within the MIDI
        // range.
        const int midiNote = static_cast<int>(note);
        // The name is optional, but when given it must agree with midi_note. An edit to just one
        // of the two is reported instead of one being preferred.
        if (columns.noteName >= 0 && static_cast<std::size_t>(columns.noteName) < fields.size() &&
            !field(columns.noteName).empty()) {
            const std::optional<int> named = parseNoteName(field(columns.noteName));
            if (!named)
                throw GuideError(lineError(sourceName, lineNumber,
                                           "note name " + cli::inQuotes(field(columns.noteName)) +
                                               " is not a note (C4, F#3, Bb2, ...)"));
            // Compares numbers and not spellings, so "C#4" and "Db4" both agree with 61.
            if (*named != midiNote)
                throw GuideError(lineError(sourceName, lineNumber,
                                           "note name " + cli::shownName(field(columns.noteName)) +
                                               " is not midi_note " + std::to_string(midiNote) +
                                               " (change both, or clear the name)"));
        }
        // A missing column, a short row and an empty field all mean no deviation from the note.
        double cents = 0.0;
        if (columns.cents >= 0 && static_cast<std::size_t>(columns.cents) < fields.size() &&
            !field(columns.cents).empty()) {
            cents = number(columns.cents, "cents");
            if (std::fabs(cents) > kMaxGuideCents)
                throw GuideError(
                    lineError(sourceName, lineNumber,
                              "cents " + cli::shownName(field(columns.cents)) + " is outside -50 to 50"));
        }
        const bool corrected = columns.track >= 0 && field(columns.track) == "corrected";
        rows.push_back({lineNumber, corrected, {onset, duration, midiNote, cents}});
    }
    // One corrected row is enough to leave out all the others. If a file has ten rows and three
    // are marked corrected, the guide is made of those three; with no such row, or no track
    // column, all ten are used.
    const bool anyCorrected =
        std::any_of(rows.begin(), rows.end(), [](const CsvRow& row) { return row.corrected; });
    std::vector<GuideNote> notes;
    for (const CsvRow& row : rows) {
        if (!anyCorrected || row.corrected) notes.push_back(row.note);
    }
    // Reached with no rows when the text is empty or holds only comments and a header.
    if (notes.empty()) throw GuideError(sourceName + " holds no notes");
    std::stable_sort(notes.begin(), notes.end(),
                     [](const GuideNote& a, const GuideNote& b) { return a.onsetSeconds < b.onsetSeconds; });
    guide.notes = latestStartedWins(notes);
    return guide;
}

// Gives the notes without the tuning. The tuning comment is still parsed, so a malformed one
// throws here as well.
std::vector<GuideNote> guideFromCsv(std::string_view text, const std::string& sourceName) {
    return guideOfCsv(text, sourceName).notes;
}

// Checks the bytes, loads them with libsmf and takes the notes of one track: the given one,
// counted from 1, or else the only track that has notes. If several have notes and none was
// chosen, it throws and lists them.
std::vector<GuideNote> guideFromMidi(std::string_view bytes, const std::string& sourceName,
                                     std::optional<int> track) {
    if (bytes.size() > static_cast<std::size_t>(kMaxGuideFileBytes))
        throw GuideError(sourceName + " is too large for a guide");
    // The header checked here first: libsmf does not free its file object when it refuses one.
    const auto byteAt = [&bytes](std::size_t i) {
        // The step through unsigned char avoids sign extension where char is signed: byte 0x80
        // must read as 128. The unsigned result also lets the shift by 24 below use the top bit.
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
    };
    // The size test comes first because the reads up to byte 13 rely on it. The four bytes after
    // MThd are the big-endian header length, which is at least 6.
    if (bytes.size() < 14 || bytes.substr(0, 4) != "MThd" ||
        (byteAt(4) << 24 | byteAt(5) << 16 | byteAt(6) << 8 | byteAt(7)) < 6)
        throw GuideError(sourceName + " is not a Standard MIDI File (no MThd header)");
    const unsigned format = byteAt(8) << 8 | byteAt(9);
    const unsigned tracks = byteAt(10) << 8 | byteAt(11);
    if (format > 2)
        throw GuideError(sourceName + " is a MIDI file of format " + std::to_string(format) +
                         ", not 0, 1 or 2");
    if (tracks == 0 || (format == 0 && tracks != 1))
        throw GuideError(sourceName + " has a MIDI header of format " + std::to_string(format) + " with " +
                         std::to_string(tracks) + " tracks");
    // The top bit of the time division marks SMPTE timing; when it is clear, the field holds ticks
    // per quarter note.
    if ((byteAt(12) & 0x80) != 0)
        throw GuideError(sourceName +
                         " counts time in SMPTE frames, which libsmf does not read; save it with "
                         "ticks per quarter note");
    if (format == 2)
        throw GuideError(sourceName +
                         " is a MIDI file of format 2 (independent sequences), which libsmf does not read");
    // The whole structure checked here: libsmf trusts its lengths, and sees only the checked copy.
    if (const std::optional<MidiFault> fault = midiFileFault(bytes))
        throw GuideError(sourceName + " is not a valid MIDI file: " + fault->problem + " (byte " +
                         std::to_string(fault->offset) + ")");
    const std::string checked = libsmfCopy(bytes);
    // Declared outside the block so that the file outlives the message collector, whose end gives
    // glib its former handler back straight after loading.
    std::unique_ptr<smf_t, SmfDeleter> smf;
    {
        GlibMessages messages;
        smf.reset(smf_load_from_memory(checked.data(), static_cast<int>(checked.size())));
        if (!smf) {
            throw GuideError(sourceName + " is not a Standard MIDI File that libsmf reads" +
                             (messages.first().empty() ? std::string() : " (" + messages.first() + ")"));
        }
    }
    const int trackCount = smf->number_of_tracks;
    // A chosen track is read alone, so notes on other tracks do not matter here.
    if (track) {
        if (*track < 1 || *track > trackCount)
            throw GuideError(sourceName + " has no track " + std::to_string(*track) + " (it has " +
                             std::to_string(trackCount) + (trackCount == 1 ? " track)" : " tracks)"));
        smf_track_t* chosen = smf_get_track_by_number(smf.get(), *track);
        std::vector<GuideNote> notes = trackNotes(chosen);
        if (notes.empty()) {
            const std::string name = trackName(chosen);
            throw GuideError(sourceName + " track " + std::to_string(*track) +
                             (name.empty() ? std::string() : " (" + name + ")") + " holds no notes");
        }
        return latestStartedWins(notes);
    }
    // Numbers of the tracks that have notes. The notes variable is overwritten by each such track,
    // which is sound because it is used only when there turns out to be exactly one.
    std::vector<int> withNotes;
    std::vector<GuideNote> notes;
    for (int number = 1; number <= trackCount; ++number) {
        std::vector<GuideNote> these = trackNotes(smf_get_track_by_number(smf.get(), number));
        if (these.empty()) continue;
        withNotes.push_back(number);
        notes = std::move(these);
    }
    if (withNotes.empty()) throw GuideError(sourceName + " holds no notes");
    if (withNotes.size() > 1) {
        std::string list;
        for (std::size_t i = 0; i < withNotes.size(); ++i) {
            // Joins the numbers as a sentence would: tracks 1, 2 and 4, the last named Bass, read
            // "1, 2 and 4 (Bass)".
            if (i > 0) list += i + 1 == withNotes.size() ? " and " : ", ";
            list += std::to_string(withNotes[i]);
            const std::string name = trackName(smf_get_track_by_number(smf.get(), withNotes[i]));
            if (!name.empty()) list += " (" + name + ")";
        }
        throw GuideError(sourceName + " holds notes on tracks " + list + ": choose one track");
    }
    return latestStartedWins(notes);
}

// Holds rows from memory to the same limits as a CSV, with rows numbered from 1 in errors. They
// need no sorting, as latestStartedWins orders the times itself; of rows with equal onsets, the
// later one wins.
std::vector<GuideNote> guideFromRows(const std::vector<GuideNote>& rows, const std::string& sourceName) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const GuideNote& row = rows[i];
        const std::string where = sourceName + " row " + std::to_string(i + 1) + ": ";
        const auto number = [](double value) {
            char text[32];
            // %g keeps small values readable: 1e-07 would show as 0.000000 with std::to_string.
            std::snprintf(text, sizeof text, "%g", value);
            return std::string(text);
        };
        // Unlike text fields, which parseNumber has already held to finite values, these doubles
        // may be NaN or infinite, so that is tested here.
        if (!std::isfinite(row.onsetSeconds) || row.onsetSeconds < 0.0)
            throw GuideError(where + "onset " + number(row.onsetSeconds) +
                             " is not a time from the input's start");
        if (!std::isfinite(row.durationSeconds) || !(row.durationSeconds > 0.0))
            throw GuideError(where + "duration " + number(row.durationSeconds) + " is not above zero");
        if (row.midiNote < kLowestMidiNote || row.midiNote > kHighestMidiNote)
            throw GuideError(where + "note " + std::to_string(row.midiNote) + " is outside MIDI " +
                             std::to_string(kLowestMidiNote) + " to " + std::to_string(kHighestMidiNote));
        // Written as a negated comparison so that NaN, which compares false, is refused as well.
        if (!(std::fabs(row.cents) <= kMaxGuideCents))
            throw GuideError(where + "cents " + number(row.cents) + " is outside -50 to 50");
    }
    return latestStartedWins(rows);
}

std::optional<GuideFormat> guideFormatForPath(std::string_view path) {
    // The notes writer's extensions: a guide is read from what it writes.
    const std::optional<notes::NotesFormat> format = notes::notesFormatForPath(path);
    if (!format) return std::nullopt;
    // With no default case, a compiler that warns about unhandled enumerators will point here when
    // NotesFormat gains one.
    switch (*format) {
        case notes::NotesFormat::Csv:
            return GuideFormat::Csv;
        case notes::NotesFormat::Midi:
            return GuideFormat::Midi;
        case notes::NotesFormat::Labels:
            return GuideFormat::Labels;
        case notes::NotesFormat::Svl:
            return GuideFormat::Svl;
    }
    return std::nullopt;
}

// Handles SVL and label files only: a format other than Svl is read as Audacity labels, so CSV and
// MIDI must be sent to their own parsers, as readGuide does.
std::vector<GuideNote> guideOfNoteFile(std::string_view text, const std::string& sourceName,
                                       GuideFormat format) {
    try {
        return guideOfReadNotes(format == GuideFormat::Svl ? notes::notesOfSvl(text, sourceName)
                                                           : notes::notesOfAudacityLabels(text, sourceName));
    } catch (const notes::NoteFileError& error) {
        throw GuideError(error.what());
    }
}

// Settles format and track option before touching the file, then opens, checks and reads it, and
// parses it last. The track number is accepted for MIDI only, since ignoring it elsewhere would
// hide a mistaken choice.
Guide readGuide(const std::string& path, std::optional<int> track) {
    const std::optional<GuideFormat> format = guideFormatForPath(path);
    if (!format)
        throw GuideError("guide " + cli::inQuotes(path) + ": name a .mid, .midi, .csv, .txt or .svl file");
    if (*format != GuideFormat::Midi && track)
        throw GuideError("guide " + cli::inQuotes(path) +
                         (*format == GuideFormat::Csv ? " is a CSV file" : " is not a MIDI file") +
                         "; a track number is for MIDI guides");
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // Owning the handle here closes the file on the throws below as well as on return.
    const std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw GuideError("cannot read guide " + cli::inQuotes(path) + ": " + std::strerror(errno));
    struct stat status {};
    // Asks about the open file and not the path, so the answer holds for what is read next. On
    // Linux fopen can open a directory for reading, and st_size is a byte count to rely on only
    // for a regular file.
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
        throw GuideError("guide " + cli::inQuotes(path) + " is not a regular file");
    // Must come before the buffer is allocated, as the buffer takes its size from this number.
    if (status.st_size > kMaxGuideFileBytes)
        throw GuideError("guide " + cli::inQuotes(path) + " is too large for a guide");
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    // An empty file skips the read and goes on to its parser. A short read is an error, as the
    // rest of the buffer would be zero bytes taken for content.
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        throw GuideError("cannot read guide " + cli::inQuotes(path));
    const std::string sourceName = cli::shownName(path);
    if (*format == GuideFormat::Midi) return {guideFromMidi(bytes, sourceName, track), std::nullopt};
    if (*format == GuideFormat::Csv) {
        // Both kinds of CSV share one extension, so the Tony reader is tried first. An empty
        // result hands the text to guideOfCsv, while an error it throws is final and is not
        // followed by a second attempt.
        std::optional<std::vector<notes::ReadNote>> tony;
        try {
            tony = notes::notesOfTonyCsv(bytes, sourceName);
        } catch (const notes::NoteFileError& error) {
            throw GuideError(error.what());
        }
        if (!tony) return guideOfCsv(bytes, sourceName);
        return {guideOfReadNotes(*tony), std::nullopt};
    }
    return {guideOfNoteFile(bytes, sourceName, *format), std::nullopt};
}

// The notes of readGuide without the tuning, with the same checks and errors.
std::vector<GuideNote> readGuideFile(const std::string& path, std::optional<int> track) {
    return readGuide(path, track).notes;
}

}  // namespace verinel::guide
