#pragma once

// Every unit sees tinygltf through this header, so that all of them agree on its configuration:
// the engine decodes images itself (one stb_image for the whole engine) and writes no files.
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#include <tiny_gltf.h>
