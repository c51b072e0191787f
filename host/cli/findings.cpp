/*
 * Words the results of the key and input-range analysis as single lines without a prefix or line
 * break, which callers add. Shares arrive as fractions and all pass through percent, so every line
 * rounds them alike.
 */
#include "findings.h"

#include "names.h"

#include <note_spelling.h>

#include <cmath>
#include <cstdio>

namespace verinel::cli {

namespace {

// "A minor", "Eb major" (the tonic spelled for its key); the chromatic scale allows every note in any key.
std::string keyAndScale(const notes::KeyCandidate& candidate) {
    // Scale 0 is named without a tonic, since its notes are the same in every key.
    if (candidate.scale == 0) return scaleName(0);
    return std::string(notes::keyNameFor(candidate.key, candidate.scale)) + " " + scaleName(candidate.scale);
}

// Rounds to the nearest whole number: 0.966 becomes "97 %".
std::string percent(double share) {
    return std::to_string(static_cast<int>(std::lround(100.0 * share))) + " %";
}

}  // namespace

std::string keyFinding(const notes::KeyChoice& choice) {
    std::string line = "key " + keyAndScale(choice.best) + " (" + percent(choice.best.allowedShare) +
                       " of the sung time on its notes)";
    if (choice.runnerUp) {
        line += "; runner-up " + keyAndScale(*choice.runnerUp) + " (" +
                percent(choice.runnerUp->allowedShare) + ")";
    }
    return line;
}

std::string inputFinding(const notes::InputRangeAdvice& advice, double refHz) {
    char line[160];
    // Note 69 sounds at refHz and 12 notes make an octave: lowNote 57 with refHz 440 gives 220.0
    // Hz.
    std::snprintf(line, sizeof line, "input %s (%s of the voice lies below %.1f Hz)",
                  inputRangeName(advice.inputRange), percent(notes::kLowNotesShare).c_str(),
                  refHz * std::exp2((advice.lowNote - 69.0) / 12.0));
    return line;
}

std::string belowRangeHint(const notes::InputRangeAdvice& advice, int chosenRange) {
    // chosenRange indexes shareBelow directly, so it must be a range that shareBelow covers; the
    // range suggested comes from advice.
    return percent(advice.shareBelow[chosenRange]) + " of the voice lies below input range " +
           inputRangeName(chosenRange) + "; try --input " + inputRangeName(advice.inputRange);
}

}  // namespace verinel::cli
