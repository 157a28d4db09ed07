// The shadow kernel of program GeometryBuffer: the matrix of each shadow view, written on the
// GPU from the view's own camera. Included by every stage file of the program.

#if defined(FW_KERNEL_WriteShadowMatrix) && defined(FW_COMPUTE_STAGE)
uniform mat4 ViewProjection;
uniform uint ShadowCasterIndex;

layout(std430) writeonly buffer RWShadowMatrixBuffer
{
    mat4 ShadowMatrices[];
};

// World positions to the map: x and y in [0, 1] across it, z the depth that the view stores.
_kernel void WriteShadowMatrix()
{
    const mat4 toTexture = mat4(0.5, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.5, 0.5, 0.5, 1.0);
    ShadowMatrices[ShadowCasterIndex] = toTexture * ViewProjection;
}
#endif
