// Damaged guides: a MIDI file's structure checked before libsmf sees it (each fault named with its
// byte), legal oddities (unknown chunks, sysex, long meta events, a longer MThd) read as the plain file,
// libsmf's reading of its checked copy the same as of the file, and a mutation fuzz of MIDI and CSV guides
// (cuts at every length, bit flips, bytes and length fields changed) that must end in a one-line
// GuideError or a valid guide, never an abort or a sanitizer report.
#include <gtest/gtest.h>
#include <guide_notes.h>
#include <guide_rule.h>
#include <midi_check.h>
#include <note_files.h>
#include <note_label_files.h>
#include <smf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace verinel::test {
namespace {

using guide::GuideError;
using guide::GuideNote;

// Bytes of a file, written as chunks and events.
std::string bigEndian(std::uint32_t value, int bytes) {
    std::string out;
    // Takes the bytes from the highest shift down, so the most significant comes first. For 480 in
    // 2 bytes the shifts are 8 and 0, which gives 0x01 0xE0. Bits above the requested width are
    // dropped without a check.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift & 0xFF));
    return out;
}

// The length field is taken from the body itself, so a chunk built here always has a matching
// length. Cases that need a wrong length write the type and bigEndian() by hand instead.
std::string chunk(const std::string& type, const std::string& body) {
    return type + bigEndian(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// Gives 14 bytes: a type of 4, a length of 4 and three 2-byte fields. A track chunk that follows
// therefore starts at byte 14 and its first event at byte 22, which is where the byte numbers in
// the expected messages come from.
std::string header(unsigned format, unsigned tracks, unsigned division = 480) {
    return chunk("MThd", bigEndian(format, 2) + bigEndian(tracks, 2) + bigEndian(division, 2));
}

// Takes unsigned values so that status bytes above 0x7F can be listed without a cast at each one;
// every value has to fit in 8 bits, since the cast to char keeps no more.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned value : values) out.push_back(static_cast<char>(value));
    return out;
}

// Starts with its own delta time of 0, so it can be appended straight after any complete event.
const std::string kEndOfTrack = bytes({0x00, 0xFF, 0x2F, 0x00});

// One track, format 0.
std::string oneTrack(const std::string& events) { return header(0, 1) + chunk("MTrk", events); }

// C4 for a beat and D4 for a beat after it, at 480 ticks a beat and 120 bpm.
const std::string kTwoNotes =
    bytes({0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x00, 0x90, 62, 100, 0x83, 0x60, 0x80, 62, 0});
// Onset in seconds, duration in seconds, MIDI note. The delta 0x83 0x60 is 3 * 128 + 96 = 480
// ticks, one beat, and a beat lasts 0.5 s because the file sets no tempo and the default is 120
// bpm.
const std::vector<GuideNote> kTwoNotesLine = {{0.0, 0.5, 60}, {0.5, 0.5, 62}};

// Turns the outcome into a string that a test can compare. Only GuideError is caught, so an
// exception of another type leaves the helper and fails the test.
std::string guideErrorOf(const std::string& file) {
    try {
        guide::guideFromMidi(file, "g.mid");
    } catch (const GuideError& error) {
        return error.what();
    }
    // An empty result means that the file was read, which can't match an expected message.
    return "";
}

// The size is asserted first because the loop indexes both lists. A failed ASSERT returns from
// this helper only, and the calling test goes on with its next case.
void expectNotes(const std::vector<GuideNote>& actual, const std::vector<GuideNote>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(actual[i].onsetSeconds, expected[i].onsetSeconds, 1e-9);
        EXPECT_NEAR(actual[i].durationSeconds, expected[i].durationSeconds, 1e-9);
        EXPECT_EQ(actual[i].midiNote, expected[i].midiNote);
    }
}

TEST(GuideMidiCheckTest, EachFaultIsNamedWithItsByte) {
    // One damaged file with the exact text expected for it; the description serves only as the
    // trace that identifies the case when it fails.
    struct Case {
        const char* what;
        std::string file;
        std::string message;  // after "g.mid is not a valid MIDI file: "
    };
    // Byte numbers count from 0 at the start of the file. For the running status at the start, the
    // track's events begin at byte 22 with the delta time, so the stray data byte 0x3C is at 23.
    // Literals with embedded zeros pass their length explicitly, since the string would otherwise
    // end at the first zero.
    const std::vector<Case> cases = {
        {"one note, no End of Track",
         std::string("MThd\0\0\0\6\0\1\0\1\1\364MTrk\0\0\0\11\0\220\071\140\206\040\200\071\0", 31),
         "track 1 ends without an End of Track event (byte 31)"},
        {"a track chunk cut short", header(1, 1) + "MTrk" + bigEndian(255, 4) + bytes({0x00, 0x90}),
         "track 1's chunk claims 255 bytes, but the file ends 2 bytes after its header (byte 18)"},
        {"an unknown chunk cut short",
         header(1, 1) + chunk("MTrk", kEndOfTrack) + "XFIH" + bigEndian(9, 4) + "ab",
         "the 'XFIH' chunk claims 9 bytes, but the file ends 2 bytes after its header (byte 30)"},
        {"a running status at the start", oneTrack(bytes({0x00, 60, 100}) + kEndOfTrack),
         "track 1 has the data byte 0x3C where an event's status belongs (no running status to continue) "
         "(byte "
         "23)"},
        {"a running status after a meta event",
         oneTrack(bytes({0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x01, 'x', 0x10, 60, 0}) + kEndOfTrack),
         "track 1 has the data byte 0x3C where an event's status belongs (no running status to continue) "
         "(byte "
         "32)"},
        {"a running status after a sysex event",
         oneTrack(bytes({0x00, 0xF0, 0x02, 0x01, 0xF7, 0x00, 0x01, 0x02}) + kEndOfTrack),
         "track 1 has the data byte 0x01 where an event's status belongs (no running status to continue) "
         "(byte "
         "28)"},
        {"a status byte where a data byte belongs", oneTrack(bytes({0x00, 0x90, 60, 0x80}) + kEndOfTrack),
         "track 1 has the byte 0x80 in a note-on event, where a data byte (0 to 127) belongs (byte 25)"},
        {"a channel message cut by the chunk's end", oneTrack(bytes({0x00, 0xC0})),
         "track 1 ends within a program change event (byte 24)"},
        {"a meta type above 127", oneTrack(bytes({0x00, 0xFF, 0x81, 0x00}) + kEndOfTrack),
         "track 1 has a meta event of type 0x81, above 127 (byte 24)"},
        {"a tempo of two bytes", oneTrack(bytes({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}) + kEndOfTrack),
         "track 1 has a tempo event of 2 bytes; it takes 3 (byte 23)"},
        {"a tempo of 0", oneTrack(bytes({0x00, 0xFF, 0x51, 0x03, 0, 0, 0}) + kEndOfTrack),
         "track 1 has a tempo of 0 microseconds a quarter note (byte 23)"},
        {"a time signature of three bytes", oneTrack(bytes({0x00, 0xFF, 0x58, 0x03, 4, 2, 24}) + kEndOfTrack),
         "track 1 has a time signature event of 3 bytes; it takes 4 (byte 23)"},
        {"a sequence number of one byte", oneTrack(bytes({0x00, 0xFF, 0x00, 0x01, 7}) + kEndOfTrack),
         "track 1 has a sequence number event of 1 byte; it takes 0 or 2 (byte 23)"},
        {"an End of Track with data", oneTrack(bytes({0x00, 0xFF, 0x2F, 0x01, 0x00})),
         "track 1 has an End of Track event of 1 byte; it takes 0 (byte 23)"},
        {"a meta event past the chunk's end", oneTrack(bytes({0x00, 0xFF, 0x01, 0x10, 'a'}) + kEndOfTrack),
         "track 1 has a meta event of 16 bytes running past the end of its chunk (5 bytes left) (byte 23)"},
        {"a meta length cut by the chunk's end", oneTrack(bytes({0x00, 0xFF, 0x01, 0x81})),
         "the length of a meta event of track 1 runs past the end of its chunk (byte 26)"},
        {"a sysex past the chunk's end", oneTrack(bytes({0x00, 0xF7, 0x20, 0x01}) + kEndOfTrack),
         "track 1 has a sysex event of 32 bytes running past the end of its chunk (5 bytes left) (byte 23)"},
        {"a delta time of five bytes", oneTrack(bytes({0x81, 0x81, 0x81, 0x81, 0x01}) + kEndOfTrack),
         "a delta time of track 1 is longer than 4 bytes (byte 22)"},
        {"a delta time cut by the chunk's end", oneTrack(bytes({0x00, 0x90, 60, 100, 0x81})),
         "a delta time of track 1 runs past the end of its chunk (byte 27)"},
        {"a byte after the End of Track", oneTrack(kEndOfTrack + bytes({0x81})),
         "track 1 goes on for 1 byte after its End of Track (byte 26)"},
        {"a delta time without its event", oneTrack(bytes({0x00, 0x90, 60, 100, 0x81, 0x00})),
         "track 1 ends after a delta time, without its event (byte 28)"},
        {"a real-time byte", oneTrack(bytes({0x00, 0xF8}) + kEndOfTrack),
         "track 1 has the status byte 0xF8, which is no event of a MIDI file (channel message, sysex or "
         "meta) "
         "(byte 23)"},
        {"fewer tracks than declared", header(1, 2) + chunk("MTrk", kEndOfTrack),
         "the header declares 2 tracks, but the file holds 1 (byte 10)"},
        {"more tracks than declared", header(1, 1) + chunk("MTrk", kEndOfTrack) + chunk("MTrk", kEndOfTrack),
         "the header declares 1 track, but the file holds 2 (byte 10)"},
        {"bytes after the last chunk", oneTrack(kEndOfTrack) + std::string(3, '\0'),
         "the file ends within a chunk header (3 of its 8 bytes) (byte 26)"},
        {"a second MThd", oneTrack(kEndOfTrack) + header(0, 1), "a second MThd chunk (byte 26)"},
        {"a time division of 0", header(0, 1, 0) + chunk("MTrk", kEndOfTrack),
         "the time division is 0 ticks a quarter note (byte 12)"},
        {"an MThd longer than the file", std::string("MThd\0\0\0\x10\0\0\0\1\1\xE0", 14),
         "the MThd chunk claims 16 bytes, but the file ends 6 bytes after its header (byte 4)"},
        {"a track longer than 2^31 - 1 ticks", oneTrack([] {
             // Each event is a 4-byte delta of 2^28 - 1 ticks and an empty text event, 7 bytes
             // together. Eight of them reach 2^31 - 8 ticks, still within the limit, and the ninth
             // passes it. The ninth starts at byte 22 + 8 * 7 = 78, and its status follows the
             // delta at byte 82, the byte in the message.
             std::string events;
             for (int i = 0; i < 9; ++i) events += bytes({0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00});
             return events + kEndOfTrack;
         }()),
         "track 1 runs past 2^31 - 1 ticks (byte 82)"},
    };
    // Three views of the same file have to agree: the message of the full reader, the structure
    // check on its own, and the copy for libsmf, which is empty when there is a fault.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(guideErrorOf(c.file), "g.mid is not a valid MIDI file: " + c.message);
        ASSERT_TRUE(guide::midiFileFault(c.file));
        EXPECT_EQ(guide::libsmfCopy(c.file), "");
    }
    // libsmf's limits, named before the structure is looked at.
    EXPECT_EQ(guideErrorOf(header(2, 1) + chunk("MTrk", kTwoNotes + kEndOfTrack)),
              "g.mid is a MIDI file of format 2 (independent sequences), which libsmf does not read");
}

