// Reads arbitrary bytes as a project file into a runtime object whose node types hold a
// property of every value type, an enumeration, custom types, links and asset references. No
// input may crash, hang or leak. Whatever the object holds afterwards is stored; the stored text
// must load without error, and storing and loading it once more must give the same text again.

#include "../tests/Framework/Runtime/NodeTestSupport.h"

#include "OS.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
    std::string s_folder;

    void RemoveFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }

    void WriteFile(const char* name, const void* data, size_t size)
    {
        FILE* file = std::fopen((s_folder + "/" + name).c_str(), "wb");
        if (!file || (size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
            std::abort();
    }

    void Require(bool condition, const char* what)
    {
        if (condition)
            return;
        // On standard output: the fuzz run closes standard error to silence the engine's log.
        std::printf("ProjectFuzzer: %s\n", what);
        std::fflush(stdout);
        std::abort();
    }

    // Reads the named file into the emptied object; the code of the read and the remap.
    ErrorCode Load(Runtime::API& api, const char* name)
    {
        api.unload();
        // Small initial storage, so that inputs drive its growth too.
        char initial[64];
        Archive archive(initial, sizeof(initial));
        // A read that fails keeps the tree it built so far: the runtime takes that as well.
        archive.createFromJSONFile(name);
        return api.loadFromArchive(archive);
    }

    std::string Store(Runtime::API& api)
    {
        Archive archive(nullptr, 0);
        Require(api.storeToArchive(archive) == ERROR_CODE_NONE, "the project could not be stored");
        std::string text;
        Require(archive.writeToJSONString(text) == ERROR_CODE_NONE, "the stored project could not be written");
        return text;
    }

    Runtime::API& GetApi()
    {
        static Runtime::API s_api;
        return s_api;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("SARNU_HEADLESS", "1", 1);
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    pattern += "/sarnu-project-fuzz-XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr, "no scratch folder");
    s_folder = pattern;
    std::atexit(RemoveFolder);
    std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", s_folder.c_str());
    Runtime::FillNodeFactory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Runtime::API& api = GetApi();
    WriteFile("input.sarnu", data, size);
    Load(api, "input.sarnu");

    const std::string first = Store(api);
    WriteFile("first.sarnu", first.data(), first.size());
    Require(Load(api, "first.sarnu") == ERROR_CODE_NONE, "the stored project could not be loaded");
    // The first store may still drop what only the input could say (two keys naming one node, a
    // property that the file marks transient); from the second store on the text is settled.
    const std::string second = Store(api);
    WriteFile("second.sarnu", second.data(), second.size());
    Require(Load(api, "second.sarnu") == ERROR_CODE_NONE, "the project stored twice could not be loaded");
    Require(Store(api) == second, "loading and storing a stored project changed its text");
    api.unload();
    return 0;
}
