#pragma once

#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/Internal/CodeNodeCommon.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>

// The seven generator node types. Each builds its snippet body once, or when its structure (a
// count or the user code) changes, and writes its parameter values in every update.
namespace Runtime
{
    // Up to eight colours spread evenly over uvw.x.
    class ColorRampGeneratorNode : public GeneratorNodeBase
    {
    public:
        static constexpr uint MAX_COLOR_COUNT = 8;

        ColorRampGeneratorNode();
        ~ColorRampGeneratorNode();

        void update(APIBase& api) override;
        // Shows the colours below the count, clamped to 1..8, and hides the others, which lose
        // their keyframes and modifier links; their values stay.
        void setColorCount(uint count);

        // The ramp body for n colours: empty for 0 and past 8.
        static void AppendRampBody(std::string& text, uint colorCount);

        uint m_colorCount = 2;
        // The count the snippet was last built for; 0 so that the first update builds.
        uint m_builtColorCount = 0;
        glm::vec4 m_colors[MAX_COLOR_COUNT];
        std::string m_source;
    };

    class ColorGeneratorNode : public GeneratorNodeBase
    {
    public:
        ColorGeneratorNode();

        void update(APIBase& api) override;

        glm::vec4 m_color{1.0f};
    };

    class ConstantGeneratorNode : public GeneratorNodeBase
    {
    public:
        ConstantGeneratorNode();

        void update(APIBase& api) override;

        float m_constant = 1.0f;
    };

    // A texturing node's texture, placed by a transform, with wrap modes and a sprite sheet.
    class ImageBasedGeneratorNode : public GeneratorNodeBase
    {
    public:
        enum ImageMode : uint
        {
            MODE_XY = 0,
            MODE_XZ = 1,
            MODE_YZ = 2,
            MODE_COUNT = 3,
        };

        enum WrapMode : uint
        {
            WRAP_MODE_CLAMP = 0,
            WRAP_MODE_REPEAT = 1,
            WRAP_MODE_MIRROR = 2,
            WRAP_MODE_COUNT = 3,
        };

        static const char* const BODY;

        ImageBasedGeneratorNode();
        ~ImageBasedGeneratorNode();

        void update(APIBase& api) override;
        // The sprite-sheet values from the index, a phase that runs once through all sprites
        // from 0 to 1, and the sheet's columns and rows: (sprite, columns bits, rows bits); w is
        // the caller's.
        static void WriteSpriteSheet(Procedurals::Internal::BindingEntry& entry, float index, const glm::vec2& dims);
        // "Transform1" to "Transform3": the rows of the composition that takes uvw into the
        // image's space, the translation in w.
        static void WriteTransform(Procedurals::Internal::BindingEntry* entries, const glm::vec3& translate,
                                   const glm::vec3& rotate, const glm::vec3& scale);

        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        ImageMode m_imageMode = MODE_XY;
        WrapMode m_wrapModeX = WRAP_MODE_CLAMP;
        WrapMode m_wrapModeY = WRAP_MODE_CLAMP;
        float m_spriteSheetIndex = 0.0f;
        glm::vec2 m_spriteSheetDims{1.0f};
        glm::vec3 m_translate{0.0f};
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
    };

    // Fractal Brownian motion over four-dimensional Perlin noise, the fourth axis moving with
    // the timeline.
    class NoiseGeneratorNode : public GeneratorNodeBase
    {
    public:
        enum NoiseType : uint
        {
            NOISE_TYPE_FBM = 0,
            NOISE_TYPE_COUNT = 1,
        };

        NoiseGeneratorNode();
        ~NoiseGeneratorNode();

        void update(APIBase& api) override;

        // The body for the octave count, which must already be clamped.
        static void AppendNoiseBody(std::string& text, uint octaveCount);
        // The same with the slope, for the slope snippet.
        static void AppendNoiseSlopeBody(std::string& text, uint octaveCount);

