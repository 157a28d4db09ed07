#include "CameraFlight.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace DataGenerator;

TEST(CameraFlight, CommittedFileMatchesAFreshRun)
{
    std::ifstream file(std::string(SOURCE_ROOT) + "/" + CAMERA_FLIGHT_PATH, std::ios::binary);
    ASSERT_TRUE(file) << CAMERA_FLIGHT_PATH;
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), BuildCameraFlightGltf());
    // Three times and three positions of four bytes each: 48 bytes in 64 base64 characters.
    EXPECT_NE(text.str().find("\"byteLength\": 48"), std::string::npos);
}

// The tests' copy and the show's copy beside it.
TEST(MotionModel, CommittedFilesMatchAFreshRun)
{
    for (const char* path : {MOTION_MODEL_PATH, MOTION_MODEL_MEDIA_PATH})
    {
        std::ifstream file(std::string(SOURCE_ROOT) + "/" + path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(text.str(), BuildMotionModelGltf()) << path;
        EXPECT_NE(text.str().find("\"byteLength\": 176"), std::string::npos) << path;
    }
}
