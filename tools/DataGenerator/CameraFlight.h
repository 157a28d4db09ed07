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
} // namespace DataGenerator
