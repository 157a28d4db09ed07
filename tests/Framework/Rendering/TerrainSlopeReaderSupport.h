#pragma once
// The terrain's per-pixel slope read back from a kernel that takes it as the G-buffer pass does,
// beside central differences over a grid of the terrain, for the fixtures that check slopes.
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Shader.h"
#include "ShaderGpuTestSupport.h"

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace TestSupport
{
    // The reader's grid: TERRAIN_SLOPE_SIDE x TERRAIN_SLOPE_SIDE points over the terrain.
    constexpr uint TERRAIN_SLOPE_SIDE = 64;

    // Per grid point, what TerrainSlopeReader.comp writes.
    struct TerrainSlopeSample
    {
        // Central differences 1/8192 wide, and a quarter as wide.
        glm::vec2 m_reference;
        glm::vec2 m_finerReference;
        // The slope as the G-buffer pass takes it, and the forward differences it takes without
        // an analytic slope.
        glm::vec2 m_slope;
        glm::vec2 m_differenceSlope;
    };

    // The normal of a slope over the terrain's extent in its mesh's XZ plane (200 units: a slope
    // per unit of uv over it is the rise per unit of the mesh).
    inline glm::vec3 TerrainNormal(glm::vec2 slope)
    {
        constexpr float EXTENT = 200.0f;
        return glm::normalize(glm::vec3(-slope.x / EXTENT, 1.0f, -slope.y / EXTENT));
    }

    inline float AngleDegrees(const glm::vec3& a, const glm::vec3& b)
    {
        return std::acos(std::clamp(glm::dot(a, b), -1.0f, 1.0f)) * 57.29578f;
    }

    // How far the normals of a slope lean from the reference's, and the finer reference's: a
    // height function with kinks (the waves' crests) has no one slope there, and the width of a
    // difference picks one, so a slope is held to the reference as closely as the reference
    // agrees with itself taken a quarter as wide.
    struct SlopeAgreement
    {
        float m_worst = 0.0f;
        float m_mean = 0.0f;
        float m_worstFiner = 0.0f;
        float m_meanFiner = 0.0f;
        // How far the reference's normals lean from straight up: slopes too flat tell nothing.
        float m_steepest = 0.0f;
        bool m_finite = true;

        // Where the references agree, a little room for a forward difference's half step and the
        // heights' rounding.
        static constexpr float ROOM_DEGREES = 0.1f;

        bool holds() const
        {
            return m_finite && m_worst < 1.5f * m_worstFiner + ROOM_DEGREES &&
                   m_mean < 1.5f * m_meanFiner + 0.1f * ROOM_DEGREES;
        }

        std::string text() const
        {
            return "worst and mean degrees " + std::to_string(m_worst) + ", " + std::to_string(m_mean) +
                   "; the finer reference's " + std::to_string(m_worstFiner) + ", " + std::to_string(m_meanFiner) +
                   (m_finite ? "" : "; not finite everywhere");
        }
    };

    template <typename Sample>
    SlopeAgreement MeasureAgreement(const std::vector<Sample>& samples, glm::vec2 Sample::*slope)
    {
        SlopeAgreement agreement;
        double total = 0.0;
        double totalFiner = 0.0;
        for (const Sample& sample : samples)
        {
            const glm::vec2 value = sample.*slope;
            agreement.m_finite = agreement.m_finite && std::isfinite(value.x) && std::isfinite(value.y);
            const glm::vec3 reference = TerrainNormal(sample.m_reference);
            const float angle = AngleDegrees(reference, TerrainNormal(value));
            const float finerAngle = AngleDegrees(reference, TerrainNormal(sample.m_finerReference));
            agreement.m_worst = std::max(agreement.m_worst, angle);
            agreement.m_worstFiner = std::max(agreement.m_worstFiner, finerAngle);
            total += angle;
            totalFiner += finerAngle;
            agreement.m_steepest =
                std::max(agreement.m_steepest, AngleDegrees(reference, glm::vec3(0.0f, 1.0f, 0.0f)));
        }
        agreement.m_mean = samples.empty() ? 0.0f : float(total / double(samples.size()));
        agreement.m_meanFiner = samples.empty() ? 0.0f : float(totalFiner / double(samples.size()));
        return agreement;
    }

    class TerrainSlopeReaderProgram : public Rendering::ProgramDeclaration<TerrainSlopeReaderProgram>
    {
    public:
        static constexpr const char* s_name = "TerrainSlopeReader";

        TerrainSlopeReaderProgram() { declare(); }

        void declareParameters()
        {
            using namespace Rendering;
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_sideIndex, "Side", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_constantsIndex, "TerrainConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_terrainShaderIndex, "TerrainShader", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_sideIndex;
        uint m_constantsIndex;
        uint m_terrainShaderIndex;
    };

    // A GPU fixture that reads terrain slopes: the reader and the shaders it includes are
    // installed with the suite's media.
    template <typename Fixture>
    class TerrainSlopeReading : public Fixture
    {
    protected:
        static void SetUpTestSuite()
        {
            Fixture::SetUpTestSuite();
            Fixture::s_suiteMedia->install("TerrainSlopeReader.comp");
            for (const char* include : {"TerrainSlope.glsl", "GeneratorFunctions.glsl", "Blend.glsl"})
                Fixture::s_suiteMedia->installEngineShader(include);
        }

        // The samples of the height function in `source`, whose merged parameters (a terrain
        // shader the engine built) are `constants`.
        std::vector<TerrainSlopeSample> ReadSlopes(const std::string& source,
                                                   const std::vector<glm::uvec4>& constants = {})
        {
            static const Rendering::Kernel s_readSlopes("ReadSlopes", 64);
            constexpr uint SIDE = TERRAIN_SLOPE_SIDE;
            TerrainSlopeReaderProgram program;
            Fixture::ReloadSources(program);
            Rendering::Shader shader;
            EXPECT_EQ(shader.create(source.c_str(), "main"), ERROR_CODE_NONE);
            Rendering::StorageBuffer<TerrainSlopeSample> output;
            EXPECT_EQ(output.create(SIDE * SIDE), ERROR_CODE_NONE);
            // The block's whole 4,096 vectors, whatever part of it the shader reads.
            std::vector<glm::uvec4> block(4096, glm::uvec4(0));
            std::copy(constants.begin(), constants.begin() + std::min(constants.size(), block.size()), block.begin());
            Rendering::UniformBuffer<glm::uvec4> constantBuffer;
            EXPECT_EQ(constantBuffer.create(uint(block.size()), Rendering::CPU_ACCESS_MODE_NONE, block.data()),
                      ERROR_CODE_NONE);
            program.getParameter(program.m_outputIndex).setBuffer(&output);
            program.getParameter(program.m_sideIndex).setValue(SIDE);
            program.getParameter(program.m_constantsIndex).setBuffer(&constantBuffer);
            program.getParameter(program.m_terrainShaderIndex).setShader(&shader);
            Fixture::Dispatch(program, s_readSlopes, SIDE * SIDE / 64);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<TerrainSlopeSample> samples = ReadBuffer<TerrainSlopeSample>(output);
            program.resetBindings();
            shader.destroy();
            return samples;
        }
    };
} // namespace TestSupport
