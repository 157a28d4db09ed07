#pragma once

#include "Procedurals/Bindings.h"
#include "Rendering/Shader.h"
#include "Scene.h"
#include "System/GeneratorReferences.h"

#include <glm/vec3.hpp>

#include <string>

namespace Shading
{
    class ShadingSystem;

    // Only a generator whose snippet has content takes part in a material shader and takes a
    // number there.
    inline bool IsLive(const System::GeneratorReference& generator)
    {
        return generator.m_shader && generator.m_shader->m_identifier != 0;
    }

    // One layer of a material's shader: its snippet computes a colour from the surface and
    // blends it into the selected channels of the material. The node that made the component
    // writes its fields every frame before the shading system's update, and gives it up by
    // clearing m_entity.
    class MaterialComponentBase : public System::GeneratorComponentBase
    {
    public:
        // The coordinate a component starts from; any other value leaves the material alone.
        enum Mode : uint
        {
            MODE_LOCAL = 0,
            MODE_VIEW = 1,
            MODE_WORLD = 2,
            MODE_NORMAL = 3,
            MODE_TEXCOORDS = 4,
            MODE_SHADING_LAYER = 5,
        };

        // Bits of m_outputChannels.
        enum OutputChannel : uint
        {
            OUTPUT_CHANNEL_ALBEDO = 1u << 0,
            OUTPUT_CHANNEL_EMISSIVITY = 1u << 1,
            OUTPUT_CHANNEL_METALLICITY = 1u << 2,
            OUTPUT_CHANNEL_ROUGHNESS = 1u << 3,
            OUTPUT_CHANNEL_AO = 1u << 4,
            OUTPUT_CHANNEL_SHADING_LAYER = 1u << 5,
            OUTPUT_CHANNEL_ALL = 63,
        };

        // "Mode" to "Transform3": what writeParameters fills.
        static constexpr uint BASE_PARAMETER_COUNT = 9;

        MaterialComponentBase(const TypeRecord* typeRecord, const ObjectRef<Material>& entity, ShadingSystem* system);
        ~MaterialComponentBase() override;
        MaterialComponentBase(const MaterialComponentBase&) = delete;
        MaterialComponentBase& operator=(const MaterialComponentBase&) = delete;

        // Refreshes the parameter values and, where needed, the snippet.
        virtual ErrorCode compile(Scene& scene) = 0;

        // The nine base parameters from the base fields.
        void writeParameters();
        // Gives the component up: the system deletes it at the start of its next update.
        void release() { m_entity = ObjectRef<Material>(); }
        // One call line per live generator, numbered from m_generatorBase.
        void appendGeneratorCalls(std::string& text) const;
        uint countLiveGenerators() const;
        // The change key of the generator list and of this component's first generator number.
        uint64 hashGenerators() const;

        ObjectRef<Material> m_entity;
        // The node-side record that keeps the component, null for none: a block that the system
        // deleted and handed out again tells its new keeper from the old one by it.
        const void* m_owner = nullptr;
        ShadingSystem* m_system;
        // The scene whose Material pool holds the entity; null when none does.
        Scene* m_scene;
        uint m_mode = MODE_LOCAL;
        // One of the fifteen blend modes, "Multiply" (0) to "Burn" (14); 4 is "Replace".
        uint m_blendMode = 4;
        float m_blendAmount = 1.0f;
        // Bit 0 red, bit 1 green, bit 2 blue.
        uint m_blendChannels = 7;
        uint m_outputChannels = OUTPUT_CHANNEL_ALBEDO;
        bool m_useShadingLayerAsBlendMask = false;
        glm::vec3 m_translate{0.0f};
        // In degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;
        // The number of the material shader's first "_gen_" function that this component calls.
        uint m_generatorBase = 0;
        // Where the component's own parameters start in m_bindings.
        uint m_firstParameter = 0;
    };

}

REFLECT_TYPE(Shading::MaterialComponentBase, "Shading::MaterialComponentBase");
REFLECT_TYPE(Shading::MaterialComponentBase::Mode, "Shading::MaterialComponentBase::Mode");
REFLECT_TYPE(Shading::MaterialComponentBase::OutputChannel, "Shading::MaterialComponentBase::OutputChannel");
