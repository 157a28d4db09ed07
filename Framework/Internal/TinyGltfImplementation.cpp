// The one unit that compiles the glTF reader; everything else includes the header only. Built
// with the engine's flags, so the sanitizers and the fuzzers see inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"

#define TINYGLTF_IMPLEMENTATION
#include "TinyGltf.h"

#pragma GCC diagnostic pop
