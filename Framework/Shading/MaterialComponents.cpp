/*
 * Turns the settings of material layers into shader text and parameter values. A constructor
 * appends the layer's own parameters behind the base ones in m_bindings, and compile then writes
 * current values there, where the snippet reads them by name. Layers with a fixed effect build
 * their snippet once in the constructor; those that call generators rebuild it in compile when
 * their change key differs. The code layer stands apart: its text and its whole table come from
 * the user. An own parameter is addressed by its offset from m_firstParameter, so the order of
 * appending and the offsets in compile must agree.
 */
#include "Shading/MaterialComponents.h"

#include <cstring>
#include <initializer_list>

namespace Shading
{
    namespace
    {
        using Procedurals::Internal::BindingEntry;
        using namespace Procedurals::Internal;

        // Stands for a material that no longer resolves, and reaches the shader as a bit pattern
        // like any other id.
        constexpr uint NO_HANDLE = 0xffffffffu;

        // The body lines carry no line ends of their own; the header strings do, and so are
        // appended directly.
        void AppendLines(std::string& text, std::initializer_list<const char*> lines)
        {
            for (const char* line : lines)
            {
                text += line;
                text += "\r\n";
            }
        }

        // The text holds all six channels whatever m_outputChannels says, so a change of the
        // selected channels must reach the shader through the parameters and needs no new snippet.
        void AppendChannelBlends(std::string& text)
        {
            for (uint channel = 0; channel < 6; ++channel)
                AppendChannelBlend(text, channel);
        }

        // The snippet of a component that builds it once: header, prelude, body, the six blend
        // lines and the closing brace. The text is not kept.
        void CreateFixedSnippet(MaterialComponentBase& component, const char* header,
                                std::initializer_list<const char*> body)
        {
            // The header must come first: it defines functions at file scope, while the prelude
            // opens the function that the brace at the end closes, and GLSL has no nested
            // functions.
            std::string text = header;
            text += Internal::MATERIAL_COMPONENT_PRELUDE;
            AppendLines(text, body);
            AppendChannelBlends(text);
            text += "}\r\n";
            component.m_shader.create(text.c_str());
        }

        // Rebuilds the snippet of a component that calls its generators when the change key
        // differs from that of its last build; a failed build keeps the last snippet and key.
        template <typename Component>
        ErrorCode RebuildSnippet(Component& component, uint64 key, const char* header,
                                 std::initializer_list<const char*> body)
        {
            // The key must cover whatever can change the text between two calls. Header and body
            // are constants of the component, so what remains is the generator list and the first
            // generator number; parameter values stay out, or animating one would rebuild the
            // shader every frame.
            if (key == component.m_compiledHash)
                return ERROR_CODE_NONE;
            // The text is built in the member itself and stays there afterwards. When create
            // fails, m_shaderSource therefore already holds the new text although the snippet is
            // still the previous one.
            std::string& text = component.m_shaderSource;
            text = header;
            text += Internal::MATERIAL_COMPONENT_PRELUDE;
            AppendLines(text, body);
            // The calls stand between body and blends: the body has set color by then, and
            // whatever the generators do to it still reaches the material through the blend lines.
            component.appendGeneratorCalls(text);
            AppendChannelBlends(text);
            text += "}\r\n";
            CHECK_STEP(component.m_shader.create(text.c_str()), "m_shader.create(m_shaderSource.c_str())");
            // Stored last, so that a failed build leaves the keys different and the next compile
            // tries again.
            component.m_compiledHash = key;
            return ERROR_CODE_NONE;
        }

