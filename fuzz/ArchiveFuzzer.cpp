// Reads arbitrary bytes as an archive file, through the same file lookup and stream as a project
// load. No input may crash, hang or leak; and whatever tree the reader built (a failed read keeps
// its partial tree) must be written, read back without error and written again to the same text.

#include "Archive.h"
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
        std::printf("ArchiveFuzzer: %s\n", what);
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("SARNU_HEADLESS", "1", 1);
    // A memory-backed folder where there is one: every input is written to a file.
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    pattern += "/sarnu-archive-fuzz-XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr, "no scratch folder");
    s_folder = pattern;
    std::atexit(RemoveFolder);
    std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", s_folder.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WriteFile("input.json", data, size);
    // Small initial storage, so that inputs drive its growth too.
    char initial[64];
    Archive archive(initial, sizeof(initial));
    archive.createFromJSONFile("input.json");

    std::string written;
    Require(archive.writeToJSONString(written) == ERROR_CODE_NONE, "the tree read could not be written");
    WriteFile("written.json", written.data(), written.size());
    char initialAgain[64];
    Archive reread(initialAgain, sizeof(initialAgain));
    Require(reread.createFromJSONFile("written.json") == ERROR_CODE_NONE, "the written text could not be read");
    std::string rewritten;
    Require(reread.writeToJSONString(rewritten) == ERROR_CODE_NONE, "the tree read back could not be written");
    Require(rewritten == written, "writing, reading and writing again changed the text");
    return 0;
}
