// The one unit that compiles the stb image decoder and DXT compressor; everything else includes
// the headers only. Built with the engine's flags, so the sanitizers and the fuzzers see inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wtype-limits"

// Decoding happens from memory only; the importers read the files themselves.
#define STBI_NO_STDIO
// No driver takes a texture wider than this, and refusing larger sizes before decoding keeps a
// header of a few bytes from claiming gigabytes of pixels.
#ifndef STBI_MAX_DIMENSIONS
#define STBI_MAX_DIMENSIONS 16384
#endif
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

#pragma GCC diagnostic pop
