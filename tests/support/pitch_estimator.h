// A pitch measurement for audio results, independent of the module's own detector: the lag of the
// normalised autocorrelation peak, refined on multiples of the period.
#pragma once
#include <cmath>
#include <cstddef>

namespace verinel::test {

// Fundamental frequency in Hz of x[0..n), searched between minHz and maxHz; 0 when the signal shows no
// clear periodicity (peak normalised autocorrelation below 0.5) or is shorter than two longest periods.
// The result is an average over the whole excerpt; on a steady tone of a second it is exact to well
// under a hundredth of a cent.
double estimateFrequencyHz(const float* x, std::size_t n, double sampleRate, double minHz, double maxHz);

// Interval from fromHz to toHz in cents (positive when toHz is higher).
double centsBetween(double fromHz, double toHz);

// Frequency in Hz of a MIDI note (with fraction), A4 (note 69) at refHz; and the note of a frequency.
inline double hzOfNote(double midiNote, double refHz = 440.0) {
    return refHz * std::exp2((midiNote - 69.0) / 12.0);
}
inline double noteOfHz(double hz, double refHz = 440.0) { return 69.0 + 12.0 * std::log2(hz / refHz); }

}  // namespace verinel::test
