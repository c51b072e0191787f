/*
 * Synthesizes signals as float samples: plain and harmonic tones, a voice-like melody and white
 * noise. Lengths in seconds become sample counts through one shared rounding. Except for the plain
 * sine, signals are built in double and scaled at the end, to a peak or to an RMS level.
 * Randomness comes from generators seeded by the caller, so the same arguments repeat the same
 * noise.
 */
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>

namespace verinel::signals {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

std::size_t sampleCount(double seconds, double sampleRate) {
    const double samples = seconds * sampleRate;
    // Written as a negation so that NaN, like zero or a negative length, gives no samples.
    if (!(samples > 0.0)) return 0;
    return static_cast<std::size_t>(std::llround(samples));
}

// sin(2 pi cycles), with the whole cycles removed first so that long signals keep full phase precision.
double sinOfCycles(double cycles) { return std::sin(kTwoPi * (cycles - std::floor(cycles))); }

// Uniform in [-1, 1) from the raw generator output, whose sequence the standard fixes for a seed.
double uniformSigned(std::mt19937& generator) {
    // The generator yields 0 to 2^32 - 1; dividing by 2^31 gives [0, 2), and subtracting 1 centres
    // it.
    return static_cast<double>(generator()) / 2147483648.0 - 1.0;
}

std::vector<float> scaledToPeak(const std::vector<double>& samples, float amplitude) {
    double peak = 0.0;
    for (double value : samples) peak = std::max(peak, std::fabs(value));
    // An empty or silent signal has no peak to divide by, so it gets gain 0 and stays silent.
    const double gain = peak > 0.0 ? amplitude / peak : 0.0;
    std::vector<float> result(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) result[i] = static_cast<float>(samples[i] * gain);
    return result;
}

double hzFromMidi(double midiNote) { return 440.0 * std::exp2((midiNote - 69.0) / 12.0); }

// Vowel-like spectral envelope: a floor plus three broad resonances near 600, 1100 and 2600 Hz.
double formantGain(double frequencyHz) {
    // Each bump is 1 at its centre and falls to 1/e at widthHz to either side.
    auto bump = [frequencyHz](double centreHz, double widthHz) {
        const double distance = (frequencyHz - centreHz) / widthHz;
        return std::exp(-distance * distance);
    };
    return 0.35 + bump(600.0, 250.0) + 0.7 * bump(1100.0, 350.0) + 0.3 * bump(2600.0, 500.0);
}

// Raised-cosine ramp from 0 at position 0 to 1 at position length.
double rampUp(double position, double length) {
    // Testing the length first makes a zero-length ramp return 1 at position 0 and keeps the
    // division below away from zero.
    if (position >= length) return 1.0;
    if (position <= 0.0) return 0.0;
    return 0.5 - 0.5 * std::cos(std::numbers::pi * position / length);
}

}  // namespace

std::vector<float> sine(double frequencyHz, double seconds, double sampleRate, float amplitude) {
    std::vector<float> result(sampleCount(seconds, sampleRate));
    // The phase is computed from the sample index rather than accumulated, so rounding errors do
    // not build up along the signal.
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] =
            static_cast<float>(amplitude * sinOfCycles(frequencyHz * static_cast<double>(i) / sampleRate));
    return result;
}

std::vector<float> harmonicTone(double frequencyHz, double seconds, double sampleRate, float amplitude,
                                int harmonics) {
    std::vector<double> sum(sampleCount(seconds, sampleRate), 0.0);
    const double nyquistHz = 0.5 * sampleRate;
    for (std::size_t i = 0; i < sum.size(); ++i) {
        const double cycles = frequencyHz * static_cast<double>(i) / sampleRate;
        // Harmonics at or above half the sample rate would alias, so they are left out: 1000 Hz at
        // a rate of 8000 keeps only the first three.
        for (int k = 1; k <= harmonics && k * frequencyHz < nyquistHz; ++k)
            sum[i] += sinOfCycles(k * cycles) / k;
    }
    return scaledToPeak(sum, amplitude);
}

