/*
 * Mirrors the editable properties of shading nodes into the material components that do the
 * shading. Constructors register the properties with their help, ranges and editors; the base
 * registers the common ones, and some nodes take part of them out again. An update starts by
 * syncing the node's components, then resolves linked textures, materials or generators once, and
 * finally writes the values into each component. Nodes with generators gather them into a shared
 * list before writing, and the code node refreshes its shader before it reads the source.
 */
#include "Runtime/ShadingComponentNodes.h"

#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/Runtime.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

#include <algorithm>

namespace Runtime
{
    namespace
    {
        using Shading::MaterialComponentBase;

        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* NOISE_GROUP = "Noise properties";
        constexpr const char* GRADIENT_GROUP = "Gradient properties";
        constexpr const char* IMAGE_GROUP = "Image properties";
        constexpr const char* COLOR_RAMP_HELP = "The generators to be used as color ramp.";

        constexpr const char* CODE_HELP = "The shading code node allows to script the material properties of\r\na "
                                          "surface via the use of some GLSL code that is invoked per-pixel.";
        constexpr const char* CODE_REFERENCE =
            "The shader for a code shading node must have the following kernel signature:\r\n\r\nvoid main(Surface "
            "surface, inout Material material);\r\n\r\nWhere `surface' describes the properties of the surface at the "
            "hit point and `material' the shading properties populated from the originating material.\r\n\r\nThe "
            "input values are structured as such:\r\n\r\nstruct Surface\r\n{\r\n  vec3 m_normal;\t\t\t\t // "
            "World-space normal.\r\n  vec2 m_texcoords;\t\t\t// UV coordinates.\r\n  vec3 m_objectPosition;\t// "
            "Local-space position.\r\n  vec3 m_worldPosition;\t // World-space position.\r\n  vec3 m_shadingLayer;\t  "
            "// Shading layer value.\r\n};\r\n\r\nand input/output properties as such:\r\n\r\nstruct Material\r\n{\r\n "
            " vec3 m_albedo;\r\n  vec3 m_emissivity;\r\n  float m_metallicity;\r\n  float m_roughness;\r\n  float "
            "m_ao;\r\n};";
        constexpr const char* IMAGE_HELP =
            "The image node allows to input a given texture as an image into the shading network.";
        constexpr const char* SLICE_COMBINER_HELP =
            "The slice combiner node allows to combine slices of two distinct\r\nsource materials.\r\n\r\nNote that "
            "any shader attached to the dependent material will be\r\nignored.";
        constexpr const char* STOCHASTIC_TILING_HELP = "The stochastic tiling node allows to tile a texture "
                                                       "without\r\nrepeating using stochastic tiling and blending.";
        constexpr const char* TRIPLANAR_HELP = "The triplanar mapping node allows to project a texture onto\r\nan "
                                               "arbitrary surface using triplanar mapping.";

        // Sizes the label array in EditOutputChannels and sets how many mask bits get a checkbox;
        // half of it is the length of a column.
        constexpr uint OUTPUT_CHANNEL_COUNT = 6;

        // Takes the name that registerProperty returns, so the two calls can be nested. The name
        // must belong to a registered property, since the lookup result is used directly.
        void SetEditor(NodeBase& node, const char* name, CustomEditCallback edit)
        {
            node.findProperty(name)->m_customEdit = edit;
        }

        // The three placement properties, which the uniform components have no use for.
        void UnregisterTransform(NodeBase& node)
        {
            // Only the properties go away. The members keep their defaults, and copyBaseValues
            // still copies them to the component.
            node.unregisterProperty("m_translate");
            node.unregisterProperty("m_rotate");
            node.unregisterProperty("m_scale");
        }

        // The nodes that use a ramp share this, so the property has the same name and help in each
        // of them.
        void RegisterColorRamp(NodeBase& node, NodeRef<NODE_SYSTEM_GENERATORS>& ramp)
        {
            Describe(node, node.registerProperty("m_colorRamp", &ramp), COLOR_RAMP_HELP);
        }
    }