        // Appends one own parameter behind the table; without memory the component goes without.
        void AddParameter(MaterialComponentBase& component, const char* name, uint kind)
        {
            Procedurals::Internal::Bindings& bindings = component.m_bindings;
            // The table grows by one entry at a time, and the new one is the last. If it cannot
            // grow, OwnParameter later finds no entry at that offset and the writers do nothing.
            if (bindings.resize(bindings.m_count + 1) != ERROR_CODE_NONE)
                return;
            BindingEntry& binding = bindings.m_entries[bindings.m_count - 1];
            // The name is the identifier by which the snippet text reads the value, so the two
            // must be changed together.
            SetBindingName(binding, name);
            binding.m_kind = kind;
        }

        // The own parameter at offset from the first one, or null when the table lacks it.
        BindingEntry* OwnParameter(MaterialComponentBase& component, uint offset)
        {
            // With a first parameter of 9, offset 1 means entry 10, which exists only when the
            // table counts at least 11 entries. The pointer goes straight into the table, so it
            // should not be kept across a resize.
            const uint index = component.m_firstParameter + offset;
            return index < component.m_bindings.m_count ? &component.m_bindings.m_entries[index] : nullptr;
        }

        void WriteFloat(MaterialComponentBase& component, uint offset, float value)
        {
            if (BindingEntry* binding = OwnParameter(component, offset))
                SetBindingFloat(*binding, value);
        }

        // For values that the snippet recovers with floatBitsToUint. WriteFloat would convert
        // instead: handles above 2^24 would lose low bits, and even small ones would arrive as the
        // bit pattern of a float.
        void WriteUint(MaterialComponentBase& component, uint offset, uint value)
        {
            if (BindingEntry* binding = OwnParameter(component, offset))
                SetBindingUint(*binding, value);
        }

        // Power, multiply, offset and a fourth word as its bits.
        void WriteShapedParameters(MaterialComponentBase& component, float power, float multiply, float offset,
                                   uint word)
        {
            if (BindingEntry* binding = OwnParameter(component, 0))
            {
                // The vector goes first because it sets all four components; the zero in the last
                // one only holds the place that the next line fills.
                SetBindingVector(*binding, {power, multiply, offset, 0.0f});
                // Copies bits, not the value. The word 5 must read as 5 after floatBitsToUint;
                // assigned as 5.0f it would read as 1084227584.
                std::memcpy(&binding->m_value[3], &word, sizeof(word));
            }
        }

        // The texture-array location of the texture, all ones when it is gone.
        uint TextureHandle(const ObjectRef<Texture>& texture)
        {
            // Asked anew on each compile that uses a texture, so another texture, or one that has
            // gone, changes only a parameter and not the snippet.
            return Texture::GetArrayLocation(texture);
        }

        uint MaterialHandle(const ObjectRef<Material>& material)
        {
            // The pointer is used at once and not kept, since the reference may stop resolving
            // between two frames.
            const Material* record = material.resolve();
            return record ? record->m_id : NO_HANDLE;
        }

