#pragma once

// "tests/data/gltf/CameraFlight.gltf": a model without meshes whose one animation, "Flight",
// moves the camera "FlightCamera" from (0, 0, 10) at 0 s through (0, 0, 5) at 1 s to (0, 2, 0)
// at 2 s, linearly. The buffer is embedded as a base64 data URI, so the file stands alone.

#include "Error.h"

#include <string>

namespace DataGenerator
{
    constexpr const char* CAMERA_FLIGHT_PATH = "tests/data/gltf/CameraFlight.gltf";

    std::string BuildCameraFlightGltf();

    ErrorCode WriteCameraFlight(const char* root, const std::string& text);

    // "tests/data/gltf/MotionModel.gltf": the meshes "Buoy" (a triangle at the origin) and "Pier"
    // (a quad of two triangles at x = 3), and the camera "WatchCamera"; the animation "Drift"
    // moves the buoy from (0, 0, 0) at 0 s to (0, 1, 0) at 2 s and the camera from (0, 0, 10) to
    // (0, 0, 6), linearly.
    constexpr const char* MOTION_MODEL_PATH = "tests/data/gltf/MotionModel.gltf";
    // The same model beside the show, which plays it in its "Tide" section.
    constexpr const char* MOTION_MODEL_MEDIA_PATH = "Media/MotionModel.gltf";

    std::string BuildMotionModelGltf();

    ErrorCode WriteMotionModel(const char* root, const std::string& text);
} // namespace DataGenerator