// What the format allows and libsmf's loader would stumble on reads as the plain file does.
TEST(GuideMidiCheckTest, LegalOdditiesReadAsThePlainFile) {
    // The reference reading is checked first, so that a difference in the cases below comes from
    // the oddity and not from the two notes themselves.
    const std::string plain = oneTrack(kTwoNotes + kEndOfTrack);
    expectNotes(guide::guideFromMidi(plain, "g.mid"), kTwoNotesLine);
    // The length 0x81 0x48 takes two bytes: 1 * 128 + 72 = 200, the number of letters that follow.
    // Changing one means changing the other.
    const std::string longText = bytes({0x00, 0xFF, 0x01, 0x81, 0x48}) + std::string(200, 't');
    struct Case {
        const char* what;
        std::string file;
    };
    // All cases have to give the same two notes. Unknown chunks are not counted in the header's
    // number of tracks, which stays 2 in the first case. In the running status case a note-on with
    // velocity 0 ends each note, and 0x90 is written again after the sysex and meta events because
    // they cancel running status. In the last case the beat is split around the sysex event: 0x83
    // 0x00 is 384 ticks and 0x60 is 96, together 480.
    const std::vector<Case> cases = {
        {"unknown chunks before, between and after the tracks",
         header(1, 2) + chunk("XFIH", "anything") + chunk("MTrk", kTwoNotes + kEndOfTrack) +
             chunk("XFKM", "") + chunk("MTrk", kEndOfTrack) + chunk("Junk", std::string(3, '\0'))},
        {"an MThd of 8 bytes", chunk("MThd", bigEndian(0, 2) + bigEndian(1, 2) + bigEndian(480, 2) + "xx") +
                                   chunk("MTrk", kTwoNotes + kEndOfTrack)},
        {"sysex, escaped and long meta events, and running status",
         oneTrack(bytes({0x00, 0xF0, 0x03, 0x43, 0x12, 0xF7, 0x00, 0x90, 60, 100, 0x83, 0x60, 60, 0}) +
                  longText + bytes({0x00, 0xF7, 0x02, 0xF3, 0x01, 0x00, 0x90, 62, 100, 0x83, 0x60, 62, 0}) +
                  kEndOfTrack)},
        {"a sysex event carrying a delta time",
         oneTrack(bytes({0x00, 0x90, 60,   100,  0x83, 0x00, 0xF0, 0x01, 0xF7, 0x60, 0x80,
                         60,   0,    0x00, 0x90, 62,   100,  0x83, 0x60, 0x80, 62,   0}) +
                  kEndOfTrack)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The message part is evaluated only when the expectation fails, so the fault is
        // dereferenced only when there is one.
        EXPECT_FALSE(guide::midiFileFault(c.file)) << guide::midiFileFault(c.file)->problem;
        expectNotes(guide::guideFromMidi(c.file, "g.mid"), kTwoNotesLine);
    }
    // Two delta times of 2^28 - 1 ticks around a sysex event: more than a delta holds, carried in steps.
    const std::string far = oneTrack(bytes({0xFF, 0xFF, 0xFF, 0x7F, 0xF0, 0x01, 0xF7, 0xFF, 0xFF, 0xFF, 0x7F,
                                            0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0}) +
                                     kEndOfTrack);
    // Two deltas of 268435455 ticks at 480 ticks a beat and 0.5 s a beat come to about 559240.53
    // s. Neighbouring doubles at that size are about 1.2e-10 apart, so the comparison allows 1e-6
    // and not the 1e-9 used for short files.
    const double farSeconds = 2.0 * 0x0FFFFFFF * 0.5 / 480.0;
    const std::vector<GuideNote> farNotes = guide::guideFromMidi(far, "g.mid");
    ASSERT_EQ(farNotes.size(), 1u);
    EXPECT_NEAR(farNotes[0].onsetSeconds, farSeconds, 1e-6);
    EXPECT_NEAR(farNotes[0].durationSeconds, 0.5, 1e-6);
}

// Lets a unique_ptr own what libsmf allocated; smf_delete releases the tracks and events along
// with the smf_t, so pointers to them must not outlive it.
struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

// Every event libsmf reads, in each track: the time in seconds and the bytes.
using EventList = std::vector<std::vector<std::pair<double, std::string>>>;
// The event bytes are copied into strings, so the list stays usable after the smf_t is deleted on
// return.
EventList libsmfEvents(const std::string& file) {
    const std::unique_ptr<smf_t, SmfDeleter> smf(
        smf_load_from_memory(file.data(), static_cast<int>(file.size())));
    EventList tracks;
    // A file that libsmf refuses gives an empty list. Two refused files would compare equal, so a
    // caller has to check that the list is not empty before comparing.
    if (!smf) return tracks;
    // libsmf numbers both tracks and events from 1, hence the loops from 1 up to and including the
    // count.
    for (int t = 1; t <= smf->number_of_tracks; ++t) {
        smf_track_t* track = smf_get_track_by_number(smf.get(), t);
        // Added before the events are read, so a track without events still takes its place and
        // the track indexes of two lists stay aligned.
        auto& events = tracks.emplace_back();
        for (int e = 1; e <= track->number_of_events; ++e) {
            smf_event_t* event = smf_track_get_event_by_number(track, e);
            events.emplace_back(event->time_seconds,
                                std::string(reinterpret_cast<const char*>(event->midi_buffer),
                                            static_cast<std::size_t>(event->midi_buffer_length)));
        }
    }
    return tracks;
}

// Six notes at the same onsets in both lists, 0.41 s apart. The sung ones are 60, 62 and so on to
// 70; the corrected ones are a semitone higher at every odd index, so the two lists differ. The
// fourth value of the sung notes runs from 40 down to -25, which covers both signs.
notes::NoteTracks writerTracks() {
    notes::NoteTracks tracks;
    for (int i = 0; i < 6; ++i) {
        const double onset = 0.1234 + 0.41 * i;
        tracks.sung.push_back({onset, 0.35, 60 + 2 * i, 40.0 - 13.0 * i, 1.0});
        tracks.corrected.push_back({onset, 0.35, 60 + 2 * i + (i % 2), -20.0, 0.5});
    }
    return tracks;
}

// A file of plain events only (a tempo map over two tracks, running status, a track name): libsmf reads
// its checked copy event for event, bit for bit, as it reads the file.
TEST(GuideMidiCheckTest, LibsmfReadsTheCopyAsTheFile) {
    // The first tempo, 0x07A120, is 500000 microseconds a beat; after 0x87 0x40 = 960 ticks,
    // 0x0F4240 makes it 1000000. Tick 960 is thus at 1.0 s, and each beat from there on takes a
    // full second.
    const std::string tempoTrack =
        bytes({0x00, 0xFF, 0x03, 0x05, 't',  'e',  'm',  'p',  'o',  0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,
               0x87, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0xFF, 0x58, 0x04, 3,    2,    24,   8}) +
        kEndOfTrack;
    // The deltas before note 67 are 240, 240 and 480 ticks, so it falls exactly on the tempo
    // change of the other track, at 1.0 s. The controller event 240 ticks later is at 1.5 s and
    // the last event, at tick 2160, at 3.5 s; a tempo map lost or shifted in the copy would show
    // in these times.
    const std::string melody =
        bytes({0x00, 0xFF, 0x03, 0x02, 'm', 'e', 0x00, 0x90, 60,   100, 0x81, 0x70, 0x91,
               64,   90,   0x81, 0x70, 60,  0,   0x83, 0x60, 0x90, 67,  80,   0x00, 0xB0,
               7,    100,  0x81, 0x70, 10,  64,  0x87, 0x40, 0x81, 64,  0}) +
        kEndOfTrack;
    for (const std::string& file : {header(1, 2) + chunk("MTrk", tempoTrack) + chunk("MTrk", melody),
                                    notes::notesMidiFile(writerTracks(), notes::SungBend::NoteMean)}) {
        ASSERT_FALSE(guide::midiFileFault(file));
        const EventList fromFile = libsmfEvents(file);
        // Without this, a file and a copy that libsmf both refused would pass the comparison below
        // as two empty lists.
        ASSERT_FALSE(fromFile.empty());
        // Compares the times with == and no tolerance.
        EXPECT_EQ(libsmfEvents(guide::libsmfCopy(file)), fromFile);
    }
}

// A damaged guide ends in one GuideError line or reads as a valid guide (a changed data byte can make
// another valid file); never anything else.
void expectGuideOrOneLine(const std::string& what, const std::function<std::vector<GuideNote>()>& read,
                          bool mustFail) {
    // Building the timeline is inside the try as well, so a GuideError from there counts as a
    // refusal and its text is checked in the same way.
    try {
        const std::vector<GuideNote> notes = read();
        EXPECT_FALSE(mustFail) << what << " was read as a guide";
        // An empty list of notes passes; only the notes that are there have to be in range.
        for (const GuideNote& note : notes) {
            ASSERT_TRUE(note.onsetSeconds >= 0.0 && note.durationSeconds > 0.0) << what;
            ASSERT_TRUE(note.midiNote >= 0 && note.midiNote <= 127) << what;
            ASSERT_TRUE(std::fabs(note.cents) <= guide::kMaxGuideCents) << what;
        }
        // The object is discarded: the point is that the constructor copes with any notes the
        // reader lets through, at 48 kHz.
        guide::GuideTimeline(notes, 48000.0);
    } catch (const GuideError& error) {
        const std::string message = error.what();
        ASSERT_FALSE(message.empty()) << what;
        ASSERT_EQ(message.find_first_of("\r\n"), std::string::npos) << what << ": " << message;
    } catch (const std::exception& error) {
        // Handlers are tried in order, so this one stays after the GuideError handler; placed
        // first it could take the refusals too and report them as failures.
        FAIL() << what << ": " << error.what();
    }
}

// Mutants of a file: every cut, every bit flipped, every byte set to 0x00, 0x7F, 0x80 and 0xFF, the
// 32-bit words at `lengthOffsets` changed by -3 to +3 and to 0 and 0xFFFFFFFF, and `randomCount`
// mutants of 1 to 4 random byte changes, cuts and insertions (a fixed seed).
void fuzz(const std::string& seed, const std::vector<std::size_t>& lengthOffsets, int randomCount,
          const std::function<void(const std::string& what, const std::string& file, bool cut)>& check) {
    // Stops one short of the full length, so the untouched seed is never passed as a cut. Length
    // 0, the empty file, is included.
    for (std::size_t length = 0; length < seed.size(); ++length)
        check("cut at " + std::to_string(length), seed.substr(0, length), true);
    for (std::size_t at = 0; at < seed.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string file = seed;
            file[at] = static_cast<char>(file[at] ^ (1 << bit));
            check("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped", file, false);
        }
        // 0x7F and 0x80 are the two sides of the border between MIDI data and status bytes. Where
        // the seed already holds the value, the mutant equals the seed, which is one reason why
        // these are not reported as cuts that must fail.
        for (const unsigned value : {0x00u, 0x7Fu, 0x80u, 0xFFu}) {
            std::string file = seed;
            file[at] = static_cast<char>(value);
            check("byte " + std::to_string(at) + " set to " + std::to_string(value), file, false);
        }
    }
    // Each offset needs four bytes of the seed from there on. The bytes go through unsigned char
    // so that one above 0x7F isn't sign-extended over the others.
    for (const std::size_t at : lengthOffsets) {
        const auto original = static_cast<std::uint32_t>(
            static_cast<unsigned char>(seed[at]) << 24 | static_cast<unsigned char>(seed[at + 1]) << 16 |
            static_cast<unsigned char>(seed[at + 2]) << 8 | static_cast<unsigned char>(seed[at + 3]));
        // The arithmetic is unsigned and wraps, so a length below 3 gives a huge one instead of a
        // negative one: 2 - 3 becomes 0xFFFFFFFF. An MThd length of 6 is tried as 3, 4, 5, 7, 8,
        // 9, 0 and 0xFFFFFFFF.
        for (const std::uint32_t value : {original - 3, original - 2, original - 1, original + 1,
                                          original + 2, original + 3, 0u, 0xFFFFFFFFu}) {
            std::string file = seed;
            file.replace(at, 4, bigEndian(value, 4));
            check("length at " + std::to_string(at) + " set to " + std::to_string(value), file, false);
        }
    }
    // The standard fixes the sequence of mt19937, and the draws use a plain modulo instead of a
    // library distribution, whose results may differ between implementations. The number in a
    // failure message therefore identifies the same mutant on the next run, as long as the order
    // of the draws is kept.
    std::mt19937 random(20261225);
    for (int i = 0; i < randomCount; ++i) {
        std::string file = seed;
        const int changes = 1 + static_cast<int>(random() % 4);
        // A cut at 0 leaves an empty file; the loop has to stop there, because the next position
        // would be taken modulo a size of 0.
        for (int c = 0; c < changes && !file.empty(); ++c) {
            const std::size_t at = random() % file.size();
            // Of the four outcomes, 0 cuts, 1 inserts a byte, and 2 and 3 both overwrite one, so
            // about half of the changes keep the length.
            switch (random() % 4) {
                case 0:
                    file.resize(at);
                    break;
                case 1:
                    file.insert(at, 1, static_cast<char>(random() & 0xFF));
                    break;
                default:
                    file[at] = static_cast<char>(random() & 0xFF);
                    break;
            }
        }
        // Passed as not cut even when a change shortened the file, since a random mutant may still
        // be valid, for instance when a byte is overwritten with its own value.
        check("random mutant " + std::to_string(i), file, false);
    }
}

