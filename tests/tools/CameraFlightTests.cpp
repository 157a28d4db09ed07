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

TEST(MotionModel, CommittedFileMatchesAFreshRun)
{
    std::ifstream file(std::string(SOURCE_ROOT) + "/" + MOTION_MODEL_PATH, std::ios::binary);
    ASSERT_TRUE(file) << MOTION_MODEL_PATH;
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), BuildMotionModelGltf());
    EXPECT_NE(text.str().find("\"byteLength\": 176"), std::string::npos);
}
