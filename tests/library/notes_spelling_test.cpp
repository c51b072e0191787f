// Note and key names spelled for the key and scale: flats in the flat keys and their relative minors,
// sharps otherwise; the notes table keeps naming its MIDI notes so that a guide reads it back.

#include <gtest/gtest.h>
#include <guide_notes.h>
#include <note_files.h>
#include <note_spelling.h>

#include <string>
#include <vector>

namespace {

using verinel::notes::Accidentals;

// Scale numbers as accidentalsFor and keyNameFor take them. A key is a pitch class counted from C,
// so 0 is C and 11 is B.
constexpr int kChromatic = 0;
constexpr int kMajor = 1;
constexpr int kMinor = 2;
constexpr int kMajorPentatonic = 3;
constexpr int kMinorPentatonic = 4;
constexpr int kBlues = 5;

TEST(NotesSpellingTest, KeysSpellTheirTonicAndNotes) {
    struct Case {
        const char* what;
        int key;
        int scale;
        const char* keyName;
        Accidentals accidentals;
    };
    // The same tonic can change its spelling with the scale, so neither key nor scale decides
    // alone: key 6 is Gb as a major key but F# as a minor one, and key 1 is Db major but C# minor.
    // Natural tonics need the accidentals column as well, since C is named alike in C major, with
    // sharps, and in C minor, with flats.
    const std::vector<Case> cases = {
        {"C major", 0, kMajor, "C", Accidentals::Sharps},
        {"C chromatic, the default", 0, kChromatic, "C", Accidentals::Sharps},
        {"G major", 7, kMajor, "G", Accidentals::Sharps},
        {"B major", 11, kMajor, "B", Accidentals::Sharps},
        {"F major", 5, kMajor, "F", Accidentals::Flats},
        {"Bb major", 10, kMajor, "Bb", Accidentals::Flats},
        {"Eb major", 3, kMajor, "Eb", Accidentals::Flats},
        {"Ab major", 8, kMajor, "Ab", Accidentals::Flats},
        {"Db major", 1, kMajor, "Db", Accidentals::Flats},
        {"key 6 major is Gb major", 6, kMajor, "Gb", Accidentals::Flats},
        {"Eb major pentatonic", 3, kMajorPentatonic, "Eb", Accidentals::Flats},
        {"Eb chromatic", 3, kChromatic, "Eb", Accidentals::Flats},
        {"D minor, of F major", 2, kMinor, "D", Accidentals::Flats},
        {"C minor, of Eb major", 0, kMinor, "C", Accidentals::Flats},
        {"Eb minor, of Gb major", 3, kMinor, "Eb", Accidentals::Flats},
        {"Bb minor, of Db major", 10, kMinor, "Bb", Accidentals::Flats},
        {"A minor, of C major", 9, kMinor, "A", Accidentals::Sharps},
        {"F# minor, of A major", 6, kMinor, "F#", Accidentals::Sharps},
        {"C# minor, of E major", 1, kMinor, "C#", Accidentals::Sharps},
        {"G# minor, of B major", 8, kMinor, "G#", Accidentals::Sharps},
        {"C minor pentatonic", 0, kMinorPentatonic, "C", Accidentals::Flats},
        {"A minor pentatonic", 9, kMinorPentatonic, "A", Accidentals::Sharps},
        {"Eb blues, of minor sense", 3, kBlues, "Eb", Accidentals::Flats},
        {"E blues", 4, kBlues, "E", Accidentals::Sharps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verinel::notes::accidentalsFor(c.key, c.scale), c.accidentals);
        // Wrapped in std::string so that the text is compared; EXPECT_EQ on two char pointers
        // would compare addresses.
        EXPECT_EQ(std::string(verinel::notes::keyNameFor(c.key, c.scale)), c.keyName);
    }
}

// A key of minor sense is spelled as its relative major, whatever its tonic.
TEST(NotesSpellingTest, MinorScalesSpellAsTheirRelativeMajor) {
    // This checks only that scales agree with one another for all twelve tonics. The spellings
    // themselves are fixed by the table in the test above.
    for (int key = 0; key < 12; ++key) {
        SCOPED_TRACE("key " + std::to_string(key));
        // The relative major lies three semitones above the minor tonic, wrapping at the octave: A
        // (9) gives 12 % 12 = 0, C major, and B (11) gives 14 % 12 = 2, D major.
        const Accidentals relativeMajor = verinel::notes::accidentalsFor((key + 3) % 12, kMajor);
        for (int scale : {kMinor, kMinorPentatonic, kBlues})
            EXPECT_EQ(verinel::notes::accidentalsFor(key, scale), relativeMajor) << "scale " << scale;
        // The remaining scales have no minor sense and follow the major key on the same tonic,
        // without the shift by three.
        for (int scale : {kChromatic, kMajorPentatonic})
            EXPECT_EQ(verinel::notes::accidentalsFor(key, scale), verinel::notes::accidentalsFor(key, kMajor))
                << "scale " << scale;
    }
}

TEST(NotesSpellingTest, NoteNamesAreScientific) {
    struct Case {
        int midiNote;
        Accidentals accidentals;
        const char* name;
    };
    // The octave number is midiNote / 12 - 1 and changes at C: 59 is B3 and 60 is C4. The ends of
    // the range follow the same rule, 0 giving C-1 and 127 giving 127 / 12 - 1 = 9, so G9. Notes
    // 71 and 72 show that flats leave the naturals alone: B4 and C5, not Cb5.
    const std::vector<Case> cases = {
        {69, Accidentals::Sharps, "A4"}, {60, Accidentals::Sharps, "C4"},  {61, Accidentals::Sharps, "C#4"},
        {59, Accidentals::Sharps, "B3"}, {0, Accidentals::Sharps, "C-1"},  {127, Accidentals::Sharps, "G9"},
        {63, Accidentals::Flats, "Eb4"}, {68, Accidentals::Flats, "Ab4"},  {70, Accidentals::Flats, "Bb4"},
        {66, Accidentals::Flats, "Gb4"}, {1, Accidentals::Flats, "Db-1"},  {71, Accidentals::Flats, "B4"},
        {72, Accidentals::Flats, "C5"},  {126, Accidentals::Flats, "Gb9"}, {63, Accidentals::Sharps, "D#4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verinel::notes::midiNoteName(c.midiNote, c.accidentals), c.name) << c.midiNote;
    }
}

// The notes table in either spelling, every pitch class and both ends of MIDI's range, is a guide of the
// same notes: its note_name check takes flats and sharps alike.
TEST(NotesSpellingTest, NotesTablesOfEitherSpellingAreGuides) {
    verinel::notes::NoteTracks tracks;
    // The low end brings in names with a negative octave, C-1 and C#-1 or Db-1, whose minus sign
    // the guide reader has to accept.
    std::vector<int> midiNotes = {0, 1, 126, 127};
    for (int note = 60; note < 72; ++note) midiNotes.push_back(note);
    double onsetSeconds = 0.0;
    for (int note : midiNotes) {
        // Only the corrected track is filled. The notes last 0.25 s and start 0.5 s apart, so they
        // are in time order and do not overlap.
        tracks.corrected.push_back({onsetSeconds, 0.25, note, 0.0, 0.0});
        onsetSeconds += 0.5;
    }
    for (const Accidentals accidentals : {Accidentals::Sharps, Accidentals::Flats}) {
        SCOPED_TRACE(accidentals == Accidentals::Flats ? "flats" : "sharps");
        const std::string table = verinel::notes::notesCsv(tracks, accidentals);
        // Without this check the round trip could pass even if both tables were spelled alike. The
        // commas on both sides pin whole fields, the MIDI number followed by its name.
        EXPECT_NE(table.find(accidentals == Accidentals::Flats ? ",63,Eb4," : ",63,D#4,"), std::string::npos)
            << table;
        const std::vector<verinel::guide::GuideNote> guide = verinel::guide::guideFromCsv(table, "notes.csv");
        // The sizes must agree before the loop indexes the guide, and a row dropped over its name
        // would show here.
        ASSERT_EQ(guide.size(), midiNotes.size());
        for (std::size_t i = 0; i < midiNotes.size(); ++i) EXPECT_EQ(guide[i].midiNote, midiNotes[i]) << i;
    }
}

}  // namespace
