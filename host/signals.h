// Generated test and demo material: sines, harmonic tones, a voice-like melody, white noise.
// Every generator is deterministic (noise for a given seed) and returns mono float samples.
#pragma once
#include <vector>

namespace verinel::signals {

// amplitude * sin(2 pi f t), starting at phase 0; round(seconds * sampleRate) samples.
std::vector<float> sine(double frequencyHz, double seconds, double sampleRate, float amplitude = 0.5f);

// Harmonics k = 1..harmonics with amplitude 1/k (only those below Nyquist), all starting at phase 0,
// scaled so that the peak magnitude is `amplitude`.
std::vector<float> harmonicTone(double frequencyHz, double seconds, double sampleRate, float amplitude = 0.5f,
                                int harmonics = 8);

// One sung note. The pitch is midiNote + detuneCents / 100 (A4 = 440 Hz = note 69), with a sinusoidal
// vibrato of vibratoCents depth that fades in over the note's first quarter second. glideInSeconds moves
// the pitch from the previous note's pitch into this one; gapSeconds is silence after the note.
struct MelodyNote {
    double midiNote;
    double seconds;
    double detuneCents = 0;
    double vibratoCents = 0;
    double vibratoHz = 5.5;
    double glideInSeconds = 0;
    double gapSeconds = 0;
};

// A voice-like line: a phase-continuous harmonic tone with a formant-shaped spectral tilt, vibrato, glides,
// short attack and release envelopes around every phrase, exact silence in the gaps and a little breath
// noise while sounding. Peak magnitude `amplitude`; deterministic for a seed.
std::vector<float> voiceMelody(const std::vector<MelodyNote>& notes, double sampleRate,
                               float amplitude = 0.4f, unsigned seed = 1);

// About ten seconds of melody between A3 and E5, every note detuned 20 to 45 cents sharp or flat, with
// vibrato, some glides and short gaps.
std::vector<MelodyNote> demoMelody();

// Uniform white noise with an RMS of exactly `rms` (to float precision); deterministic for a seed.
std::vector<float> whiteNoise(double seconds, double sampleRate, float rms, unsigned seed = 1);

}  // namespace verinel::signals
