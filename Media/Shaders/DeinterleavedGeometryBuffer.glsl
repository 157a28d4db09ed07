// Where the de-interleaved G-buffer keeps a pixel: slice (y % 4) * 4 + x % 4, at (x / 4, y / 4).
// De-interleaving, re-interleaving and the kernels that work per slice share this.
const uint SLICE_COUNT = 16u;

ivec3 SliceTexel(ivec2 pixel)
{
    return ivec3(pixel >> 2, (pixel.y & 3) * 4 + (pixel.x & 3));
}

ivec2 InterleavedPixel(ivec3 sliceTexel)
{
    return sliceTexel.xy * 4 + ivec2(sliceTexel.z & 3, sliceTexel.z >> 2);
}

// The depth-bounds entry of an 8 x 8 tile of a slice, the tiles of one slice after another.
uint DepthBoundsIndex(uvec3 tile, uvec2 tileCount)
{
    return (tile.z * tileCount.y + tile.y) * tileCount.x + tile.x;
}