        // The include guard lets the text occur several times in one shader and still define its
        // functions once. TriangleGrid splits each skewed cell along its diagonal. A fraction of
        // (0.2, 0.3) gives temp.z = 0.5 and the weights 0.5, 0.3, 0.2 around baseId; (0.7, 0.6)
        // gives temp.z = -0.3, so the other half is taken with the weights 0.3, 0.4, 0.3. Both
        // sets sum to one.
        const char* const STOCHASTIC_TILING_HEADER =
            "#ifndef STOCHASTING_TILING_H\r\n"
            "#define STOCHASTING_TILING_H\r\n"
            "\r\n"
            "// TriangleGrid: the three corners of the cell of a triangle grid that holds a point,\r\n"
            "// with the point's barycentric weights within that cell.\r\n"
            "//\r\n"
            "// The grid is laid over the texture coordinates at twice the square root of three\r\n"
            "// triangles per unit, so that a tile of the texture spans a few triangles.\r\n"
            "//\r\n"
            "// uv:      the texture coordinates of the point.\r\n"
            "// w1..w3:  the barycentric weights of the point, one per corner; they sum to one.\r\n"
            "// vertex1: the integer grid coordinates of the first corner;\r\n"
            "// vertex2: of the second corner;\r\n"
            "// vertex3: of the third corner.\r\n"
            "//\r\n"
            "// Each corner picks its own random offset into the texture.\r\n"
            "void TriangleGrid(in vec2 uv,\r\n"
            "    out float w1, out float w2, out float w3,\r\n"
            "    out ivec2 vertex1, out ivec2 vertex2, out ivec2 vertex3)\r\n"
            "{\r\n"
            "    uv *= 2.0f * sqrt(3.0f);\r\n"
            "\r\n"
            "    const mat2 gridToSkewedGrid = mat2(1.0f, 0.0f, -0.57735027f, 1.15470054f);\r\n"
            "    const vec2 skewedCoord = gridToSkewedGrid * uv;\r\n"
            "\r\n"
            "    const ivec2 baseId = ivec2(floor(skewedCoord));\r\n"
            "    vec3 temp = vec3(fract(skewedCoord), 0.0f);\r\n"
            "    temp.z = 1.0f - temp.x - temp.y;\r\n"
            "\r\n"
            "    if(temp.z > 0.0f)\r\n"
            "    {\r\n"
            "        w1 = temp.z;\r\n"
            "        w2 = temp.y;\r\n"
            "        w3 = temp.x;\r\n"
            "        vertex1 = baseId;\r\n"
            "        vertex2 = baseId + ivec2(0, 1);\r\n"
            "        vertex3 = baseId + ivec2(1, 0);\r\n"
            "    }\r\n"
            "    else\r\n"
            "    {\r\n"
            "        w1 = -temp.z;\r\n"
            "        w2 = 1.0f - temp.y;\r\n"
            "        w3 = 1.0f - temp.x;\r\n"
            "        vertex1 = baseId + ivec2(1, 1);\r\n"
            "        vertex2 = baseId + ivec2(1, 0);\r\n"
            "        vertex3 = baseId + ivec2(0, 1);\r\n"
            "    }\r\n"
            "}\r\n"
            "\r\n"
            "// Hash: a pseudo-random offset in [0, 1) x [0, 1) for a grid corner.\r\n"
            "//\r\n"
            "// p: the integer grid coordinates of the corner, as floats.\r\n"
            "//\r\n"
            "// The same corner always gets the same offset, so that neighbouring pixels agree\r\n"
            "// and the texture stays continuous within a triangle.\r\n"
            "vec2 Hash(in vec2 p)\r\n"
            "{\r\n"
            "    return fract(sin((p) * mat2(127.1f, 311.7f, 269.5f, 183.3f)) * 43758.5453f);\r\n"
            "}\r\n"
            "\r\n"
            "#endif //! STOCHASTING_TILING_H\r\n"
            "\r\n";

