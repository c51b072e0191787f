/*
 * Creates a module from the library, applies the settings in order, then prepares it, so prepare()
 * already sees every parameter.
 */
#include "fresh_module.h"

#include <cmath>
#include <exception>
#include <new>

namespace verinel::host {

korvex::host::ModulePtr freshModule(const korvex::host::ModuleLibrary& library, double sampleRate,
                                    const std::vector<ParameterSetting>& settings) {
    korvex::host::ModulePtr module = library.createModule();
    for (const ParameterSetting& setting : settings)
        module->setParameter(setting.name.c_str(), setting.value);
    try {
        module->prepare(korvex::ModuleContext{sampleRate});
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so the handler below would wrap it as a
        // refused rate if it came first.
        throw;
    } catch (const std::exception& error) {
        throw ModulePrepareError("the module cannot run at " + std::to_string(std::lround(sampleRate)) +
                                 " Hz: " + error.what());
    }
    return module;
}

}  // namespace verinel::host
