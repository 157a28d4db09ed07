#pragma once

#include "../Compositing/CompositingTestSupport.h"
#include "ContainerTestSupport.h"
#include "Rendering/Texture.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Texturing/TextureFilters.h"
#include "Texturing/TextureGenerators.h"
#include "Texturing/TexturingSystem.h"

#include <glm/vec4.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport
{
    using TexelFunction = std::function<glm::vec4(uint x, uint y)>;

    // The texture arrays of a scene on the GL context, with a texturing system over them. Textures
    // are made with their pixels and placed by a commit of the texture cache; reads come back as
    // floats of the array's format.
    class TexturingGpuTest : public CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x400, 0x400, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::SamplerState::CreateDefaultSamplerStates(), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
            m_scene = std::make_unique<Scene>();
            m_system = std::make_unique<Texturing::TexturingSystem>();
            Scene::s_textureCacheCommitted = 0;
            m_ready = true;
        }

        void TearDown() override
        {
            if (m_ready)
            {
                m_system.reset();
                m_scene.reset();
                for (Rendering::Texture2DArray& array : Scene::s_textureCache)
                    array.destroy();
                Scene::PublishTextureCache();
                Scene::s_textureCacheCommitted = 0;
                EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
                EXPECT_EQ(Rendering::SamplerState::DestroyDefaultSamplerStates(), ERROR_CODE_NONE);
                EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            }
            CommandGpuTest::TearDown();
        }

    public:
        // A square texture of the format; with a texel function it brings its pixels (8-bit
        // values rounded to the nearest step, 16-bit ones as floats), without one it only gets a
        // slice at the next commit.
        ObjectRef<Texture> makeTexture(uint side, uint channels, uint bits, const TexelFunction& texel = nullptr)
        {
            const ObjectRef<Texture> handle = m_scene->createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
            Texture& texture = *handle.resolve();
            texture.m_width = texture.m_height = side;
            texture.m_channels = channels;
            texture.m_bitsPerChannel = bits;
            if (!texel)
                return handle;
            const size_t count = size_t(side) * side;
            if (bits == 16)
            {
                auto* pixels = static_cast<float*>(Memory::Allocate(count * 4 * sizeof(float)));
                for (uint y = 0; y < side; ++y)
                    for (uint x = 0; x < side; ++x)
                        std::memcpy(pixels + (size_t(y) * side + x) * 4, &texel(x, y)[0], 4 * sizeof(float));
                texture.m_imageData = pixels;
                return handle;
            }
            auto* pixels = static_cast<uint8*>(Memory::Allocate(count * channels));
            for (uint y = 0; y < side; ++y)
                for (uint x = 0; x < side; ++x)
                {
                    const glm::vec4 value = texel(x, y);
                    for (uint c = 0; c < channels; ++c)
                        pixels[(size_t(y) * side + x) * channels + c] = uint8(std::lround(value[int(c)] * 255.0f));
                }
            texture.m_imageData = pixels;
            return handle;
        }

        // Places the textures, as a frame before the tested ones does: the commit flag is
        // cleared again, as the next frame's start clears it.
        static void Commit()
        {
            ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
            Scene::s_textureCacheCommitted = 0;
        }

        // One mip level of the texture's slice, as RGBA floats row by row; an R8 texel reads as
        // (r, 0, 0, 1).
        static std::vector<glm::vec4> Read(const Texture& texture, uint level = 0)
        {
            const Rendering::Texture2DArray* array = Texturing::TexturingSystem::FindTextureArray(texture);
            if (!array)
            {
                ADD_FAILURE() << "the texture has no slice";
                return {};
            }
            const uint width = std::max(array->m_width >> level, 1u);
            const uint height = std::max(array->m_height >> level, 1u);
            std::vector<glm::vec4> texels(size_t(width) * height);
            glGetTextureSubImage(array->getTexture(), GLint(level), 0, 0, texture.getSliceIndex(), GLsizei(width),
                                 GLsizei(height), 1, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(glm::vec4)),
                                 texels.data());
            return texels;
        }

        // A texel value as an 8-bit array stores it.
        static glm::vec4 Quantize(const glm::vec4& value)
        {
            glm::vec4 result;
            for (int c = 0; c < 4; ++c)
                result[c] = std::round(std::clamp(value[c], 0.0f, 1.0f) * 255.0f) / 255.0f;
            return result;
        }

        // Every texel of level 0 against the expected function, within the tolerance; the first
        // miss names the case and the texel.
        static void ExpectTexels(const Texture& texture, const TexelFunction& expected, float tolerance,
                                 const std::string& name)
        {
            const std::vector<glm::vec4> texels = Read(texture);
            const uint side = uint(std::lround(std::sqrt(double(texels.size()))));
            for (uint y = 0; y < side; ++y)
                for (uint x = 0; x < side; ++x)
                {
                    const glm::vec4 want = expected(x, y);
                    const glm::vec4 got = texels[size_t(y) * side + x];
                    for (int c = 0; c < 4; ++c)
                        if (!(std::abs(got[c] - want[c]) <= tolerance))
                        {
                            ADD_FAILURE() << name << ": texel (" << x << ", " << y << ") channel " << c << " is "
                                          << got[c] << ", expected " << want[c];
                            return;
                        }
                }
        }

        std::unique_ptr<Scene> m_scene;
        std::unique_ptr<Texturing::TexturingSystem> m_system;
        bool m_ready = false;
    };

    // A generator node whose snippet is the base's frame around "result = Tint" (or another
    // body), blended into the colour by the base's mode over red, green and blue.
    class TintGeneratorNode : public Runtime::GeneratorNodeBase
    {
    public:
        static constexpr const char* TINT_BODY = "    result = Tint;\r\n";

        TintGeneratorNode(const glm::vec4& tint, uint blendMode, const char* body = TINT_BODY)
            : GeneratorNodeBase(&TypeRecordOf<TintGeneratorNode>())
        {
            m_blendMode = Compositing::Internal::BlendMode(blendMode);
            const std::string snippet = std::string(SNIPPET_HEADER) + body + SNIPPET_TAIL;
            EXPECT_EQ(m_code.create(snippet.c_str(), "main"), ERROR_CODE_NONE);
            EXPECT_EQ(m_baseParameterCount, BASE_PARAMETER_COUNT);
            EXPECT_EQ(m_parameters.resize(BASE_PARAMETER_COUNT + 1), ERROR_CODE_NONE);
            Procedurals::Internal::BindingEntry& entry = m_parameters.m_entries[BASE_PARAMETER_COUNT];
            Procedurals::Internal::SetBindingName(entry, "Tint");
            entry.m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
            setTint(tint);
        }

        void setTint(const glm::vec4& tint)
        {
            Procedurals::Internal::SetBindingVector(m_parameters.m_entries[BASE_PARAMETER_COUNT], tint);
            writeParameters();
        }

        void update(Runtime::APIBase&) override {}

        System::GeneratorReference reference() { return {&m_code, &m_parameters}; }
    };

    // The kernels of the recorded dispatches in order, each run of GenerateMip as one "Mips".
    inline std::string KernelSequence(const std::vector<RecordedPass>& passes)
    {
        std::string sequence;
        for (const RecordedPass& pass : passes)
        {
            const std::string name = pass.m_kernel == "GenerateMip" ? "Mips" : pass.m_kernel;
            if (name == "Mips" && sequence.size() >= 4 && sequence.compare(sequence.size() - 4, 4, "Mips") == 0)
                continue;
            sequence += sequence.empty() ? name : " " + name;
        }
        return sequence;
    }
} // namespace TestSupport

REFLECT_TYPE(TestSupport::TintGeneratorNode, "TestSupport::TintGeneratorNode");
