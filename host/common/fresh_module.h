// How a host gets a fresh stream: a new module of the library, its parameters set, prepared. A module
// prepared again keeps parts of the stream it has run (the held target note, the pitch output), so a
// render, LV2's activate and the Python bank's reset each start from a new one.
#pragma once

#include <korvex/module.h>
#include <module_library.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace verinel::host {

// A parameter set by its module name ("key", "scale", ...) before the modules are prepared.
struct ParameterSetting {
    std::string name;
    float value;
};

// The module's prepare() refused the sample rate; the message names the rate and the module's reason.
// Memory exhaustion is not wrapped: std::bad_alloc passes through as it is.
class ModulePrepareError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A new module of the library with the settings applied in order (a later setting of the same name wins),
// prepared at sampleRate in Hz. Throws ModulePrepareError, std::bad_alloc, or what the library throws.
korvex::host::ModulePtr freshModule(const korvex::host::ModuleLibrary& library, double sampleRate,
                                    const std::vector<ParameterSetting>& settings = {});

}  // namespace verinel::host
