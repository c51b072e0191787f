/*
 * Opens a shared library with dlopen, looks up its three entry points and hands out modules that
 * keep the library loaded. The constructor either resolves everything or throws, so the methods
 * test just the handle before calling through the stored pointers.
 */
#include "module_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace korvex::host {

namespace {

std::string dlerrorText() {
    const char* text = dlerror();
    // dlerror gives null when no error is pending, and a std::string must not be built from null.
    return text != nullptr ? text : "unknown error";
}

void* requireSymbol(void* handle, const std::string& path, const char* name) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        throw ModuleLoadError("module library '" + path + "' lacks the symbol '" + name + "'");
    }
    return symbol;
}

}  // namespace

void ModuleDeleter::operator()(IModule* module) const noexcept {
    if (module != nullptr && destroyModule_ != nullptr) destroyModule_(module);
}

ModuleLibrary::ModuleLibrary(const std::string& path) : path_(path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw ModuleLoadError("cannot load module library '" + path + "': file does not exist");
    }
    // Without a slash dlopen would search the library path instead of opening this file.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved symbols fail here, not at a later call; RTLD_LOCAL keeps one
    // library's createModule from being bound by another.
    void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw ModuleLoadError("cannot load module library '" + path + "': " + dlerrorText());
    }
    // Owned before the lookups: if requireSymbol throws, unwinding destroys handle_ and closes the
    // library.
    handle_ = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
    createModule_ = reinterpret_cast<CreateModuleFn>(requireSymbol(handle, path, "createModule"));
    destroyModule_ = reinterpret_cast<DestroyModuleFn>(requireSymbol(handle, path, "destroyModule"));
    moduleDisplayName_ =
        reinterpret_cast<ModuleDisplayNameFn>(requireSymbol(handle, path, "moduleDisplayName"));
}

ModulePtr ModuleLibrary::createModule() const {
    // Moving empties handle_ but leaves the raw function pointers set, so the handle is what must
    // be tested.
    if (!handle_) throw ModuleLoadError("no module library is loaded");
    IModule* module = createModule_();
    if (module == nullptr) {
        throw ModuleLoadError("module library '" + path_ + "' created no module");
    }
    return ModulePtr(module, ModuleDeleter(handle_, destroyModule_));
}

std::string ModuleLibrary::displayName() const {
    if (!handle_) throw ModuleLoadError("no module library is loaded");
    const char* name = moduleDisplayName_();
    return name != nullptr ? name : "";
}

}  // namespace korvex::host
