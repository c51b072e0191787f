// What --key/--scale/--input auto found and the below-range hint, as the lines stderr, --report and
// the --meters header give them.
#pragma once

#include <input_range.h>
#include <key_finder.h>

#include <string>

namespace verinel::cli {

// "key A minor (97 % of the sung time on its notes); runner-up C major-pentatonic (85 %)".
std::string keyFinding(const notes::KeyChoice& choice);
// "input high (5 % of the voice lies below 224.4 Hz)".
std::string inputFinding(const notes::InputRangeAdvice& advice, double refHz);
// "77 % of the voice lies below input range normal; try --input low".
std::string belowRangeHint(const notes::InputRangeAdvice& advice, int chosenRange);

}  // namespace verinel::cli
