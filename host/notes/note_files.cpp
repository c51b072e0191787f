/*
 * Picks a notes file format from a path and builds two of them, a CSV table and a MIDI file, as
 * strings in memory. For MIDI, each track's notes become channel events sorted by tick, libsmf
 * assembles them into a file held by a unique_ptr, and the bytes are read back through an
 * in-memory descriptor. Failures reported on the MIDI side leave as MidiFileError, with the
 * library's file object and the descriptor released on the way out.
 */
#include "note_files.h"

#include <smf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace verinel::notes {
namespace {

// Folds ASCII capitals in text alone, so the suffix has to be given in lower case: "TAKE.MID" ends
// with ".mid".
bool endsWith(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char c = text[text.size() - suffix.size() + i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
    }
    return true;
}

void appendRow(std::string& csv, const char* track, const Note& note, Accidentals accidentals) {
    char row[160];
    std::snprintf(row, sizeof row, "%s,%.4f,%.4f,%d,%s,%.1f,%.1f\n", track, note.onsetSeconds,
                  note.durationSeconds, note.midiNote, midiNoteName(note.midiNote, accidentals).c_str(),
                  note.centsBefore, note.centsAfter);
    csv += row;
}

// One channel event or meta event of a track, at its tick. Events of one tick keep the order they
// were added in (note-offs of a tick are added before its note-ons).
struct TrackEvent {
    int tick;
    int order;
    std::vector<unsigned char> bytes;
};

// Seconds become microseconds, then quarter notes, then ticks: 1.5 s is 3 quarters and 1500 ticks.
// The clamp puts negative times at 0 and keeps the result, and one tick more, within an int.
int tickOf(double seconds) {
    const double ticks = std::round(seconds * 1e6 / kMicrosecondsPerQuarterNote * kTicksPerQuarterNote);
    return static_cast<int>(std::clamp(ticks, 0.0, 2.0e9));
}

unsigned char dataByte(int value) { return static_cast<unsigned char>(std::clamp(value, 0, 127)); }

std::vector<TrackEvent> trackEvents(const std::vector<Note>& notes, int channel, bool sungBend) {
    std::vector<TrackEvent> events;
    int order = 0;
    const auto add = [&](int tick, std::vector<unsigned char> bytes) {
        events.push_back({tick, order++, std::move(bytes)});
    };
    const auto status = [channel](int high) { return static_cast<unsigned char>(high | channel); };
    // Added first, so their low order numbers put the bend range ahead of any bend or note at tick
    // 0.
    if (sungBend) {
        for (const auto& [controller, value] : kBendRangeControllers)
            add(0, {status(0xB0), controller, value});
    }
    int lastTick = 0;
    // Holds the previous note's off until the next note is reached. Adding it ahead of that note's
    // on gives it the lower order, so a key repeated on one tick is released before it is struck
    // again.
    std::vector<std::pair<int, std::vector<unsigned char>>> offs;
    for (const Note& note : notes) {
        const int onTick = tickOf(note.onsetSeconds);
        // A note lasts at least one tick, or its off could share the tick of its on: 0.3 ms from 1
        // s rounds to 1000 for both, and the off moves to 1001.
        const int offTick = std::max(onTick + 1, tickOf(note.onsetSeconds + note.durationSeconds));
        const unsigned char key = dataByte(note.midiNote);
        // Note-offs due by this onset go first.
        for (auto& off : offs) add(off.first, std::move(off.second));
        offs.clear();
        if (sungBend) {
            const int bend = pitchBendValue(note.centsBefore);
            // A bend travels as two 7-bit halves, low first: 10000 is sent as 16 and 78.
            add(onTick, {status(0xE0), dataByte(bend & 0x7f), dataByte(bend >> 7)});
        }
        add(onTick, {status(0x90), key, dataByte(kNoteVelocity)});
        offs.push_back({offTick, {status(0x80), key, 0}});
        lastTick = std::max(lastTick, offTick);
    }
    for (auto& off : offs) add(off.first, std::move(off.second));
    // Data bytes 0 and 64 make 8192, the bend's centre; added last, it follows the final note-off
    // on the same tick.
    if (sungBend && !notes.empty()) add(lastTick, {status(0xE0), 0, 64});
    // When notes overlap, an off carries a later tick than the on added after it, so the order of
    // adding is not yet time order.
    std::stable_sort(events.begin(), events.end(), [](const TrackEvent& a, const TrackEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    return events;
}

struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

void addEvent(smf_track_t* track, smf_event_t* event, int tick) {
    if (event == nullptr) throw MidiFileError("libsmf refused a MIDI event");
    smf_track_add_event_pulses(track, event, tick);
}

void addTrack(smf_t* smf, const char* name, const std::vector<TrackEvent>& events, bool withTempo) {
    smf_track_t* track = smf_track_new();
    if (track == nullptr) throw MidiFileError("libsmf could not create a track");
    // Attached before any event is added, so the smf owns the track and frees it if an event is
    // refused.
    smf_add_track(smf, track);
    addEvent(track, smf_event_new_textual(0x03, name), 0);
    if (withTempo) {
        // The tempo meta event carries microseconds a quarter note in three bytes, highest first:
        // 500000 is 07 A1 20.
        unsigned char tempo[6] = {0xFF,
                                  0x51,
                                  0x03,
                                  static_cast<unsigned char>(kMicrosecondsPerQuarterNote >> 16),
                                  static_cast<unsigned char>(kMicrosecondsPerQuarterNote >> 8 & 0xFF),
                                  static_cast<unsigned char>(kMicrosecondsPerQuarterNote & 0xFF)};
        addEvent(track, smf_event_new_from_pointer(tempo, sizeof tempo), 0);
    }
    int lastTick = 0;
    for (const TrackEvent& event : events) {
        std::vector<unsigned char> bytes = event.bytes;
        addEvent(track, smf_event_new_from_pointer(bytes.data(), static_cast<int>(bytes.size())), event.tick);
        lastTick = std::max(lastTick, event.tick);
    }
    if (smf_track_add_eot_pulses(track, lastTick) != 0)
        throw MidiFileError("libsmf refused the end of a track");
}

// libsmf writes only to a named file: it writes to an anonymous in-memory file, read back here.
std::string savedBytes(smf_t* smf) {
    const int descriptor = memfd_create("verinel-notes", MFD_CLOEXEC);
    if (descriptor < 0)
        throw MidiFileError(std::string("no in-memory file for the MIDI file: ") + std::strerror(errno));
    struct Closer {
        int descriptor;
        ~Closer() { close(descriptor); }
    } closer{descriptor};
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    if (smf_save(smf, path.c_str()) != 0) throw MidiFileError("libsmf could not write the MIDI file");
    std::string bytes;
    std::array<char, 65536> buffer{};
    // pread takes its own offset, so reading starts at byte 0 wherever the file position stands. A
    // count of 0 is the end; an interrupted read is tried again.
    for (off_t offset = 0;;) {
        const ssize_t count = pread(descriptor, buffer.data(), buffer.size(), offset);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw MidiFileError(std::string("cannot read back the MIDI file: ") + std::strerror(errno));
        }
        if (count == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
        offset += count;
    }
    return bytes;
}

}  // namespace

std::optional<NotesFormat> notesFormatForPath(std::string_view path) {
    if (endsWith(path, ".csv")) return NotesFormat::Csv;
    if (endsWith(path, ".mid") || endsWith(path, ".midi")) return NotesFormat::Midi;
    if (endsWith(path, ".txt")) return NotesFormat::Labels;
    if (endsWith(path, ".svl")) return NotesFormat::Svl;
    return std::nullopt;
}

std::string notesCsv(const NoteTracks& tracks, Accidentals accidentals, std::optional<NotesTuning> tuning) {
    std::string csv;
    if (tuning) {
        // A scale out of range is brought to the nearest valid index before it picks an entry of
        // kScales.
        const int scale = std::clamp(tuning->scale, 0, face::kScaleCount - 1);
        csv.append("# key ").append(keyNameFor(tuning->key, scale)).append(", scale ");
        csv.append(face::kScales[scale].name).append("\n");
    }
    csv += "track,onset_seconds,duration_seconds,midi_note,note_name,cents_before,cents_after\n";
    for (const Note& note : tracks.sung) appendRow(csv, "sung", note, accidentals);
    for (const Note& note : tracks.corrected) appendRow(csv, "corrected", note, accidentals);
    return csv;
}

std::string notesMidiFile(const NoteTracks& tracks, SungBend sungBend) {
    const std::unique_ptr<smf_t, SmfDeleter> smf(smf_new());
    if (!smf) throw MidiFileError("libsmf could not create a MIDI file");
    if (smf_set_ppqn(smf.get(), kTicksPerQuarterNote) != 0)
        throw MidiFileError("libsmf refused the time base");
    // Channels count from 0 in the status byte, so 0 and 1 here are MIDI channels 1 and 2.
    addTrack(smf.get(), "sung", trackEvents(tracks.sung, 0, sungBend == SungBend::NoteMean), true);
    addTrack(smf.get(), "corrected", trackEvents(tracks.corrected, 1, false), false);
    if (smf_set_format(smf.get(), 1) != 0) throw MidiFileError("libsmf refused file type 1");
    return savedBytes(smf.get());
}

}  // namespace verinel::notes
