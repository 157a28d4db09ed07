#pragma once

#include "Types.h"

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>

// One contender of a comparison, run at each size of the comparison.
struct SizedContender
{
    const char* name;
    void (*function)(benchmark::State&, uint);
};

// Registers every contender at every size as "name/size", the contenders of one size side by side
// so that their ratio reads off adjacent lines; times are real milliseconds.
inline bool RegisterSizedContenders(std::initializer_list<SizedContender> contenders, std::initializer_list<uint> sizes)
{
    for (const uint size : sizes)
        for (const SizedContender& contender : contenders)
            benchmark::RegisterBenchmark((std::string(contender.name) + "/" + std::to_string(size)).c_str(),
                                         contender.function, size)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    return true;
}