        // The search covers the 27 cells around the point. A nearer hit pushes the old F1 into F2,
        // so distances met as 0.6, 0.8, 0.4 end as F1 = 0.4 and F2 = 0.6, returned as 0.3 and
        // 0.45. Both start at 1, which caps the results at 0.75. The sine that applies the phase
        // is mapped back to 0..1, so a moving feature point stays within its own cell.
        const char* const VORONOI_HEADER =
            "#ifndef VORONOI_CELLS_H\r\n"
            "#define VORONOI_CELLS_H\r\n"
            "\r\n"
            "// VoronoiCells: cellular noise around one feature point per unit cell.\r\n"
            "//\r\n"
            "// P: the point in xyz, and in w a phase that moves the feature points.\r\n"
            "//\r\n"
            "// Returns a random value of the nearest point's cell in x, and in y and z the\r\n"
            "// distances to the nearest and the second nearest point, scaled by 0.75.\r\n"
            "vec3 VoronoiCells(in vec4 P)\r\n"
            "{\r\n"
            "    vec3 p;\r\n"
            "    vec3 Pi = floor(P.xyz);\r\n"
            "    vec3 Pf = fract(P.xyz);\r\n"
            "    float F, F1 = 1.0f, F2 = 1.0f;\r\n"
            "    for(p.z = -1.0f; p.z <= 1.0f; ++p.z)\r\n"
            "        for(p.y = -1.0f; p.y <= 1.0f; ++p.y)\r\n"
            "            for(p.x = -1.0f; p.x <= 1.0f; ++p.x)\r\n"
            "            {\r\n"
            "                vec3 Pn = Pi + p;\r\n"
            "                Pn = fract(sin(vec3(dot(Pn, vec3(127.1f, 311.7f, 251.3f)),\r\n"
            "                                    dot(Pn, vec3(269.5f, 183.3f, 478.5f)),\r\n"
            "                                    dot(Pn, vec3(307.3f, 284.9f, 154.1f)))) * 43758.5453f);\r\n"
            "                Pn = 0.5f * sin(P.w + 6.2831f * Pn) + 0.5f;\r\n"
            "                float d = length(p + Pn - Pf);\r\n"
            "                if(d < F1)\r\n"
            "                {\r\n"
            "                    F2 = F1;\r\n"
            "                    F1 = d;\r\n"
            "                    F  = fract(sin(dot(Pi + p, vec3(12.9898f, 78.233f, 31.756f))) * 43758.5453123f);\r\n"
            "                }\r\n"
            "                else if(d < F2)\r\n"
            "                    F2 = d;\r\n"
            "            }\r\n"
            "    return vec3(F, vec2(F1, F2) * 9.0f / 12.0f);\r\n"
            "}\r\n"
            "\r\n"
            "#endif //! VORONOI_CELLS_H\r\n"
            "\r\n";

        // An initializer_list only points at its array. Defined at namespace scope, the array
        // lives as long as the list, which is why these bodies can be passed by value; a list that
        // outlived its array would dangle.
        const std::initializer_list<const char*> FRACTAL_NOISE_BODY = {
            "    uvw = vec3(FBM3(uvw + FBM3(uvw + FBM3(uvw))));",
            "    color.xyz = uvw;",
        };

        // Wrapping, averaging, inverting and shaping run in this order, so pow gets a base within
        // 0..1, never a negative one. A coordinate of 1.25 becomes 1 when clamped, 0.25 when
        // repeated and 0.25 when mirrored; 0.25 mirrored becomes 0.75, as the mirror starts at 1
        // and falls to 0 at coordinate 1. An unknown mode yields 0, or 1 once inverted.
        const std::initializer_list<const char*> GRADIENT_BODY = {
            "    const uint gradientMode = floatBitsToUint(GradientParams.w);",
            "    switch(gradientMode >> 2)",
            "    {",
            "    case 0:     /* GRADIENT_MODE_CLAMP */",
            "        uvw = clamp(uvw, 0.0f, 1.0f);",
            "        break;",
            "    case 1:     /* GRADIENT_MODE_REPEAT */",
            "        uvw = mod(uvw, 1.0f);",
            "        break;",
            "    case 2:     /* GRADIENT_MODE_MIRROR */",
            "        uvw = abs(mod(uvw, 2.0f) - 1.0f);",
            "        break;",
            "    default:    /* invalid gradient mode */",
            "        uvw = vec3(0.0f);",
            "        break;",
            "    }",
            "    if(((gradientMode >> 1) & 0x1u) != 0)",
            "        uvw = vec3(dot(uvw, vec3(1.0f / 3.0f)));",
            "    if((gradientMode & 0x1u) != 0) uvw = 1.0f - uvw;",
            "    uvw = GradientParams.y * pow(uvw, vec3(GradientParams.x)) + GradientParams.z;",
            "    color.xyz = uvw;",
        };