std::vector<float> voiceMelody(const std::vector<MelodyNote>& notes, double sampleRate, float amplitude,
                               unsigned seed) {
    constexpr double kAttackSeconds = 0.03;
    constexpr double kReleaseSeconds = 0.05;
    constexpr double kVibratoFadeInSeconds = 0.25;
    constexpr double kBreathLevel = 0.03;
    constexpr int kMaxHarmonics = 40;
    // At 44100 Hz the 9000 Hz cap applies; at 16000 Hz the limit is 7200 Hz, short of the Nyquist
    // frequency.
    const double highestPartialHz = std::min(0.45 * sampleRate, 9000.0);

    // Rounds each note and gap separately, exactly as position advances below; rounding the summed
    // seconds instead could leave the buffer too short for the writes.
    std::size_t total = 0;
    for (const MelodyNote& note : notes)
        total += sampleCount(note.seconds, sampleRate) + sampleCount(note.gapSeconds, sampleRate);
    std::vector<double> voice(total, 0.0);

    std::mt19937 generator(seed);
    // Phase and noise state live outside the note loop, so joined notes continue the waveform
    // without a jump.
    double phaseCycles = 0.0;
    double previousNoise = 0.0;
    std::size_t position = 0;
    for (std::size_t j = 0; j < notes.size(); ++j) {
        const MelodyNote& note = notes[j];
        const double pitch = note.midiNote + note.detuneCents / 100.0;
        // The first note has nothing to glide from, so it takes its own pitch and any glide leaves
        // it unchanged.
        const double previousPitch = j > 0 ? notes[j - 1].midiNote + notes[j - 1].detuneCents / 100.0 : pitch;
        // Only a gap or an end of the list separates phrases; notes joined without a gap get
        // neither attack nor release between them.
        const bool startsPhrase = j == 0 || notes[j - 1].gapSeconds > 0.0;
        const bool endsPhrase = j + 1 == notes.size() || note.gapSeconds > 0.0;
        const std::size_t soundingSamples = sampleCount(note.seconds, sampleRate);
        for (std::size_t i = 0; i < soundingSamples; ++i) {
            const double noteSeconds = static_cast<double>(i) / sampleRate;
            double midi = pitch;
            if (note.glideInSeconds > 0.0)
                midi = previousPitch + (pitch - previousPitch) * rampUp(noteSeconds, note.glideInSeconds);
            // Depth in semitones, growing linearly from zero: 30 cents of vibrato is 0.15
            // semitones deep after 0.125 s.
            const double vibratoDepth =
                note.vibratoCents / 100.0 * std::min(1.0, noteSeconds / kVibratoFadeInSeconds);
            midi += vibratoDepth * sinOfCycles(note.vibratoHz * noteSeconds);
            const double frequencyHz = hzFromMidi(midi);
            // The frequency changes from sample to sample, so phase has to be accumulated;
            // multiplying the current frequency by the elapsed time would make it jump.
            phaseCycles += frequencyHz / sampleRate;
            // Dropping whole cycles leaves the harmonics intact, since k times a whole cycle is
            // still whole.
            phaseCycles -= std::floor(phaseCycles);

            double tone = 0.0;
            // The limit is tested at every sample because glide and vibrato move the harmonics
            // across it.
            for (int k = 1; k <= kMaxHarmonics && k * frequencyHz < highestPartialHz; ++k)
                tone += formantGain(k * frequencyHz) / k * sinOfCycles(k * phaseCycles);
            // First difference of white noise: a breathy hiss tilted towards the highs.
            const double noise = uniformSigned(generator);
            // The difference of two values in [-1, 1) lies within ±2, so the half brings it back
            // within ±1 before the level applies.
            const double breath = kBreathLevel * 0.5 * (noise - previousNoise);
            previousNoise = noise;

            double envelope = 1.0;
            if (startsPhrase) envelope *= rampUp(noteSeconds, kAttackSeconds);
            // Counts back from the note's end: full level until 0.05 s remain, then down towards
            // zero. In a one-note phrase shorter than 0.08 s the attack and release overlap and
            // multiply.
            if (endsPhrase) envelope *= rampUp(note.seconds - noteSeconds, kReleaseSeconds);
            voice[position + i] = envelope * (tone + breath);
        }
        // The gap's samples are skipped, keeping the zeros the buffer was filled with.
        position += soundingSamples + sampleCount(note.gapSeconds, sampleRate);
    }
    // One gain for the whole melody keeps the relative loudness of its notes.
    return scaledToPeak(voice, amplitude);
}

// The last entry has no gap, yet voiceMelody still fades it out because the list ends there.
std::vector<MelodyNote> demoMelody() {
    // midiNote, seconds, detuneCents, vibratoCents, vibratoHz, glideInSeconds, gapSeconds. The notes far
    // off pitch keep their vibrato narrow, so that they stay nearer their own note than the next one.
    return {
        {57, 0.80, +30, 25, 5.5, 0.00, 0.10},  // A3
        {60, 0.60, -25, 20, 5.5, 0.08, 0.00},  // C4
        {64, 0.70, +38, 15, 5.8, 0.06, 0.12},  // E4
        {62, 0.50, -35, 15, 5.5, 0.00, 0.00},  // D4
        {65, 0.60, +22, 25, 5.2, 0.10, 0.00},  // F4
        {69, 1.00, -28, 35, 5.6, 0.05, 0.15},  // A4
        {67, 0.50, +33, 20, 5.5, 0.00, 0.00},  // G4
        {71, 0.60, -42, 25, 5.9, 0.08, 0.00},  // B4
        {72, 0.80, +26, 30, 5.4, 0.05, 0.10},  // C5
        {76, 0.90, -30, 40, 5.7, 0.12, 0.20},  // E5
        {74, 0.50, +38, 20, 5.5, 0.00, 0.00},  // D5
        {69, 0.70, -22, 30, 5.5, 0.10, 0.10},  // A4
        {64, 0.80, +42, 12, 5.3, 0.08, 0.00},  // E4
    };
}

std::vector<float> whiteNoise(double seconds, double sampleRate, float rms, unsigned seed) {
    std::vector<double> noise(sampleCount(seconds, sampleRate));
    std::mt19937 generator(seed);
    double energy = 0.0;
    for (double& value : noise) {
        value = uniformSigned(generator);
        energy += value * value;
    }
    // Scales by the measured level, so the result has the requested RMS whatever the seed. Uniform
    // noise measures about 0.577, so an rms of 0.1 needs a gain near 0.173. Empty noise has no
    // energy and skips the division.
    const double gain = energy > 0.0 ? rms / std::sqrt(energy / static_cast<double>(noise.size())) : 0.0;
    std::vector<float> result(noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i) result[i] = static_cast<float>(noise[i] * gain);
    return result;
}

}  // namespace verinel::signals
