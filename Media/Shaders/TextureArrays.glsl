// The scene's texture arrays, by texture-array location: (array << 16) | slice.
#ifndef TEXTURE_ARRAYS_GLSL
#define TEXTURE_ARRAYS_GLSL

// One sampler per texture array, and one more that is never bound. A missing map is looked up
// there: llvmpipe runs a lookup even where no pixel needs it, and an empty unit filters nothing
// while an array's would take its full anisotropic filter. The lookup has to stand outside any
// branch on HasMap, where the compiler would take the map as present and drop the choice.
uniform sampler2DArray TextureCache[21];

// A location in no array counts as missing.
bool HasMap(uint location)
{
    return location != 0xFFFFFFFFu && (location >> 16) < 20u;
}

// The sampler of a location's array; the empty one for a location in none.
#define MAP_ARRAY(location) TextureCache[HasMap(location) ? (location) >> 16 : 20u]

#endif