        // The location in ImageParams.w is read as bits, the other three as numbers. A sample of
        // 0.5 with power 2, multiply 3 and offset 0.1 gives 3 * 0.25 + 0.1 = 0.85.
        const std::initializer_list<const char*> IMAGE_BODY = {
            "    color.xyz = Sample(floatBitsToUint(ImageParams.w), uvw.xy).xyz;",
            "    color.xyz = ImageParams.y * pow(color.xyz, vec3(ImageParams.x)) + ImageParams.z;",
        };

        // The threshold is tested after power and clamp: 0.5 with power 2 becomes 0.25 and turns
        // black under a threshold of 0.3. Testing uvw.x alone is enough because each of the four
        // modes has made the channels equal. Mode 2 divides by 0.75 to undo the scaling in
        // VoronoiCells, so distances of 0.3 and 0.45 differ by 0.2 before the root is taken.
        const std::initializer_list<const char*> VORONOI_BODY = {
            "    uvw = VoronoiCells(vec4(uvw, NoiseParams.y));",
            "    switch(floatBitsToUint(NoiseParams.x))",
            "    {",
            "    case 0:     /* NOISE_MODE_CELLS */",
            "        uvw = vec3(uvw.x);",
            "        break;",
            "    case 1:     /* NOISE_MODE_F1 */",
            "        uvw = vec3(uvw.y);",
            "        break;",
            "    case 2:     /* NOISE_MODE_F2_MINUS_F1 */",
            "        uvw = vec3(pow((uvw.z - uvw.y) / 0.75f, 0.6f));",
            "        break;",
            "    case 3:     /* NOISE_MODE_F1_PLUS_F2 */",
            "        uvw = vec3(0.5f * (uvw.y + uvw.z));",
            "    }",
            "    uvw = clamp(pow(uvw, vec3(NoiseParams.w)), 0.0f, 1.0f);",
            "    if(uvw.x < NoiseParams.z)",
            "        uvw = vec3(0.0f);",
            "    color.xyz = uvw;",
        };
    } // namespace

    // ---- Colour ----