// The offsets of the chunk length fields of a file.
std::vector<std::size_t> chunkLengthOffsets(const std::string& file) {
    std::vector<std::size_t> offsets;
    // Steps from chunk to chunk over the 8 header bytes and the body. In a file that starts with a
    // 14-byte MThd and a 3-byte XFIH chunk, the chunks start at 0, 14 and 25, so the offsets begin
    // with 4, 18 and 29. The lengths are believed as they stand, so the file has to be intact; the
    // offsets always have their four bytes in the file, as fuzz() needs.
    for (std::size_t at = 0; at + 8 <= file.size();) {
        offsets.push_back(at + 4);
        at += 8 + (static_cast<std::size_t>(static_cast<unsigned char>(file[at + 4])) << 24 |
                   static_cast<std::size_t>(static_cast<unsigned char>(file[at + 5])) << 16 |
                   static_cast<std::size_t>(static_cast<unsigned char>(file[at + 6])) << 8 |
                   static_cast<std::size_t>(static_cast<unsigned char>(file[at + 7])));
    }
    return offsets;
}

TEST(GuideMidiCheckTest, MutatedMidiGuidesAreRefusedInOneLine) {
    const std::string writers = notes::notesMidiFile(writerTracks(), notes::SungBend::NoteMean);
    // Combines an unknown chunk, a tempo and time signature, sysex events in both forms, running
    // status, a program change and a second channel, so that the mutations also strike event kinds
    // that a plain note file may lack.
    const std::string odd =
        header(1, 2) + chunk("XFIH", "abc") +
        chunk("MTrk", bytes({0x00, 0xFF, 0x03, 0x01, 't',  0x00, 0xFF, 0x51, 0x03, 0x07,
                             0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 4,    2,    24,   8}) +
                          kEndOfTrack) +
        chunk("MTrk", bytes({0x00, 0xF0, 0x03, 0x43, 0x12, 0xF7, 0x00, 0x90, 60,   100,  0x83,
                             0x60, 60,   0,    0x00, 0xF7, 0x02, 0xF3, 0x01, 0x00, 0xC0, 5,
                             0x10, 0x91, 62,   100,  0x83, 0x60, 0x81, 62,   0}) +
                          kEndOfTrack);
    // Both counters run over the two seeds together, and each mutant adds to exactly one of them.
    int refused = 0;
    int read = 0;
    for (const std::string* seed : {&writers, &odd}) {
        // The seed itself has to be sound, or its mutants could be refused for a reason that has
        // nothing to do with the mutation.
        ASSERT_FALSE(guide::midiFileFault(*seed));
        fuzz(*seed, chunkLengthOffsets(*seed), 10000,
             [&](const std::string& what, const std::string& file, bool cut) {
                 bool failed = false;
                 expectGuideOrOneLine(
                     what,
                     [&] {
                         // Only records that the reader refused the mutant and throws on, so that
                         // expectGuideOrOneLine() still sees the error and checks its text. A
                         // GuideError thrown later by the timeline doesn't set the flag, and that
                         // mutant counts as read.
                         try {
                             return guide::guideFromMidi(file, "g.mid", 2);
                         } catch (const GuideError&) {
                             failed = true;
                             throw;
                         }
                     },
                     cut);
                 ++(failed ? refused : read);
             });
    }
    // Most mutants are damaged files; some are valid ones with other notes.
    EXPECT_GT(refused, 15000);
    // A reader that refused everything in one line would pass every check on the single mutants;
    // this lower bound rules that out.
    EXPECT_GT(read, 1000);
}

