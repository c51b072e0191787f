// Rendering several INPUTs into --out-dir, a number of them at a time.
#pragma once

#include "options.h"

#include <module_library.h>

namespace verinel::cli {

// Renders every options.inputPaths entry into options.outputDirectory, up to options.jobs at once
// (one thread each; 0: one per hardware thread). Prints one stderr line per file that fails or
// is refused, naming it, and with --report the summaries of the others to stdout, in the order
// of the INPUTs. Returns the exit status: 0 when every file was rendered, 2 otherwise. Throws
// CliError, before rendering anything, when a directory option does not name a directory.
int renderBatch(const Options& options, const korvex::host::ModuleLibrary& library);

}  // namespace verinel::cli
