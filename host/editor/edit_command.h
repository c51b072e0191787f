// verinel edit: the take editor's command line (verinel edit TAKE [render options] [--port N]
// [--no-browser], or verinel edit --session TAKE.verinel.json).
#pragma once

namespace verinel::editor {

// argv[0] is "edit". Returns the exit status: 2 on an error (one line on stderr), 128 + the signal that
// stopped the editor (130 for Ctrl-C).
int runEditCommand(int argc, const char* const* argv);

}  // namespace verinel::editor