        NoiseType m_noiseType = NOISE_TYPE_FBM;
        float m_noiseFrequency = 1.0f;
        float m_noiseGain = 0.5f;
        float m_noiseLacunarity = 2.0f;
        float m_noiseSpeed = 1.0f;
        uint m_numOctaves = 3;
        std::string m_source;
        // What the snippet was last built for; the type starts off the only valid one so that
        // the first update builds.
        uint m_builtNoiseType = 1;
        uint m_builtOctaveCount = 0;
    };

    // A height field of choppy ocean waves.
    class OceanGeneratorNode : public GeneratorNodeBase
    {
    public:
        static const char* const PROLOGUE;
        // The octave functions with their slopes, after PROLOGUE's, for the slope snippet.
        static const char* const SLOPE_PROLOGUE;

        OceanGeneratorNode();
        ~OceanGeneratorNode();

        void update(APIBase& api) override;

        // The body for the octave count, which must already be clamped.
        static void AppendOceanBody(std::string& text, uint octaveCount);
        // The same with the slope, for the slope snippet.
        static void AppendOceanSlopeBody(std::string& text, uint octaveCount);

        float m_seaFrequency = 1.6f;
        float m_seaChoppiness = 4.0f;
        float m_seaOffset = 0.0f;
        float m_seaScale = 1.0f;
        float m_seaSpeed = 1.0f;
        uint m_seaOctaves = 5;
        std::string m_source;
        uint m_builtOctaveCount = 0xFFFFFFFFu;
    };

    // User GLSL, vec4 main(vec3 uvw), renamed after the node and guarded so that one node's
    // function is defined once however often its snippet occurs in a program.
    class CodeGeneratorNode : public GeneratorNodeBase
    {
    public:
        static const char* const DEFAULT_SOURCE;
        static const char* const CODE_REFERENCE;

        CodeGeneratorNode();
        ~CodeGeneratorNode();

        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_SHADER> m_shader;
        // The user shader's identifier when the snippet was last built.
        uint64 m_builtShaderIdentifier = 0;
        Rendering::Shader m_userShader;
        std::string m_source;
        Internal::CodeNodeCommon m_common;
        // The hash of a user text that failed to compile: it is not tried, nor reported, again
        // until the text changes.
        uint64 m_failedSourceHash = 0;
    };
}

namespace Runtime::Internal
{
    // "XY", "XZ" or "YZ"; a value past them is first stored as 0.
    bool EditImageMode(APIBase& api, void* value, void* userData);
    // "FBM"; any other value is first stored as 0.
    bool EditNoiseType(APIBase& api, void* value, void* userData);
    // An integer input whose result is clamped to 1..8.
    bool EditOctaveCount(APIBase& api, void* value, void* userData);
    // The count input of a colour ramp (the node as user data) and a strip that previews the
    // ramp; a changed count goes through the ramp's count setter.
    bool EditColorRamp(APIBase& api, void* value, void* userData);
}

REFLECT_TYPE(Runtime::ColorRampGeneratorNode, "Runtime::ColorRampGeneratorNode");
REFLECT_TYPE(Runtime::ColorGeneratorNode, "Runtime::ColorGeneratorNode");
REFLECT_TYPE(Runtime::ConstantGeneratorNode, "Runtime::ConstantGeneratorNode");
REFLECT_TYPE(Runtime::ImageBasedGeneratorNode, "Runtime::ImageBasedGeneratorNode");
REFLECT_TYPE(Runtime::ImageBasedGeneratorNode::ImageMode, "Runtime::ImageBasedGeneratorNode::ImageMode");
REFLECT_TYPE(Runtime::ImageBasedGeneratorNode::WrapMode, "Runtime::ImageBasedGeneratorNode::WrapMode");
REFLECT_TYPE(Runtime::NoiseGeneratorNode, "Runtime::NoiseGeneratorNode");
REFLECT_TYPE(Runtime::NoiseGeneratorNode::NoiseType, "Runtime::NoiseGeneratorNode::NoiseType");
REFLECT_TYPE(Runtime::OceanGeneratorNode, "Runtime::OceanGeneratorNode");
REFLECT_TYPE(Runtime::CodeGeneratorNode, "Runtime::CodeGeneratorNode");