TEST(GuideMidiCheckTest, MutatedCsvGuidesAreRefusedInOneLine) {
    // The key and scale line is put in front of the written table so that the mutations reach it
    // too.
    std::string table = "# key A, scale minor\n" + notes::notesCsv(writerTracks());
    const std::string withCents =
        "# key A, scale minor\nonset_seconds,duration_seconds,midi_note,note_name,cents\n"
        "0.500000000,0.400000000,69,A4,20.00\n1.000000000,0.400000000,71,B4,-30.00\n"
        "1.500000000,0.250000000,72,C5,0.00\n";
    // The second seed starts with the UTF-8 byte order mark and uses short column names, so both
    // are mutated along with the numbers.
    for (const std::string& seed :
         {table, std::string("\xEF\xBB\xBFonset,duration,note\n0.5,0.25,60\n1,0.5,62\n"), withCents}) {
        ASSERT_FALSE(guide::guideOfCsv(seed, "g.csv").notes.empty());
        // Text has no length fields, hence the empty list. The cut flag is ignored because a
        // shortened table can still be well formed: losing the end of the last row may turn note
        // 62 into 6.
        fuzz(seed, {}, 10000, [&](const std::string& what, const std::string& file, bool) {
            expectGuideOrOneLine(
                what, [&] { return guide::guideOfCsv(file, "g.csv").notes; }, false);
        });
    }
}

