/*
 * Lays a texture, a chain of generator shaders or both over the camera's image in one fullscreen
 * pass. Each composite call first rebuilds the chain's text and constants through
 * BuildChainShader, then binds the results, the depth buffer, the input image and the blend values
 * to the static program that all overlays share. The shader and its source text stay in the
 * component between frames, which lets an unchanged chain keep its compiled program, while the
 * constants are allocated anew for each call.
 */
#include "Compositing/Overlay.h"

#include "Compositing/CompositingPasses.h"
#include "Compositing/GeneratorChain.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Rendering.h"
#include "Rendering/RenderInterface.h"

#include <cmath>

namespace Compositing
{
    OverlayProgram Overlay::s_program;

    void OverlayProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_pixelShader, "PixelShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_texture, "Texture", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_textureAspect, "TextureAspect", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_intensity, "Intensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendMode, "BlendMode", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendAmount, "BlendAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendChannels, "BlendChannels", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& OverlayProgram::GetOverlayKernel()
    {
        static const Rendering::Kernel s_kernel("Overlay", 1);
        return s_kernel;
    }

    Overlay::Overlay(const ObjectRef<Camera>& camera, CompositingSystem* system)
        : CameraComponentBase(camera, system, &TypeRecordOf<Overlay>())
    {
    }

    Overlay::~Overlay()
    {
        // The identifier is 0 when no shader was ever created, for example when the overlay was
        // never composited.
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
    }

    uint Overlay::GetTextureIndex(const ObjectRef<Texture>& texture)
    {
        return Texture::GetArrayLocation(texture);
    }

    bool Overlay::changesImage() const
    {
        // Either source is enough on its own. composite applies the same test to its blend amount,
        // so a draw with neither still hands the input on.
        return GetTextureIndex(m_texture) != NO_TEXTURE || Compositing::Internal::HasUsableGenerator(*this);
    }

    ErrorCode Overlay::composite(Scene&, Rendering::Texture2D& input, Rendering::Texture2D& output, float)
    {
        using namespace Rendering;
        const Rendering::Internal::RenderStateScope renderState;
        // An unchanged text keeps the compiled program.
        BufferRange constants;
        // Comes before the bindings because the constant range and m_shader bound below are its
        // results. With no usable generator the text is just the entry function, which returns the
        // colour it was given, and the range is empty.
        CHECK(Compositing::Internal::BuildChainShader(*this, "overlay", m_shaderSource, m_shader, constants));

        const ::Internal::DebugGroupScope debugGroup("Overlay");
        // The depth buffer is requested before Get hands out its texture for the binding below.
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        OverlayProgram& program = s_program;
        const Compositing::Internal::BindingsResetScope bindingsReset(program);
        program.getParameter(program.m_constantBuffer).setBuffer(constants.m_texture, constants.m_start, constants.m_count);
        program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
        program.getParameter(program.m_colorBuffer).setTexture(&input);
        program.getParameter(program.m_pixelShader).setShader(&m_shader);
        // The shader receives an index into the texture array, not a texture object. NO_TEXTURE is
        // passed on as it is.
        const uint texture = GetTextureIndex(m_texture);
        program.getParameter(program.m_texture).setValue(texture);
        // Keeps the aspect above zero: 0, a negative value and NaN all become 1e-4, since the
        // comparison is false for each, while 1.5 passes unchanged.
        program.getParameter(program.m_textureAspect)
            .setValue(m_textureAspect > MIN_TEXTURE_ASPECT ? m_textureAspect : MIN_TEXTURE_ASPECT);
        // Negative values and NaN become 0 in the same way. There is no upper limit, so 3.0 stays
        // 3.0.
        program.getParameter(program.m_intensity).setValue(m_intensity > 0.0f ? m_intensity : 0.0f);
        program.getParameter(program.m_blendMode).setValue(m_blendMode);
        // The program shows a generator chain on its own as opaque; with neither a texture nor a
        // generator there is nothing to lay over, and the image passes as it is.
        program.getParameter(program.m_blendAmount).setValue(changesImage() ? m_blendAmount : 0.0f);
        program.getParameter(program.m_blendChannels).setValue(m_blendChannels);
        CHECK(Compositing::Internal::DrawFullscreenPass(program, OverlayProgram::GetOverlayKernel(), output, 0,
                                                        output.m_width, output.m_height));
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
