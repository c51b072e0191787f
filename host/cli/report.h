// The summary printed by --report.
#pragma once

#include "render.h"

#include <cstdio>

namespace verinel::cli {

// Settings, share of voiced time, |correction| statistics and the notes hit, from the meter rows.
void printReport(std::FILE* out, const RenderResult& result);

}  // namespace verinel::cli