    // Returns an empty handle when there is no link, when the linked node is gone, or when it is
    // not a shading entity.
    ObjectRef<Material> GetLinkedMaterial(const APIBase& api, const NodeRefBase& link)
    {
        if (link.getCount() == 0)
            return {};
        // Only the first link counts; further ones are ignored.
        const Node* record = api.findNode(link.getLink(0));
        const NodeBase* node = record ? record->m_object : nullptr;
        // The system alone is not enough: the shading components here belong to the same system
        // but are of the component kind, and casting one of them to ShadingEntityNodeBase would be
        // invalid.
        if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_SHADING)
            return {};
        // A copy keeps the id only while the material lives.
        return static_cast<const ShadingEntityNodeBase*>(node)->m_object;
    }

    // ---- Base ----

    ShadingComponentNodeBase::ShadingComponentNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_SHADING)
    {
        Describe(*this, registerProperty("m_useShadingLayerAsBlendMask", &m_useShadingLayerAsBlendMask),
                 "Whether to use the shading layer as a blend mask.");
        SetEditor(*this, registerProperty("m_mode", &m_mode), &EditMode);
        SetEditor(*this, registerProperty("m_blendMode", &m_blendMode), &Internal::EditBlendModeDefaultReplace);
        SetFloatRange(*this, registerProperty("m_blendAmount, 0.0f, 1.0f", &m_blendAmount), 0.0f, 1.0f);
        SetEditor(*this, registerProperty("m_blendChannels", &m_blendChannels), &Internal::EditChannelsRGB);
        NodeProperty& outputs =
            Describe(*this, registerProperty("m_outputChannels", &m_outputChannels),
                     "The set of channels to be writing to.\r\n\r\nThe shading layer can be used to output shading "
                     "values\r\nthat can be re-used by subsequent nodes to form more\r\nsophisticated shading "
                     "networks.");
        // Replaces the plain number field with checkboxes, one for each bit of the mask.
        outputs.m_customEdit = &EditOutputChannels;
        // Registered for all shading nodes at first. Derived constructors that do not want the
        // placement remove it, which works because the base constructor has finished by then.
        Describe(*this, registerProperty("m_translate", &m_translate),
                 "The amount of translation for this shading node.", TRANSFORM_GROUP);
        Describe(*this, registerProperty("m_rotate", &m_rotate), "The amount of rotation (in degrees) to be applied.",
                 TRANSFORM_GROUP);
        Describe(*this, registerProperty("m_scale", &m_scale), "The amount of scaling for this shading node.",
                 TRANSFORM_GROUP);
    }

    // Carries over the values common to all shading components; what is specific to one type is
    // written in that node's update.
    void ShadingComponentNodeBase::copyBaseValues(MaterialComponentBase& component) const
    {
        component.m_mode = m_mode;
        component.m_blendMode = m_blendMode;
        // Clamped here as well as in the editor range, so a value set by other means stays in
        // bounds: 1.7 becomes 1 and -0.2 becomes 0. The node's own value is left alone.
        component.m_blendAmount = std::max(std::min(m_blendAmount, 1.0f), 0.0f);
        component.m_blendChannels = m_blendChannels;
        component.m_outputChannels = m_outputChannels;
        component.m_useShadingLayerAsBlendMask = m_useShadingLayerAsBlendMask;
        component.m_translate = m_translate;
        component.m_rotate = m_rotate;
        component.m_scale = m_scale;
    }

    bool ShadingComponentNodeBase::EditMode(APIBase& api, void* value, void*)
    {
        // The length is passed by hand below, so a new label needs the count of 6 changed with it.
        static const char* const LABELS[6] = {"Local position", "View position", "World position",
                                              "Normal",         "UV",            "Shading layer"};
        return Internal::EditEnumeration(api, value, LABELS, 6, MaterialComponentBase::MODE_LOCAL);
    }

    // Edits a copy of the mask and stores it only after a change, so the return value tells
    // exactly whether the user did something. The value pointer must refer to a uint.
    bool ShadingComponentNodeBase::EditOutputChannels(APIBase&, void* value, void*)
    {
        // Label i belongs to bit i, so the order here has to follow the channel bits.
        static const char* const LABELS[OUTPUT_CHANNEL_COUNT] = {" Albedo",    " Emissivity", " Metallicity",
                                                                 " Roughness", " AO",         " Shading layer"};
        constexpr uint ALL = MaterialComponentBase::OUTPUT_CHANNEL_ALL;
        uint& stored = *static_cast<uint*>(value);
        uint mask = stored;
        bool changed = false;
        // The two buttons are placed by their distance from the right edge of the content, on the
        // line of the item drawn before.
        const float right = ImGui::GetWindowContentRegionMax().x;
        ImGui::SameLine(right - 90.0f);
        if (Internal::MaskButton("All", mask == ALL))
        {
            mask = ALL;
            changed = true;
        }
        ImGui::SameLine(right - 62.0f);
        // Compares the updated mask, so a press on the first button already shows here and in the
        // checkboxes during the same frame.
        if (Internal::MaskButton("None", mask == 0))
        {
            mask = 0;
            changed = true;
        }
        ImGui::Columns(2, nullptr, false);
        for (uint i = 0; i < OUTPUT_CHANNEL_COUNT; ++i)
        {
            // With 6 channels the switch comes at i = 3: the first three boxes fill the left
            // column, the other three the right one.
            if (i == OUTPUT_CHANNEL_COUNT / 2)
                ImGui::NextColumn();
            // ImGui needs a bool to edit, so the bit is unpacked for the checkbox and folded back
            // below.
            bool on = (mask >> i) & 1u;
            if (ImGui::Checkbox(LABELS[i], &on))
            {
                // The checkbox reports a press only when its state flipped, so flipping the bit
                // keeps both in step. A press on bit 2 turns mask 5 into 1, and another turns it
                // back into 5.
                mask ^= 1u << i;
                changed = true;
            }
        }
        // Goes back to one column; otherwise the widgets drawn next would land in this layout.
        ImGui::Columns(1);
        if (!changed)
            return false;
        stored = mask;
        return true;
    }

    // Fills the list that writeGenerators reads, so an update has to call this first. Gathering
    // once serves all components of the node.
    void GeneratorShadingNodeBase::gatherGenerators(APIBase& api, NodeRefBase& links)
    {
        GatherGeneratorNodes(m_generatorNodes, api, links);
    }

    void GeneratorShadingNodeBase::writeGenerators(MaterialComponentBase& component) const
    {
        // The component lives on between updates, so without this the same generators would be
        // added again each time.
        component.m_generators.clear();
        for (NodeBase* node : m_generatorNodes)
        {
            // Every node of the generator family derives from the generator base.
            GeneratorNodeBase& generator = *static_cast<GeneratorNodeBase*>(node);
            // Passes the addresses of the generator node's own code and parameters, not of copies
            // made here.
            component.addGenerator(&generator.m_code, &generator.m_parameters);
        }
    }

    // ---- Uniform components ----

    ColorShadingNode::ColorShadingNode() : ShadingComponentNodeBase(&TypeRecordOf<ColorShadingNode>())
    {
        m_displayName = "Color";
        SetEditor(*this, registerProperty("m_color", &m_color), &Internal::EditColorPicker);
        // Works only after the base constructor has registered the three properties, which is so
        // in this body.
        UnregisterTransform(*this);
    }

    void ColorShadingNode::update(APIBase& api)
    {
        syncComponents<Shading::ColorMaterialComponent>(api);
        // Each channel is limited on its own: (1.5, 0.5, -0.2) is written as (1, 0.5, 0). The
        // property keeps what was entered.
        const glm::vec3 color = glm::clamp(m_color, glm::vec3(0.0f), glm::vec3(1.0f));
        forEachComponent<Shading::ColorMaterialComponent>([&](auto& component) { component.m_color = color; });
    }

    ConstantShadingNode::ConstantShadingNode() : ShadingComponentNodeBase(&TypeRecordOf<ConstantShadingNode>())
    {
        m_displayName = "Constant";
        SetFloatRange(*this, registerProperty("m_constant, 0.0f, 1.0f", &m_constant), 0.0f, 1.0f);
        UnregisterTransform(*this);
    }

    void ConstantShadingNode::update(APIBase& api)
    {
        syncComponents<Shading::ConstantMaterialComponent>(api);
        // Limits the value that reaches the components, whatever the property holds; 1.2 is
        // written as 1.
        const float constant = std::clamp(m_constant, 0.0f, 1.0f);
        forEachComponent<Shading::ConstantMaterialComponent>([&](auto& component) { component.m_constant = constant; });
    }

    DomainWarpingNode::DomainWarpingNode() : ShadingComponentNodeBase(&TypeRecordOf<DomainWarpingNode>())
    {
        m_displayName = "Domain warping";
    }

    void DomainWarpingNode::update(APIBase& api)
    {
        // This node adds no properties of its own, so there is nothing further to write after the
        // sync.
        syncComponents<Shading::DomainWarpingMaterialComponent>(api);
    }

    // ---- Components with generators ----

    FractalNoiseShadingNode::FractalNoiseShadingNode()
        : GeneratorShadingNodeBase(&TypeRecordOf<FractalNoiseShadingNode>())
    {
        m_displayName = "Fractal noise";
        RegisterColorRamp(*this, m_colorRamp);
        NodeProperty& octaves = Describe(*this, registerProperty("m_numOctaves, 1, 6", &m_numOctaves), nullptr, NOISE_GROUP);
        // The octave count is an unsigned property, so its limits go into the uint fields rather
        // than through SetFloatRange.
        octaves.m_uintMin = 1;
        octaves.m_uintMax = 6;
    }

    void FractalNoiseShadingNode::update(APIBase& api)
    {
        syncComponents<Shading::FractalNoiseMaterialComponent>(api);
        // Has to come before the loop, where writeGenerators reads the gathered list for each
        // component.
        gatherGenerators(api, m_colorRamp);
        forEachComponent<Shading::FractalNoiseMaterialComponent>([&](auto& component) {
            writeGenerators(component);
            component.m_numOctaves = m_numOctaves;
        });
    }

    GradientShadingNode::GradientShadingNode() : GeneratorShadingNodeBase(&TypeRecordOf<GradientShadingNode>())
    {
        m_displayName = "Gradient";
        Describe(*this, registerProperty("m_grayscaleGradient", &m_grayscaleGradient), nullptr, GRADIENT_GROUP);
        Describe(*this, registerProperty("m_invertGradient", &m_invertGradient), nullptr, GRADIENT_GROUP);
        // Describe returns the property itself, so the editor can be attached in the same
        // statement. The null help leaves just the group to be set.
        Describe(*this, registerProperty("m_gradientMode", &m_gradientMode), nullptr, GRADIENT_GROUP).m_customEdit =
            &Internal::EditWrapMode;
        Describe(*this, registerProperty("m_power", &m_power), nullptr, GRADIENT_GROUP);
        Describe(*this, registerProperty("m_multiply", &m_multiply), nullptr, GRADIENT_GROUP);
        Describe(*this, registerProperty("m_offset", &m_offset), nullptr, GRADIENT_GROUP);
        RegisterColorRamp(*this, m_colorRamp);
    }

    // Follows the same order as the other generator nodes: sync, gather, then write. The ramp is
    // rebuilt in each component, and the gradient settings are copied unchanged.
    void GradientShadingNode::update(APIBase& api)
    {
        syncComponents<Shading::GradientMaterialComponent>(api);
        gatherGenerators(api, m_colorRamp);
        forEachComponent<Shading::GradientMaterialComponent>([&](auto& component) {
            writeGenerators(component);
            component.m_grayscaleGradient = m_grayscaleGradient;
            component.m_invertGradient = m_invertGradient;
            component.m_gradientMode = m_gradientMode;
            component.m_power = m_power;
            component.m_multiply = m_multiply;
            component.m_offset = m_offset;
        });
    }

    ImageShadingNode::ImageShadingNode() : GeneratorShadingNodeBase(&TypeRecordOf<ImageShadingNode>())
    {
        m_displayName = "Image";
        m_description = IMAGE_HELP;
        // Overrides the inherited mode, so a new image node starts out sampling by UV coordinates.
        // It has to be set in the body, as the member belongs to the base.
        m_mode = MaterialComponentBase::MODE_TEXCOORDS;
        Describe(*this, registerProperty("m_texture", &m_texture), "The texture to be used as image.");
        Describe(*this, registerProperty("m_generators", &m_generators), "The list of generators to be used.");
        Describe(*this, registerProperty("m_power", &m_power), nullptr, IMAGE_GROUP);
        Describe(*this, registerProperty("m_multiply", &m_multiply), nullptr, IMAGE_GROUP);
        Describe(*this, registerProperty("m_offset", &m_offset), nullptr, IMAGE_GROUP);
    }

    void ImageShadingNode::update(APIBase& api)
    {
        syncComponents<Shading::ImageMaterialComponent>(api);
        gatherGenerators(api, m_generators);
        // Looked up once before the loop, so all components of the node get the same texture in
        // one update.
        const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
        forEachComponent<Shading::ImageMaterialComponent>([&](auto& component) {
            writeGenerators(component);
            component.m_texture = texture;
            component.m_power = m_power;
            component.m_multiply = m_multiply;
            component.m_offset = m_offset;
        });
    }

    VoronoiCellsNode::VoronoiCellsNode() : GeneratorShadingNodeBase(&TypeRecordOf<VoronoiCellsNode>())
    {
        m_displayName = "Voronoi cells";
        Describe(*this, registerProperty("m_noiseMode", &m_noiseMode), nullptr, NOISE_GROUP).m_customEdit =
            &EditNoiseMode;
        Describe(*this, registerProperty("m_noisePower", &m_noisePower), nullptr, NOISE_GROUP);
        Describe(*this, registerProperty("m_noiseOffset", &m_noiseOffset), nullptr, NOISE_GROUP);
        NodeProperty& threshold =
            Describe(*this, registerProperty("m_noiseThreshold, 0.0f, 1.0f", &m_noiseThreshold), nullptr, NOISE_GROUP);
        // Sets the limits of the property by hand, because Describe has already returned the
        // property to work on.
        threshold.m_floatMin = 0.0f;
        threshold.m_floatMax = 1.0f;
        RegisterColorRamp(*this, m_colorRamp);
    }

    bool VoronoiCellsNode::EditNoiseMode(APIBase& api, void* value, void*)
    {
        // As in EditMode, the array length is repeated in the call and has to change together with
        // the labels.
        static const char* const LABELS[4] = {"Cells", "F1", "F2 - F1", "F1 + F2"};
        return Internal::EditEnumeration(api, value, LABELS, 4, Shading::VoronoiCellsMaterialComponent::NOISE_MODE_CELLS);
    }

    void VoronoiCellsNode::update(APIBase& api)
    {
        syncComponents<Shading::VoronoiCellsMaterialComponent>(api);
        gatherGenerators(api, m_colorRamp);
        // The lambda takes the component by reference, so these writes reach the component itself
        // and not a copy.
        forEachComponent<Shading::VoronoiCellsMaterialComponent>([&](auto& component) {
            writeGenerators(component);
            component.m_noiseMode = m_noiseMode;
            component.m_noisePower = m_noisePower;
            component.m_noiseOffset = m_noiseOffset;
            component.m_noiseThreshold = m_noiseThreshold;
        });
    }

    // ---- Components with a texture or another material ----

    SliceCombinerShadingNode::SliceCombinerShadingNode()
        : ShadingComponentNodeBase(&TypeRecordOf<SliceCombinerShadingNode>())
    {
        m_displayName = "Slice combiner";
        m_description = SLICE_COMBINER_HELP;
        // Replaces inherited defaults for this node only; both remain ordinary properties that the
        // user can change.
        m_blendAmount = 0.5f;
        // Starts with all output channels except the shading layer, by clearing that one bit from
        // the full mask.
        m_outputChannels = MaterialComponentBase::OUTPUT_CHANNEL_ALL & ~uint(MaterialComponentBase::OUTPUT_CHANNEL_SHADING_LAYER);
        Describe(*this, registerProperty("m_material", &m_material), "The material to be combined.");
    }

    void SliceCombinerShadingNode::update(APIBase& api)
    {
        syncComponents<Shading::SliceCombinerMaterialComponent>(api);
        // An empty handle is written too, so removing the link, or linking something other than a
        // shading entity, drops the material from the components on the next update.
        const ObjectRef<Material> material = GetLinkedMaterial(api, m_material);
        forEachComponent<Shading::SliceCombinerMaterialComponent>(
            [&](auto& component) { component.m_material = material; });
    }

    StochasticTileNode::StochasticTileNode() : ShadingComponentNodeBase(&TypeRecordOf<StochasticTileNode>())
    {
        m_displayName = "Stochastic tiling";
        m_description = STOCHASTIC_TILING_HELP;
        // Starts with UV coordinates like the image node, whereas the triplanar node below keeps
        // the inherited mode.
        m_mode = MaterialComponentBase::MODE_TEXCOORDS;
        Describe(*this, registerProperty("m_texture", &m_texture), "The texture to be tiled.");
    }

    void StochasticTileNode::update(APIBase& api)
    {
        syncComponents<Shading::StochasticTilingMaterialComponent>(api);
        // Resolved anew on each update, so a changed link reaches the components without any
        // notification.
        const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
        forEachComponent<Shading::StochasticTilingMaterialComponent>(
            [&](auto& component) { component.m_texture = texture; });
    }

    TriplanarMappingNode::TriplanarMappingNode() : ShadingComponentNodeBase(&TypeRecordOf<TriplanarMappingNode>())
    {
        m_displayName = "Triplanar mapping";
        m_description = TRIPLANAR_HELP;
        Describe(*this, registerProperty("m_texture", &m_texture), "The texture to be projected.");
        Describe(*this, registerProperty("m_sharpness", &m_sharpness), "The sharpness of the projection.",
                 "Triplanar mapping");
    }

    // Needs no generator step: the texture handle and the sharpness are all it adds to the values
    // of the base.
    void TriplanarMappingNode::update(APIBase& api)
    {
        syncComponents<Shading::TriplanarMappingMaterialComponent>(api);
        const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
        forEachComponent<Shading::TriplanarMappingMaterialComponent>([&](auto& component) {
            component.m_texture = texture;
            component.m_sharpness = m_sharpness;
        });
    }

    // ---- Code ----

    const char* const CodeShadingNode::DEFAULT_SOURCE =
        "void main(Surface surface, inout Material material)\r\n{\r\n\tvec3 p = surface.m_objectPosition;\r\n\tfloat t "
        "= (p.x + p.y + p.z);\r\n\tt = mod(1.5 * t + 0.25, 1.0);\r\n\tt = step(0.5, t);\r\n\tmaterial.m_albedo *= "
        "t;\r\n}\r\n";

    // A new node starts with a working sample that paints bands. Where the position components add
    // up to 0.2, 1.5 * 0.2 + 0.25 is 0.55, the step gives 1 and the albedo stays; where they add
    // up to 0, the 0.25 gives 0 and the albedo turns black.
    CodeShadingNode::CodeShadingNode()
        : ShadingComponentNodeBase(&TypeRecordOf<CodeShadingNode>())
        , m_common(DEFAULT_SOURCE)
    {
        m_displayName = "Code";
        m_description = CODE_HELP;
        m_codeDescription = CODE_REFERENCE;
        Describe(*this, registerProperty("m_shader", &m_shader), "The shader to be used for this shading node.");
        // The code edits the material itself: of the base only the blend-mask switch stays.
        for (const char* name : {"m_mode", "m_blendAmount", "m_blendMode", "m_blendChannels", "m_outputChannels",
                                 "m_translate", "m_rotate", "m_scale"})
            unregisterProperty(name);
        // Lets the shared code part add its own properties to this node, after those of the base
        // have been sorted out.
        m_common.registerProperties(*this);
    }

    // Brings the shader up to date first, so that the source and parameters handed to the
    // components below come from the current link.
    void CodeShadingNode::update(APIBase& api)
    {
        m_common.updateShader(api, m_shader);
        syncComponents<Shading::CodeMaterialComponent>(api);
        // May be null, which the loop treats as having no source. One lookup serves all
        // components.
        const std::string* source = m_common.getSource();
        forEachComponent<Shading::CodeMaterialComponent>([&](auto& component) {
            // A component may have no parameter block; it then still gets its source.
            if (component.m_parameters)
                m_common.writeParameters(*component.m_parameters, 0);
            // Each component receives its own copy of the text. Without a source the old text is
            // cleared, so a component does not go on with a shader the node no longer has.
            if (source)
                component.m_shaderSource = *source;
            else
                component.m_shaderSource.clear();
        });
    }
}
