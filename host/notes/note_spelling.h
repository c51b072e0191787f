// Note and key names spelled for a key and scale: flats in the flat keys, sharps in the others.
// Header-only, needing nothing but the module's face, so that every front end (the CLI, the LV2 window,
// the Python extension) spells a key's notes the same way.
#pragma once

#include <verinel_face.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace verinel::notes {

enum class Accidentals { Sharps, Flats };

// Whether a scale (0..5) is of minor sense: a minor third above its tonic and no major third (minor,
// minor pentatonic, blues). Chromatic, major and major pentatonic are of major sense.
constexpr bool minorSense(int scale) {
    if (scale < 0 || scale >= face::kScaleCount) return false;
    const std::uint16_t mask = face::kScales[scale].mask;
    return (mask >> 3 & 1u) != 0 && (mask >> 4 & 1u) == 0;
}

// The major key whose notes decide the spelling, a pitch class 0..11: the tonic for a scale of major
// sense, the relative major (three semitones up) for one of minor sense, so D minor is spelled as F major.
constexpr int spellingMajorKey(int key, int scale) {
    const int tonic = ((key % 12) + 12) % 12;
    return minorSense(scale) ? (tonic + 3) % 12 : tonic;
}

// Major keys spelled with flats (bit i: pitch class i): F, Bb, Eb, Ab, Db and Gb. The module's key is a
// pitch class, so 6 as a major key is always Gb major (F# minor, of A major, keeps its sharps).
inline constexpr std::uint16_t kFlatMajorKeys = 1u << 5 | 1u << 10 | 1u << 3 | 1u << 8 | 1u << 1 | 1u << 6;

constexpr Accidentals accidentalsFor(int key, int scale) {
    return (kFlatMajorKeys >> spellingMajorKey(key, scale) & 1u) != 0 ? Accidentals::Flats
                                                                      : Accidentals::Sharps;
}

// "Eb" for 3 with flats, "D#" with sharps; any integer is read as its pitch class.
constexpr const char* pitchClassName(int pitchClass, Accidentals accidentals) {
    constexpr const char* kSharpNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    constexpr const char* kFlatNames[12] = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
    const int index = ((pitchClass % 12) + 12) % 12;
    return accidentals == Accidentals::Flats ? kFlatNames[index] : kSharpNames[index];
}

// The tonic's name in its own key and scale: "Eb" for Eb major, "F#" for F# minor, "Gb" for key 6 major.
constexpr const char* keyNameFor(int key, int scale) {
    return pitchClassName(key, accidentalsFor(key, scale));
}

// Scientific pitch notation, the octave changing at C: "A4" for 69, "Eb4" for 63 with flats, "C#-1" for 1
// with sharps. No name steps across an octave's boundary (no Cb or B#), so the octave is the MIDI note's.
inline std::string midiNoteName(int midiNote, Accidentals accidentals = Accidentals::Sharps) {
    const int pitchClass = ((midiNote % 12) + 12) % 12;
    const int octave = (midiNote - pitchClass) / 12 - 1;
    return std::string(pitchClassName(pitchClass, accidentals)) + std::to_string(octave);
}

// The MIDI note a name of scientific pitch notation gives ("C4", "F#3", "Bb-1", "eb4": any case for the
// letter, any number of '#' and 'b'), or -1 when the text is not one or its note lies outside MIDI 0..127.
constexpr int midiNoteOfName(std::string_view name) {
    constexpr int kLetterPitchClasses[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
    if (name.empty()) return -1;
    const char letter = name.front() >= 'a' ? static_cast<char>(name.front() - 'a' + 'A') : name.front();
    if (letter < 'A' || letter > 'G') return -1;
    int pitchClass = kLetterPitchClasses[letter - 'A'];
    name.remove_prefix(1);
    while (!name.empty() && (name.front() == '#' || name.front() == 'b')) {
        pitchClass += name.front() == '#' ? 1 : -1;
        name.remove_prefix(1);
    }
    bool negative = false;
    if (!name.empty() && name.front() == '-') {
        negative = true;
        name.remove_prefix(1);
    }
    if (name.empty() || name.size() > 2) return -1;
    int octave = 0;
    for (const char digit : name) {
        if (digit < '0' || digit > '9') return -1;
        octave = octave * 10 + (digit - '0');
    }
    const int note = ((negative ? -octave : octave) + 1) * 12 + pitchClass;
    return note >= 0 && note <= 127 ? note : -1;
}

}  // namespace verinel::notes