    ColorMaterialComponent::ColorMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<ColorMaterialComponent>(), entity, system)
    {
        AddParameter(*this, "Color", BINDING_KIND_VECTOR);
        CreateFixedSnippet(*this, "", {"    color.xyz = Color.xyz;"});
    }

    ErrorCode ColorMaterialComponent::compile(Scene&)
    {
        // Only values are refreshed here. The snippet from the constructor reads them by name, so
        // a new colour needs no new text.
        writeParameters();
        // The fourth component is padding, as the snippet reads Color.xyz only.
        if (BindingEntry* binding = OwnParameter(*this, 0))
            SetBindingVector(*binding, {m_color, 0.0f});
        return ERROR_CODE_NONE;
    }

    // ---- Constant ----

    ConstantMaterialComponent::ConstantMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<ConstantMaterialComponent>(), entity, system)
    {
        // A single float, which the snippet spreads over the three colour channels.
        AddParameter(*this, "Constant", BINDING_KIND_NUMBER);
        CreateFixedSnippet(*this, "", {"    color.xyz = vec3(Constant);"});
    }

    ErrorCode ConstantMaterialComponent::compile(Scene&)
    {
        writeParameters();
        WriteFloat(*this, 0, m_constant);
        return ERROR_CODE_NONE;
    }

    // ---- Fractal noise ----

    FractalNoiseMaterialComponent::FractalNoiseMaterialComponent(const ObjectRef<Material>& entity,
                                                                 ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<FractalNoiseMaterialComponent>(), entity, system)
    {
    }

    // The constructor makes no snippet, because the text depends on the generators and on their
    // first number in the material's shader. The first compile whose key differs from
    // m_compiledHash builds it.
    ErrorCode FractalNoiseMaterialComponent::compile(Scene&)
    {
        writeParameters();
        return RebuildSnippet(*this, HashCombine(hashGenerators(), m_numOctaves), "", FRACTAL_NOISE_BODY);
    }

    // ---- Gradient ----

    GradientMaterialComponent::GradientMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<GradientMaterialComponent>(), entity, system)
    {
        AddParameter(*this, "GradientParams", BINDING_KIND_VECTOR);
    }

    ErrorCode GradientMaterialComponent::compile(Scene&)
    {
        writeParameters();
        // Three settings share one word: invert in bit 0, grayscale in bit 1, the mode from bit 2
        // up. Mode 2 with grayscale and without invert packs to 8 + 2 + 0 = 10, which
        // GRADIENT_BODY takes apart as 10 >> 2 = 2, then 1, then 0. A new flag would have to move
        // the mode up in both places.
        WriteShapedParameters(*this, m_power, m_multiply, m_offset,
                              (m_gradientMode << 2) | (uint(m_grayscaleGradient) << 1) | uint(m_invertGradient));
        // Power, mode and flags are missing from the key on purpose: they travel as parameters,
        // and the shader branches on them at run time.
        return RebuildSnippet(*this, hashGenerators(), "", GRADIENT_BODY);
    }

    // ---- Code ----

    CodeMaterialComponent::CodeMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<CodeMaterialComponent>(), entity, system)
        , m_parameters(&m_bindings)
    {
        // The user's bindings take the whole table.
        m_bindings.release();
        // The base entries went with the release, so there is nothing left to skip in front of the
        // user's own.
        m_firstParameter = 0;
    }

    // Does not call writeParameters, unlike the other components, because the table belongs to the
    // user's bindings here. There is no change key either: create gets the text on every compile.
    ErrorCode CodeMaterialComponent::compile(Scene&)
    {
        // A text that is missing or cannot be preprocessed leaves the component without a
        // snippet, and so out of its material's shader.
        if (!m_shaderSource.empty() && m_shader.create(m_shaderSource.c_str(), "main") == ERROR_CODE_NONE)
            return ERROR_CODE_NONE;
        // Also drops the snippet of an earlier text that did work, whereas RebuildSnippet keeps
        // its last good one.
        m_shader.destroy();
        // Reports success even then, so a mistake in the user's text costs only this layer and is
        // not passed up as an error of the update.
        return ERROR_CODE_NONE;
    }

    // ---- Domain warping ----

    DomainWarpingMaterialComponent::DomainWarpingMaterialComponent(const ObjectRef<Material>& entity,
                                                                   ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<DomainWarpingMaterialComponent>(), entity, system)
    {
        // Has no parameters of its own, so the base ones alone steer the effect, and compile has
        // nothing else to write.
        CreateFixedSnippet(*this, "", {"    color.xyz = uvw + FBM3(uvw + FBM3(uvw) + FBM3(uvw));"});
    }

    ErrorCode DomainWarpingMaterialComponent::compile(Scene&)
    {
        writeParameters();
        return ERROR_CODE_NONE;
    }

    // ---- Image ----

    ImageMaterialComponent::ImageMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<ImageMaterialComponent>(), entity, system)
    {
        AddParameter(*this, "ImageParams", BINDING_KIND_VECTOR);
    }

    ErrorCode ImageMaterialComponent::compile(Scene&)
    {
        writeParameters();
        // The texture location takes the fourth word, which the gradient uses for its packed mode.
        // Choosing another texture therefore leaves the change key alone.
        WriteShapedParameters(*this, m_power, m_multiply, m_offset, TextureHandle(m_texture));
        return RebuildSnippet(*this, hashGenerators(), "", IMAGE_BODY);
    }

    // ---- Slice combiner ----

    SliceCombinerMaterialComponent::SliceCombinerMaterialComponent(const ObjectRef<Material>& entity,
                                                                   ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<SliceCombinerMaterialComponent>(), entity, system)
    {
        m_blendAmount = 0.5f;
        // Five of the six bits, 31 in all; the shading layer is left out. Together with the amount
        // of 0.5 this replaces the base defaults, and it holds until the component's fields are
        // written again.
        m_outputChannels = OUTPUT_CHANNEL_ALBEDO | OUTPUT_CHANNEL_EMISSIVITY | OUTPUT_CHANNEL_METALLICITY |
                           OUTPUT_CHANNEL_ROUGHNESS | OUTPUT_CHANNEL_AO;
        AddParameter(*this, "MaterialId", BINDING_KIND_NUMBER);
        // Each channel of the other material is blended in right after it is read.
        std::string text = Internal::MATERIAL_COMPONENT_PRELUDE;
        // Turns the blend amount into a hard mask of 0 or 1 before the blends use it. With an
        // amount of 0.5, a coordinate sum of 1.7 leaves 0.7 and passes the edge at 0.5, giving 1;
        // a sum of 1.2 leaves 0.2 and gives 0. An amount of 1 puts the edge at 0 and passes
        // everywhere, and an amount of 0 puts it at 1, which the remainder does not reach.
        AppendLines(text, {"    Material otherMaterial = GetMaterialNoShade(floatBitsToUint(MaterialId), "
                           "surface.m_texcoords);",
                           "    blendAmount = step(1.0f - blendAmount, mod(uvw.x + uvw.y + uvw.z, 1.0f));"});
        // Indexed by channel number, in the order of the OutputChannel bits; reordering one
        // without the other would blend values into the wrong channel. The last entry hands on the
        // mask itself.
        const char* const channelValues[] = {"    color.xyz = otherMaterial.m_albedo;",
                                             "    color.xyz = otherMaterial.m_emissivity;",
                                             "    color.xyz = vec3(otherMaterial.m_metallicity);",
                                             "    color.xyz = vec3(otherMaterial.m_roughness);",
                                             "    color.xyz = vec3(otherMaterial.m_ao);",
                                             "    color.xyz = vec3(blendAmount);"};
        // AppendChannelBlends cannot serve here: color is one variable, and it has to be filled
        // anew between two blends.
        for (uint channel = 0; channel < 6; ++channel)
        {
            AppendLines(text, {channelValues[channel]});
            AppendChannelBlend(text, channel);
        }
        text += "}\r\n";
        m_shader.create(text.c_str());
    }

    ErrorCode SliceCombinerMaterialComponent::compile(Scene&)
    {
        writeParameters();
        // The snippet never names the material, only this id, so another material can be chosen
        // without a rebuild.
        WriteUint(*this, 0, MaterialHandle(m_material));
        return ERROR_CODE_NONE;
    }

    // ---- Stochastic tiling ----

    StochasticTilingMaterialComponent::StochasticTilingMaterialComponent(const ObjectRef<Material>& entity,
                                                                         ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<StochasticTilingMaterialComponent>(), entity, system)
    {
        AddParameter(*this, "Texture", BINDING_KIND_NUMBER);
        // The derivatives are taken from uv before the random offsets are added. The offsets jump
        // from one triangle to the next, so derivatives of uv1 to uv3 would be huge along the
        // edges and pick far too coarse a mip level. After smootherstep the weights need not sum
        // to one any more, hence the division.
        CreateFixedSnippet(*this, STOCHASTIC_TILING_HEADER,
                           {"    vec2 uv = uvw.xy;",
                            "    float w1, w2, w3;",
                            "    ivec2 vertex1, vertex2, vertex3;",
                            "    TriangleGrid(uv, w1, w2, w3, vertex1, vertex2, vertex3);",
                            "    vec2 dPdx = dFdx(uv);",
                            "    vec2 dPdy = dFdy(uv);",
                            "    vec2 uv1 = uv + Hash(vertex1);",
                            "    vec2 uv2 = uv + Hash(vertex2);",
                            "    vec2 uv3 = uv + Hash(vertex3);",
                            "    uint textureMap = floatBitsToUint(Texture);",
                            "    vec3 s1 = SampleGrad(textureMap, uv1, dPdx, dPdy).xyz;",
                            "    vec3 s2 = SampleGrad(textureMap, uv2, dPdx, dPdy).xyz;",
                            "    vec3 s3 = SampleGrad(textureMap, uv3, dPdx, dPdy).xyz;",
                            "    w1 = smootherstep(0.0f, 1.0f, w1);",
                            "    w2 = smootherstep(0.0f, 1.0f, w2);",
                            "    w3 = smootherstep(0.0f, 1.0f, w3);",
                            "    color.xyz = (w1 * s1 + w2 * s2 + w3 * s3) / (w1 + w2 + w3);"});
    }

    ErrorCode StochasticTilingMaterialComponent::compile(Scene&)
    {
        writeParameters();
        // Offset 0 is "Texture", this component's only own parameter; the snippet turns its bits
        // back into the location.
        WriteUint(*this, 0, TextureHandle(m_texture));
        return ERROR_CODE_NONE;
    }

    // ---- Triplanar mapping ----

    TriplanarMappingMaterialComponent::TriplanarMappingMaterialComponent(const ObjectRef<Material>& entity,
                                                                         ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<TriplanarMappingMaterialComponent>(), entity, system)
    {
        // Appended first, so it has offset 0 and "Sharpness" has offset 1; compile relies on this
        // order.
        AddParameter(*this, "Texture", BINDING_KIND_NUMBER);
        AddParameter(*this, "Sharpness", BINDING_KIND_NUMBER);
        // Each axis samples the plane across it, weighted by the normal's share on that axis. The
        // absolute value makes opposite faces weigh alike and keeps the base of pow from being
        // negative. A normal of (0.6, 0, 0.8) with sharpness 2 weighs x and z as 0.36 and 0.64;
        // sharpness 4 raises the share of z to about 0.76. The division brings the weights back to
        // a sum of one.
        CreateFixedSnippet(*this, "",
                           {"    uint textureMap = floatBitsToUint(Texture);",
                            "    vec3 x = Sample(textureMap, uvw.yz).xyz;",
                            "    vec3 y = Sample(textureMap, uvw.zx).xyz;",
                            "    vec3 z = Sample(textureMap, uvw.xy).xyz;",
                            "    vec3 w = pow(abs(surface.m_normal), vec3(Sharpness));",
                            "    color.xyz = (x * w.x + y * w.y + z * w.z) / (w.x + w.y + w.z);"});
    }

    ErrorCode TriplanarMappingMaterialComponent::compile(Scene&)
    {
        writeParameters();
        WriteUint(*this, 0, TextureHandle(m_texture));
        WriteFloat(*this, 1, m_sharpness);
        return ERROR_CODE_NONE;
    }

    // ---- Voronoi cells ----

    VoronoiCellsMaterialComponent::VoronoiCellsMaterialComponent(const ObjectRef<Material>& entity,
                                                                 ShadingSystem* system)
        : MaterialComponentBase(&TypeRecordOf<VoronoiCellsMaterialComponent>(), entity, system)
    {
        // One vector carries all four settings: mode, phase, threshold and power, in this order.
        AddParameter(*this, "NoiseParams", BINDING_KIND_VECTOR);
    }

    ErrorCode VoronoiCellsMaterialComponent::compile(Scene&)
    {
        writeParameters();
        if (BindingEntry* binding = OwnParameter(*this, 0))
        {
            SetBindingVector(*binding, {0.0f, m_noiseOffset, m_noiseThreshold, m_noisePower});
            // Must follow the vector, which sets all four components and would wipe the mode. It
            // puts the mode's bits into the first one, where the snippet reads them with
            // floatBitsToUint.
            SetBindingUint(*binding, m_noiseMode);
        }
        // The header is as constant as the body, so the generator key is enough here too.
        return RebuildSnippet(*this, hashGenerators(), VORONOI_HEADER, VORONOI_BODY);
    }
}
