#pragma once

// The show's sections as timeline frames, taken from the music's form, for the benchmarks that
// play the player over them.
#include "../tools/DataGenerator/MusicSections.h"
#include "OS.h"

#include <benchmark/benchmark.h>

#include <string>

namespace ShowBenchmarks
{
    constexpr size_t SECTION_COUNT = DataGenerator::MUSIC_SECTION_COUNT;

    // A section's name and its first and one-past-last timeline frames.
    struct Section
    {
        const char* name;
        int first;
        int last;
    };

    inline Section GetSection(size_t index)
    {
        const auto id = DataGenerator::MusicSectionId(index);
        return {DataGenerator::MUSIC_SECTIONS[index].name, int(DataGenerator::MusicSectionStartFrame(id)),
                int(DataGenerator::MusicSectionEndFrame(id))};
    }

    // The benchmarks' main: they run with the allocator settings the player starts with.
    inline int RunAsThePlayerStarts(int argc, char** argv)
    {
        OS::RestartWithHugePages(argv);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }

    // The section's name without spaces, for a benchmark's name.
    inline std::string SectionKey(size_t index)
    {
        std::string key;
        for (const char* c = DataGenerator::MUSIC_SECTIONS[index].name; *c; ++c)
            if (*c != ' ')
                key += *c;
        return key;
    }
}
