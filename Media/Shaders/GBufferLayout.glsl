// How the G-buffer targets store their values; writers and readers share these.

// GBUFFER_NORMAL: the world-space unit normal in [0, 1] per component.
vec3 EncodeNormal(vec3 normal)
{
    return normal * 0.5 + 0.5;
}

vec3 DecodeNormal(vec3 encoded)
{
    return normalize(encoded * 2.0 - 1.0);
}

// Tiles of 16 x 16 pixels, row by row from the bottom left.
const uint TILE_SIZE = 16u;

uint TileIndex(uvec2 pixel, uvec2 tileCount)
{
    const uvec2 tile = pixel / TILE_SIZE;
    return tile.y * tileCount.x + tile.x;
}
