// The summary printed by --report.
#pragma once

#include "render.h"

#include <string>

namespace verinel::cli {

// Settings, share of voiced time, |correction| statistics and the notes hit, from the meter rows.
std::string reportText(const RenderResult& result);

}  // namespace verinel::cli
