// verinel: renders audio files through the Verinel pitch-correction module.
#include "batch.h"
#include "cli_error.h"
#include "options.h"
#include "pending_file.h"
#include "plot.h"
#include "render.h"
#include "report.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

constexpr int kFailureStatus = 2;

// The whole failure in one line on stderr.
int fail(const char* message) {
    std::fputs(verinel::cli::errorLine(message).c_str(), stderr);
    return kFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace verinel::cli;
    installTemporaryFileCleanup();
    // Runs after every render has finished, whichever way main returns.
    struct DrawingCachesRelease {
        ~DrawingCachesRelease() { releaseDrawingCaches(); }
    } drawingCachesRelease;
    try {
        const Options options = parseOptions(argc, argv);
        if (options.help) {
            std::fputs(usageText(), stdout);
            return 0;
        }
        const korvex::host::ModuleLibrary library = loadModuleLibrary(options);
        if (!options.outputDirectory.empty()) return renderBatch(options, library);
        const RenderResult result = render(options, library);
        if (options.report) std::fputs(reportText(result).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : fail("cannot write the report to stdout");
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}
