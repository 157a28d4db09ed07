// Regenerates the repository's generated data:
//   DataGenerator <repository root> [ltc] [blue-noise] [splash] [lens-dirt] [music] [camera-flight] [motion-model] [show]
// With no step named it runs them all. The outputs are committed; tests check them against
// fresh runs of the same code and against independent computations.

#include "BlueNoise.h"
#include "CameraFlight.h"
#include "LensDirt.h"
#include "LtcFit.h"
#include "Music.h"
#include "Show.h"
#include "Splash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

namespace
{
    // main rejects a name that is missing from this table, while Run spells the names out again in
    // its Wants calls. A new step therefore needs an entry here and a block in Run; with just the
    // entry it would be accepted and do nothing.
    const char* const STEPS[] = {"ltc",           "blue-noise", "splash", "lens-dirt", "music",
                                 "camera-flight", "motion-model", "show"};

    // argv[1] is the root, so step names start at index 2 and argc <= 2 means that none was given.
    // This is a plain membership test, so the order of the names has no effect and a repeated name
    // does not run its step twice.
    bool Wants(int argc, char** argv, const char* step)
    {
        if (argc <= 2)
            return true;
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], step) == 0)
                return true;
        return false;
    }

    // Expects main to have checked that argv[1] exists and that the names are known. The steps run
    // in the order written here, not in that of the command line: the show comes before the camera
    // flight even if named after it.
    ErrorCode Run(int argc, char** argv)
    {
        const char* root = argv[1];
        // hardware_concurrency may return 0 when the count is unknown, and the fitting needs at
        // least one thread.
        const uint threadCount = std::max(std::thread::hardware_concurrency(), 1u);
        if (Wants(argc, argv, "ltc"))
        {
            std::printf("Fitting the LTC tables on %u threads\n", threadCount);
            CHECK(DataGenerator::WriteLtcTables(root, DataGenerator::FitLtcTables(threadCount)));
        }
        if (Wants(argc, argv, "blue-noise"))
        {
            std::printf("Generating the Sobol sequence and optimising the scrambling tile\n");
            CHECK(DataGenerator::WriteBlueNoiseSource(root, DataGenerator::GenerateSobolTable(),
                                                      DataGenerator::OptimiseScramblingTile(threadCount)));
        }
        if (Wants(argc, argv, "splash"))
        {
            std::printf("Drawing the splash image\n");
            CHECK(DataGenerator::WriteSplash(root, DataGenerator::RenderSplash()));
        }
        if (Wants(argc, argv, "lens-dirt"))
        {
            std::printf("Drawing the lens dirt\n");
            CHECK(DataGenerator::WriteLensDirt(root, DataGenerator::RenderLensDirt()));
        }
        if (Wants(argc, argv, "music"))
        {
            std::printf("Synthesising and encoding the music\n");
            CHECK(DataGenerator::WriteMusic(root, DataGenerator::SynthesiseMusic()));
        }
        if (Wants(argc, argv, "show"))
        {
            std::printf("Writing the show\n");
            CHECK(DataGenerator::WriteShow(root, DataGenerator::BuildShow()));
        }
        if (Wants(argc, argv, "camera-flight"))
        {
            std::printf("Writing the camera-animated model\n");
            CHECK(DataGenerator::WriteCameraFlight(root, DataGenerator::BuildCameraFlightGltf()));
        }
        if (Wants(argc, argv, "motion-model"))
        {
            std::printf("Writing the animated two-mesh model\n");
            CHECK(DataGenerator::WriteMotionModel(root, DataGenerator::BuildMotionModelGltf()));
        }
        return ERROR_CODE_NONE;
    }
} // namespace

int main(int argc, char** argv)
{
    // Run reads argv[1] without a test of its own, so a call without a root has to end here.
    if (argc < 2)
    {
        std::fprintf(stderr,
                     "Usage: %s <repository root> [ltc] [blue-noise] [splash] [lens-dirt] [music] [camera-flight] [motion-model] [show]\n",
                     argv[0]);
        return int(ERROR_CODE_INVALID_ARGUMENT);
    }
    // Checks the whole command line before the first step starts. With "ltc" followed by a
    // misspelt name, the program stops here instead of fitting the tables first and complaining
    // afterwards.
    for (int i = 2; i < argc; ++i)
        if (std::none_of(std::begin(STEPS), std::end(STEPS),
                         [&](const char* step) { return std::strcmp(argv[i], step) == 0; }))
        {
            std::fprintf(stderr, "Unknown step `%s'\n", argv[i]);
            return int(ERROR_CODE_INVALID_ARGUMENT);
        }
    return int(Run(argc, argv));
}
