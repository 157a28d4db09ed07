/*
 * Runs compute passes that rewrite one slice of a texture array in place, by blending in a texture
 * or a constant colour, applying a gamma curve or running a user snippet. A filter picks its
 * kernel and hands RunFilterPass a callback; the shared pass sets the blend settings, lets the
 * callback bind the filter's own values and dispatches. The passes share one global program, so
 * each resets its bindings at the end. The appendContentKey methods write the same settings into a
 * key, so a new setting that changes the texels belongs in both places.
 */
#include "Texturing/TextureFilters.h"

#include "Internal/DebugGroup.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "Scene.h"

namespace Texturing
{
    namespace
    {
        constexpr const char* DISPATCH_TEXT = "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";

        // The texture-array location of a texture as the kernels take it: -1 for none.
        int LocationOf(const ObjectRef<Texture>& texture)
        {
            // Resolved again on each pass, so a texture destroyed in the meantime counts as none.
            // The cast to int makes room for -1.
            const Texture* record = texture.resolve();
            return record ? int(record->m_arrayLocation) : -1;
        }

        // The pass of every filter over its texture's slice, in place: the blend settings, the
        // default filter snippet, then the filter's own bindings (which may replace the snippet),
        // and one dispatch of the kernel over the array's layer. Every exit leaves the format
        // switches off, the program's bindings reset and the render state as it was.
        template <typename BindOwn>
        ErrorCode RunFilterPass(const TextureFilterBase& filter, const char* name, const Rendering::Kernel& kernel,
                                BindOwn bindOwn)
        {
            using namespace Rendering;
            const Texture* texture = filter.m_entity.resolve();
            Texture2DArray* array = texture ? TexturingSystem::FindTextureArray(*texture) : nullptr;
            // A texture that is gone or has no array is not an error. The filter is skipped before
            // any state is touched, so there is nothing to undo.
            if (!array)
                return ERROR_CODE_NONE;

            const ::Internal::DebugGroupScope debugGroup(name);
            const Rendering::Internal::RenderStateScope renderState;
            FilterTextureProgram& program = g_filterTextureProgram;
            // Destroyed in reverse order of declaration: first the switches and bindings are
            // reset, then renderState restores the render state, then the debug group closes. It
            // has to exist before EnableFormatSwitches so that a failing check further down also
            // switches the formats off.
            struct PassEnd
            {
                FilterTextureProgram& m_program;
                ~PassEnd()
                {
                    TexturingSystem::DisableFormatSwitches();
                    m_program.resetBindings();
                }
            } const passEnd{program};

            TexturingSystem::EnableFormatSwitches(*texture);
            RenderInterface::s_program = &program;
            Shader* defaultShader = nullptr;
            CHECK(TexturingSystem::GetDefaultFilterShader(defaultShader));
            // The size is the array's, and the group counts below come from the same two numbers,
            // so the kernel and the dispatch agree on the extent.
            program.getParameter(program.m_bufferDimensions).setValue(glm::uvec2(array->m_width, array->m_height));
            program.getParameter(program.m_textureShader).setShader(defaultShader);
            program.getParameter(program.m_blendMask).setValue(LocationOf(filter.m_blendMask));
            program.getParameter(program.m_blendChannels).setValue(filter.m_blendChannels);
            program.getParameter(program.m_blendAmount).setValue(filter.m_blendAmount);
            program.getParameter(program.m_blendMode).setValue(filter.m_blendMode);
            // Input and output are the same array, and this index picks the layer in it. A filter
            // therefore reads what earlier passes left in the slice, which makes the order of a
            // texture's filters matter.
            program.getParameter(program.m_textureIndex).setValue(uint(texture->getSliceIndex()));
            program.getParameter(program.m_inputBuffer).setTexture(array);
            program.getParameter(program.m_outputBuffer).setImage(array, 0);
            // Called after the shared parameters, so a value bound here wins. CodeFilter depends
            // on this order to put its merged shader in place of the default one.
            bindOwn(program);

            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            const uint numGroupsX = kernel.calculateNumGroupsX(array->m_width);
            const uint numGroupsY = kernel.calculateNumGroupsY(array->m_height);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, 1), DISPATCH_TEXT);
            return ERROR_CODE_NONE;
        }
    } // namespace

    BlendFilter::BlendFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene)
        : TextureFilterBase(&TypeRecordOf<BlendFilter>(), entity, system, scene)
    {
    }

    ErrorCode BlendFilter::filter(Scene&)
    {
        const Rendering::Kernel& kernel = FilterTextureProgram::GetBlendKernel();
        return RunFilterPass(*this, "Blend", kernel, [this](FilterTextureProgram& program) {
            // m_params takes an int here, a vec4 in ColorFilter and a float in GammaFilter, so the
            // type of the value has to fit the kernel chosen with it. A missing texture arrives as
            // -1.
            program.getParameter(program.m_params).setValue(LocationOf(m_colorTexture));
        });
    }

    BlurFilter::BlurFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene)
        : TextureFilterBase(&TypeRecordOf<BlurFilter>(), entity, system, scene)
    {
    }

    ErrorCode BlurFilter::filter(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    bool BlurFilter::appendContentKey(std::string& key) const
    {
        // m_blurType stays out of the key, since filter writes no texels whatever its value.
        return appendBlendKey(key);
    }

    ColorFilter::ColorFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene)
        : TextureFilterBase(&TypeRecordOf<ColorFilter>(), entity, system, scene)
    {
    }

    ErrorCode ColorFilter::filter(Scene&)
    {
        const Rendering::Kernel& kernel = FilterTextureProgram::GetColorKernel();
        return RunFilterPass(*this, "Color", kernel, [this](FilterTextureProgram& program) {
            program.getParameter(program.m_params).setValue(m_color);
        });
    }

    bool ColorFilter::appendContentKey(std::string& key) const
    {
        if (!appendBlendKey(key))
            return false;
        // Two filters with equal blend settings but different colours give different texels, so
        // the colour has to follow the blend part.
        ContentKeys::AppendKey(key, m_color);
        return true;
    }

    GammaFilter::GammaFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene)
        : TextureFilterBase(&TypeRecordOf<GammaFilter>(), entity, system, scene)
    {
    }

    ErrorCode GammaFilter::filter(Scene&)
    {
        const Rendering::Kernel& kernel = FilterTextureProgram::GetGammaKernel();
        return RunFilterPass(*this, "Gamma", kernel, [this](FilterTextureProgram& program) {
            // The gamma is passed on as it is, and the kernel takes the reciprocal. With a gamma
            // of 2, a channel of 0.25 becomes 0.25 to the power 0.5, which is 0.5.
            program.getParameter(program.m_params).setValue(m_gamma);
        });
    }

    bool GammaFilter::appendContentKey(std::string& key) const
    {
        if (!appendBlendKey(key))
            return false;
        ContentKeys::AppendKey(key, m_gamma);
        return true;
    }

    CodeFilter::CodeFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene)
        : TextureFilterBase(&TypeRecordOf<CodeFilter>(), entity, system, scene)
    {
    }

    CodeFilter::~CodeFilter()
    {
        // An identifier of 0 marks a shader that was not created, as when filter never ran or the
        // snippet did not build, so each shader is tested on its own.
        if (m_mergedShader.m_identifier != 0)
            m_mergedShader.destroy();
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
        m_bindings.release();
    }

    ErrorCode CodeFilter::filter(Scene&)
    {
        using namespace Rendering;
        // A snippet that does not build skips the filter; the same text is not tried again, so
        // its messages appear once rather than every frame.
        if (!m_failedSource.empty() && m_failedSource == m_shaderSource)
            return ERROR_CODE_NONE;
        // The snippet is built on its own first, so a broken text ends here, before constants are
        // allocated or the merger sees it.
        if (m_shader.create(m_shaderSource.c_str(), "main") != ERROR_CODE_NONE)
        {
            m_failedSource = m_shaderSource;
            // Reported as success, so that a mistake in a user's snippet skips this one filter
            // instead of handing the caller an error.
            return ERROR_CODE_NONE;
        }
        // Only the latest failure is remembered. If text A fails, B then builds and the user goes
        // back to A, A is tried once more.
        m_failedSource.clear();

        const Shader* snippet = &m_shader;
        const Procedurals::Internal::Bindings* table = &m_bindings;
        // The merger handles lists of snippets; here it gets a list of one, by the address of a
        // single pointer. The count has to come before the merge, because the merge writes the
        // constants straight into a range of that size.
        const uint constantCount = m_shader.m_source ? Procedurals::Internal::ShaderMerger::CalculateBindingCounts(
                                                           &snippet, &table, 1, nullptr, nullptr)
                                                     : 0;
        const BufferRange constants =
            constantCount ? RenderInterface::AllocateConstantBuffer<Size16>(constantCount) : BufferRange{};
        glm::uvec4* constantData = Rendering::Internal::MappedRange<glm::uvec4>(constants);
        // A snippet without parameters has an empty range and may have a null pointer. A null is
        // an error only when constants were asked for; going on would let the merger write through
        // it.
        if (constantCount != 0 && !constantData)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u code filter constants", constantCount);
        Procedurals::Internal::ShaderMerger merger{};
        // Fills m_mergedShader with the rewritten snippet and constantData with its parameter
        // values. Both have to be ready before the pass below binds them.
        merger.merge(&snippet, &table, 1, &m_mergedShader, constantData, nullptr, nullptr);

        // RunFilterPass calls the lambda before it returns, so capturing the local constants by
        // reference holds. The lambda must not be stored for later.
        return RunFilterPass(*this, "Code", FilterTextureProgram::GetCodeKernel(),
                             [this, &constants](FilterTextureProgram& program) {
                                 program.getParameter(program.m_constantBuffer)
                                     .setBuffer(constants.m_texture, constants.m_start, constants.m_count);
                                 program.getParameter(program.m_textureShader).setShader(&m_mergedShader);
                             });
    }

    bool CodeFilter::appendContentKey(std::string& key) const
    {
        // The snippet's text and its table both enter the key, so editing either one changes it.
        // The && leaves the snippet out when the blend part has already failed.
        return appendBlendKey(key) && ContentKeys::AppendSnippetKey(key, m_shaderSource.c_str(), &m_bindings);
    }
}
