#pragma once

#include "Compositing/CompositingSystem.h"
#include "Procedurals/Bindings.h"
#include "Rendering/Shader.h"
#include "Runtime/Node.h"

#include <string>

namespace Runtime
{
    // The base of the generator nodes: each keeps a GLSL snippet, void main(in vec3 uvw, inout
    // vec4 color), and its parameter table, which the nodes that link the generator hand to their
    // components by address. The table starts with the four base entries, "Mode" to
    // "BlendChannels"; a type's own entries follow them.
    class GeneratorNodeBase : public NodeBase
    {
    public:
        // What the snippet takes as its coordinate; any value past these gives (0.5, 0.5, 0.5).
        enum Mode : uint
        {
            MODE_UVW = 0,
            MODE_COLOR = 1,
            MODE_COUNT = 2,
        };

        static constexpr uint BASE_PARAMETER_COUNT = 4;

        // Every generator snippet is SNIPPET_HEADER + body + SNIPPET_TAIL: the header picks the
        // coordinate by "Mode" and starts "result" as the incoming colour, the body overwrites
        // "result", and the tail blends it into the colour by the base blend parameters.
        static constexpr const char* SNIPPET_HEADER = "void main(in vec3 uvw, inout vec4 color)\r\n"
                                                      "{\r\n"
                                                      "    vec4 result = color;\r\n"
                                                      "    switch(floatBitsToUint(Mode))\r\n"
                                                      "    {\r\n"
                                                      "    case 0:     /* MODE_UVW */\r\n"
                                                      "        break;\r\n"
                                                      "    case 1:     /* MODE_COLOR */\r\n"
                                                      "        uvw = color.xyz;\r\n"
                                                      "        break;\r\n"
                                                      "    default:    /* MODE_COUNT */\r\n"
                                                      "        uvw = vec3(0.5f);\r\n"
                                                      "        break;\r\n"
                                                      "    }\r\n";
        static constexpr const char* SNIPPET_TAIL =
            "    const uint blendMode = floatBitsToUint(BlendMode),\r\n"
            "               blendChannels = floatBitsToUint(BlendChannels);\r\n"
            "    color = Blend(color, result, blendMode, BlendAmount, blendChannels);\r\n"
            "}\r\n";

        // A type whose body has a form that also carries the slope builds a second snippet,
        // SLOPE_SNIPPET_HEADER + slope body + SLOPE_SNIPPET_TAIL: the same value, with how fast
        // it changes along two directions (the columns of "uvwSlope" and "colorSlope"), for a
        // terrain to take its normals from in one evaluation instead of three. The slope body
        // sets "resultSlope" with "result".
        static constexpr const char* SLOPE_SNIPPET_HEADER =
            "void main(in vec3 uvw, in mat2x3 uvwSlope, inout vec4 color, inout mat2x4 colorSlope)\r\n"
            "{\r\n"
            "    vec4 result = color;\r\n"
            "    mat2x4 resultSlope = colorSlope;\r\n"
            "    switch(floatBitsToUint(Mode))\r\n"
            "    {\r\n"
            "    case 0:     /* MODE_UVW */\r\n"
            "        break;\r\n"
            "    case 1:     /* MODE_COLOR */\r\n"
            "        uvw = color.xyz;\r\n"
            "        uvwSlope = mat2x3(colorSlope[0].xyz, colorSlope[1].xyz);\r\n"
            "        break;\r\n"
            "    default:    /* MODE_COUNT */\r\n"
            "        uvw = vec3(0.5f);\r\n"
            "        uvwSlope = mat2x3(0.0f);\r\n"
            "        break;\r\n"
            "    }\r\n";
        static constexpr const char* SLOPE_SNIPPET_TAIL =
            "    const uint blendMode = floatBitsToUint(BlendMode),\r\n"
            "               blendChannels = floatBitsToUint(BlendChannels);\r\n"
            "    BlendWithSlope(color, colorSlope, result, resultSlope, blendMode, BlendAmount, blendChannels);\r\n"
            "}\r\n";

        // Octave loops of the noise and ocean snippets run at most this often: a count read from
        // a file is otherwise unbounded, and every octave costs a line of text and GPU time per
        // texel.
        static constexpr uint MAX_OCTAVE_COUNT = 8;

        explicit GeneratorNodeBase(const TypeRecord* type);
        ~GeneratorNodeBase();

        // The four base values: the mode and the blend settings, the amount clamped to [0, 1] and
        // the integers as the bits the snippet reads back with floatBitsToUint.
        void writeParameters();

    protected:
        // Entry k of the type's own parameters, or null when the table has none there.
        Procedurals::Internal::BindingEntry* getOwnParameter(uint k);
        // Appends count own entries, named and of the kind given; false, the table as it was,
        // when it cannot grow.
        bool allocateOwnParameters(const char* const* names, uint count, Procedurals::Internal::BindingKind kind);
        // Makes m_code from header + body + tail, with text before the header when given; the
        // text is assembled in source.
        void buildSnippet(std::string& source, const char* body, const char* prologue = nullptr);
        // Makes m_slopeCode the same way from the slope header, body and tail.
        void buildSlopeSnippet(std::string& source, const char* body, const char* prologue = nullptr);
        // The registered property's help, group and editor, each when given; the property must
        // exist.
        NodeProperty& describe(const char* name, const char* help, const char* group = nullptr,
                               CustomEditCallback edit = nullptr, void* editData = nullptr);

    public:
        // The node's own link list: generators are linked by others and link nothing themselves.
        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE};
        Rendering::Shader m_code;
        // The snippet with its slope; empty for a type without one.
        Rendering::Shader m_slopeCode;
        Mode m_mode = MODE_UVW;
        Compositing::Internal::BlendMode m_blendMode = Compositing::Internal::BLEND_MODE_REPLACE;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = 7;
        Procedurals::Internal::Bindings m_parameters;
        // The entries before the generator's own: 4, or 0 when the table could not be made.
        uint m_baseParameterCount = 0;
    };
}

namespace Runtime::Internal
{
    // The input mode: "UVW" or "Color"; a value past them is first stored as 0.
    bool EditGeneratorMode(APIBase& api, void* value, void* userData);
    // Four floats: the full colour picker, with alpha.
    bool EditColorPicker4(APIBase& api, void* value, void* userData);
}

REFLECT_TYPE(Runtime::GeneratorNodeBase, "Runtime::GeneratorNodeBase");
REFLECT_TYPE(Runtime::GeneratorNodeBase::Mode, "Runtime::GeneratorNodeBase::Mode");