// Other tools' note files: Audacity labels, a Sonic Visualiser note layer, Tony's note CSV.
TEST(GuideMidiCheckTest, MutatedLabelLayerAndTonyGuidesAreRefusedInOneLine) {
    const notes::NoteTracks tracks = writerTracks();
    // Pairs a text with the reader for its format, so that one loop below can serve all three
    // formats.
    struct Seed {
        std::string text;
        std::function<std::vector<GuideNote>(const std::string&)> read;
    };
    // Brings the Tony reader to the shape of the other two: a list of guide notes, or a
    // GuideError.
    const auto tony = [](const std::string& file) {
        std::vector<GuideNote> notes;
        std::optional<std::vector<notes::ReadNote>> read;
        try {
            read = notes::notesOfTonyCsv(file, "t.csv");
        } catch (const notes::NoteFileError& error) {
            // Rethrown under the type that expectGuideOrOneLine() accepts as a refusal; the text
            // is passed on unchanged, so the one-line rule is checked on the reader's own message.
            throw guide::GuideError(error.what());
        }
        // No value means that the reader gave no notes without throwing. The list then stays
        // empty, which is accepted for a mutant but not for the seed, as the assertion in the loop
        // below requires notes.
        if (read) {
            for (const notes::ReadNote& note : *read)
                notes.push_back({note.onsetSeconds, note.durationSeconds, note.midiNote});
        }
        return notes;
    };
    const std::vector<Seed> seeds = {
        {notes::notesAudacityLabels(tracks.sung, notes::Accidentals::Flats),
         [](const std::string& file) {
             return guide::guideOfNoteFile(file, "n.txt", guide::GuideFormat::Labels);
         }},
        {notes::notesSvl(tracks.sung, 48000.0, 96000, notes::Accidentals::Sharps, 440.0),
         [](const std::string& file) {
             return guide::guideOfNoteFile(file, "n.svl", guide::GuideFormat::Svl);
         }},
        {"0.104489796,220.512,0.272834467\n0.5,329.9,0.25\n", tony},
    };
    for (const Seed& seed : seeds) {
        ASSERT_FALSE(seed.read(seed.text).empty()) << seed.text;
        // The lambdas hold references to the seed and the mutant, which is sound because fuzz()
        // calls them before it returns and keeps neither.
        fuzz(seed.text, {}, 10000, [&](const std::string& what, const std::string& file, bool) {
            expectGuideOrOneLine(
                what, [&] { return seed.read(file); }, false);
        });
    }
}

}  // namespace
}  // namespace verinel::test
