// DrawRSM writes what photons start from: the albedo of the nearest surface after its material
// shader, its normal turned towards the light, and (through the depth target) its depth, with
// the mesh's dissolve shader taking away what the frame does not show. DebugRSM shows the atlas:
// albedo top left, normals top right, depth bottom left.
#ifdef FW_KERNEL_DrawRSM
#include "MaterialTypes.glsl"
#include "GBufferLayout.glsl"

layout(location = 0) in vec3 SurfaceWorldPosition;
layout(location = 1) in vec3 SurfaceNormal;
layout(location = 2) in vec2 SurfaceTexCoord;
layout(location = 3) in vec3 SurfaceObjectPosition;
layout(location = 4) flat in uint SurfaceMaterialId;
layout(location = 5) flat in float SurfaceOpacity;

layout(location = 0) out vec4 AlbedoTarget;
layout(location = 1) out vec4 NormalTarget;

// The frame camera: view- and screen-space mappings of material and dissolve functions follow
// what the frame shows, not the face that draws.
uniform mat4 ViewMatrix;
uniform mat4 ViewProjectionMatrix;
#define View ViewMatrix
uniform uint Frame;

#include "MaterialRecords.glsl"

#include "MaterialShaderLibrary.glsl"
uniform shader MaterialShader;

#ifdef USE_DISSOLVE_SHADER
// The parameter values of the mesh's dissolve shader; merged snippets read them by slot,
// integers as the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform DissolveConstantBuffer
{
    vec4 dissolveConstantBuffer[4096];
};

uniform shader DissolveShader;

// A value in [0, 1) per texel and frame.
float TexelNoise(uvec2 texel)
{
    uint h = texel.x * 1973u + texel.y * 9277u + Frame * 26699u;
    h = (h ^ (h >> 16)) * 0x7feb352du;
    h = (h ^ (h >> 15)) * 0x846ca68bu;
    return float((h ^ (h >> 16)) >> 8) * (1.0 / 16777216.0);
}
#endif

_kernel void DrawRSM()
{
    Surface surface;
    surface.m_normal = normalize(gl_FrontFacing ? SurfaceNormal : -SurfaceNormal);
    surface.m_texcoords = SurfaceTexCoord;
    surface.m_objectPosition = SurfaceObjectPosition;
    surface.m_worldPosition = SurfaceWorldPosition;
    surface.m_shadingLayer = vec3(0.0);
#ifdef USE_DISSOLVE_SHADER
    // As the frame's depth passes dissolve: a negative opacity keeps a texel with the probability
    // of its opacity, any other keeps what rounds to 1.
    float opacity = abs(SurfaceOpacity);
    DissolveShader(surface, opacity);
    const float threshold = SurfaceOpacity < 0.0 ? TexelNoise(uvec2(gl_FragCoord.xy)) : 0.5;
    if (opacity < threshold)
        discard;
#endif
    Material material = LoadMaterial(SurfaceMaterialId, SurfaceTexCoord);
    MaterialShader(surface, material);
    AlbedoTarget = vec4(clamp(material.m_albedo, 0.0, 1.0), 1.0);
    NormalTarget = vec4(EncodeNormal(normalize(surface.m_normal)), 1.0);
}
#endif

#ifdef FW_KERNEL_DebugRSM
layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

uniform sampler2D AlbedoBuffer;
uniform sampler2D NormalBuffer;
uniform sampler2D DepthBuffer;

_kernel void DebugRSM()
{
    const vec2 grid = clamp(ScreenTexCoord, vec2(0.0), vec2(0.999999)) * 2.0;
    const ivec2 cell = ivec2(grid);
    const ivec2 size = textureSize(AlbedoBuffer, 0);
    const ivec2 texel = min(ivec2(fract(grid) * vec2(size)), size - 1);
    // Cells counted from the bottom left: the top row holds albedo and normals.
    if (cell.y == 1)
    {
        const vec3 color =
            cell.x == 0 ? texelFetch(AlbedoBuffer, texel, 0).rgb : texelFetch(NormalBuffer, texel, 0).rgb;
        FragmentColor = vec4(color, 1.0);
        return;
    }
    if (cell.x == 0)
    {
        // Depth is crowded near 1: spread the last tenth over the whole grey range.
        const float depth = texelFetch(DepthBuffer, texel, 0).r;
        FragmentColor = vec4(vec3(clamp((1.0 - depth) * 10.0, 0.0, 1.0)), 1.0);
        return;
    }
    FragmentColor = vec4(0.0, 0.0, 0.0, 1.0);
}
#endif
