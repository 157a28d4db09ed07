/*
 * Supplies a fixture that brings the renderer up and down around each GPU test, with helpers that
 * fill storage buffers and make repeatable input. The suite steps create the media root before the
 * shader cache starts and drop it after the cache ends. The per-test steps build an application,
 * reset the GL state and then initialise rendering.
 */
#pragma once

#include "Rendering/Draw.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/Rendering.h"
#include "ShaderGpuTestSupport.h"

#include <memory>
#include <random>
#include <vector>

namespace TestSupport
{
    // The frame pools and the GPU scratch pool over a GL context in the application's start-up
    // state. One media root and shader cache serve the whole suite, so each kernel variant is
    // compiled once per suite rather than once per test.
    class CommandGpuTest : public ShaderPipelineGpuTest
    {
    protected:
        static constexpr uint SCRATCH_BYTES = 1u << 20;

        static void SetUpTestSuite()
        {
            GpuTest::SetUpTestSuite();
            s_suiteMedia = std::make_unique<TemporaryMediaRoot>();
            ASSERT_EQ(Rendering::Program::InitializeShaderCache(), ERROR_CODE_NONE);
        }

        static void TearDownTestSuite()
        {
            EXPECT_EQ(Rendering::Program::TerminateShaderCache(), ERROR_CODE_NONE);
            s_suiteMedia.reset();
        }

        void SetUp() override
        {
            GpuTest::SetUp();
            // A fatal assertion leaves only the function it is in, so a failed base SetUp has to
            // be noticed here.
            if (HasFatalFailure())
                return;
            m_application = std::make_unique<Application>(TypeRecordOf<Application>());
            m_application->m_windowWidth = 64;
            m_application->m_windowHeight = 64;
            ResetGlState();
            ASSERT_EQ(Rendering::Initialize(64, 16, SCRATCH_BYTES), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            EXPECT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
            Rendering::GraphicsPipelineState::ClearCachedPipelineStateObjects();
            ResetGlState();
            m_application.reset();
        }

        // A failed create is reported without stopping, since ASSERT macros cannot be used in a
        // function that returns a value.
        template <typename T>
        static std::unique_ptr<Rendering::StorageBuffer<T>> MakeBuffer(const std::vector<T>& values)
        {
            auto buffer = std::make_unique<Rendering::StorageBuffer<T>>();
            EXPECT_EQ(buffer->create(uint(values.size()), Rendering::CPU_ACCESS_MODE_NONE, values.data()),
                      ERROR_CODE_NONE);
            return buffer;
        }

        // The limit is inclusive: 3 gives words from 0 to 3. The same seed repeats the same words
        // with one standard library.
        static std::vector<uint> RandomWords(size_t count, uint seed, uint limit = 0xFFFFFFFFu)
        {
            std::mt19937 generator(seed);
            std::uniform_int_distribution<uint> distribution(0, limit);
            std::vector<uint> values(count);
            for (uint& value : values)
                value = distribution(generator);
            return values;
        }

        static inline std::unique_ptr<TemporaryMediaRoot> s_suiteMedia;
    };
} // namespace TestSupport
