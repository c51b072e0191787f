// The module loader of the reference host, on the built module library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <module_library.h>
#include <process.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using korvex::host::ModuleLibrary;
using korvex::host::ModuleLoadError;
using korvex::host::ModulePtr;

// Builds a ModuleLibrary just to capture its failure text. If loading succeeds, the library is
// destroyed at once and "(loaded)" comes back, which holds neither a quoted path nor an expected
// phrase, so the caller's checks fail and print it. Exceptions of other types pass through.
std::string loadError(const std::string& path) {
    try {
        ModuleLibrary library(path);
    } catch (const ModuleLoadError& error) {
        return error.what();
    }
    return "(loaded)";
}

// Full path of a shared library this process has loaded.
std::string loadedLibraryPath(const char* soname) {
    // RTLD_NOLOAD yields a handle only if the library is already resident, but still adds a
    // reference, hence the dlclose below.
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return {};
    link_map* map = nullptr;
    std::string path;
    // l_name belongs to the loader's link map, so it is copied into the string before the handle
    // is closed.
    if (dlinfo(handle, RTLD_DI_LINKMAP, static_cast<void*>(&map)) == 0 && map != nullptr) path = map->l_name;
    dlclose(handle);
    return path;
}

TEST(ModuleLibraryTest, LoadErrorsNameThePathAndWhatIsMissing) {
    verinel::test::TemporaryDirectory directory;
    const std::string textFile = directory.file("notes.so");
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // load is tried.
    std::ofstream(textFile) << "not a shared library\n";
    // This case needs a file that loads properly and fails only at the symbol lookup.
    const std::string sndfilePath = loadedLibraryPath("libsndfile.so.1");
    ASSERT_FALSE(sndfilePath.empty());

    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {directory.file("absent.so"), "file does not exist"},
        {textFile, "cannot load module library"},
        {directory.path(), "cannot load module library"},
        {sndfilePath, "lacks the symbol 'createModule'"},
    };
    for (const Case& c : cases) {
        const std::string message = loadError(c.path);
        EXPECT_NE(message.find("'" + c.path + "'"), std::string::npos) << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
}

TEST(ModuleLibraryTest, CreatesIndependentModulesNamedVerinel) {
    ModuleLibrary library(VERINEL_MODULE_PATH);
    EXPECT_EQ(library.displayName(), "Verinel");
    EXPECT_EQ(library.path(), VERINEL_MODULE_PATH);
    ModulePtr first = library.createModule();
    ModulePtr second = library.createModule();
    ASSERT_TRUE(first && second);
    first->setParameter("key", 7.0f);
    EXPECT_EQ(first->getParameter("key"), 7.0f);
    EXPECT_EQ(second->getParameter("key"), 0.0f);
    // Destroying one module before the other runs checks that they share no state tied to the
    // first one's lifetime.
    first.reset();
    second->prepare(korvex::ModuleContext{48000.0});
    std::vector<float> in(256, 0.25f);
    std::vector<float> audio(256);
    std::vector<float> pitch(256);
    float* const outs[2] = {audio.data(), pitch.data()};
    second->processOutputs(in.data(), outs, 256);
}

TEST(ModuleLibraryTest, ModuleOutlivingTheLibraryObjectStaysUsable) {
    ModulePtr module;
    {
        // The inner scope destroys the library object first, so the module alone must keep its
        // code mapped, through to its own destructor at the final reset.
        ModuleLibrary library(VERINEL_MODULE_PATH);
        module = library.createModule();
    }
    module->prepare(korvex::ModuleContext{44100.0});
    std::vector<float> in(128, 0.1f);
    std::vector<float> out(128);
    module->process(in.data(), out.data(), 128);
    EXPECT_EQ(module->meterCount(), 4u);
    module.reset();
}

TEST(ModuleLibraryTest, MovedFromLibraryCreatesNothing) {
    ModuleLibrary original(VERINEL_MODULE_PATH);
    ModuleLibrary moved(std::move(original));
    EXPECT_TRUE(moved.createModule());
    // The moved-from object must report the error by throwing, not return an empty pointer.
    EXPECT_THROW(original.createModule(), ModuleLoadError);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
