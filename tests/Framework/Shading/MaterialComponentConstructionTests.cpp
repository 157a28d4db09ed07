/*
 * Adds every material component class to a material through the shading system and checks the
 * state each starts in: its type record, order key, parameter table and, where one is built at
 * once, its shader snippet. A table of cases pairs each class with an adder function that hides
 * its type, so one loop can handle them all. The first test puts all components on one material
 * and then looks into the resulting list by position, so the order of its cases matters. The
 * second gives the same classes materials that do not resolve and expects neither a component nor
 * a repeated message.
 */
#include "ShadingTestSupport.h"

#include "../ContainerTestSupport.h"

#include <functional>
#include <string>
#include <vector>

using namespace Shading;
using TestSupport::LogCapture;

namespace
{
    using MaterialComponentConstruction = TestSupport::ShadingSystemTestBase;

    // Keeps the order of the table, so comparing the result checks the position of each parameter
    // as well as its name.
    std::vector<std::string> ParameterNames(const MaterialComponentBase& component)
    {
        std::vector<std::string> names;
        for (uint i = 0; i < component.m_bindings.m_count; ++i)
            names.emplace_back(component.m_bindings.m_entries[i].m_name);
        return names;
    }

    // The nine parameters shared by the classes come first and a class's own follow, so the first
    // own parameter has index 9. The code component is the exception among the cases: it starts
    // with an empty table and does not use this helper.
    std::vector<std::string> BaseAnd(std::initializer_list<const char*> own)
    {
        std::vector<std::string> names = {"Mode",         "BlendMode",  "BlendAmount",
                                          "BlendChannels", "OutputChannels", "ShadingLayerAsBlendMask",
                                          "Transform1",   "Transform2", "Transform3"};
        names.insert(names.end(), own.begin(), own.end());
        return names;
    }

    // One row of expectations. The type is compared by address, which works because TypeRecordOf
    // gives one record per class.
    struct Construction
    {
        const char* name;
        std::function<MaterialComponentBase*(ShadingSystem&, const ObjectRef<Material>&)> add;
        const TypeRecord* type;
        std::vector<std::string> parameters;
        // A piece of the snippet made with the component, or null when it has none yet.
        const char* snippet;
    };

    // Wraps the templated addComponent in a function of one common type and converts the result to
    // the base class, so that different classes fit into one array.
    template <typename T>
    std::function<MaterialComponentBase*(ShadingSystem&, const ObjectRef<Material>&)> Adder()
    {
        return [](ShadingSystem& system, const ObjectRef<Material>& material) -> MaterialComponentBase* {
            return system.addComponent<T>(material);
        };
    }
}

// Each of the eleven component classes as a node makes it: appended at the end of its material's
// list with that position as its order key, its table, and the snippet of those built once.
TEST_F(MaterialComponentConstruction, EachClassStartsWithItsTableAndSnippet)
{
    // The checks after the loop reach into the list by index, gradient at 3 and code at 4, and
    // cast without a test. A case inserted or moved before them must change those indices too.
    const Construction cases[] = {
        {"colour", Adder<ColorMaterialComponent>(), &TypeRecordOf<ColorMaterialComponent>(), BaseAnd({"Color"}),
         "color.xyz = Color.xyz;"},
        {"constant", Adder<ConstantMaterialComponent>(), &TypeRecordOf<ConstantMaterialComponent>(),
         BaseAnd({"Constant"}), "color.xyz = vec3(Constant);"},
        {"fractal noise", Adder<FractalNoiseMaterialComponent>(), &TypeRecordOf<FractalNoiseMaterialComponent>(),
         BaseAnd({}), nullptr},
        {"gradient", Adder<GradientMaterialComponent>(), &TypeRecordOf<GradientMaterialComponent>(),
         BaseAnd({"GradientParams"}), nullptr},
        {"code", Adder<CodeMaterialComponent>(), &TypeRecordOf<CodeMaterialComponent>(), {}, nullptr},
        {"domain warping", Adder<DomainWarpingMaterialComponent>(), &TypeRecordOf<DomainWarpingMaterialComponent>(),
         BaseAnd({}), "    color.xyz = uvw + FBM3(uvw + FBM3(uvw) + FBM3(uvw));\r\n"},
        {"image", Adder<ImageMaterialComponent>(), &TypeRecordOf<ImageMaterialComponent>(), BaseAnd({"ImageParams"}),
         nullptr},
        {"slice combiner", Adder<SliceCombinerMaterialComponent>(), &TypeRecordOf<SliceCombinerMaterialComponent>(),
         BaseAnd({"MaterialId"}), nullptr},
        {"stochastic tiling", Adder<StochasticTilingMaterialComponent>(),
         &TypeRecordOf<StochasticTilingMaterialComponent>(), BaseAnd({"Texture"}), nullptr},
        {"triplanar mapping", Adder<TriplanarMappingMaterialComponent>(),
         &TypeRecordOf<TriplanarMappingMaterialComponent>(), BaseAnd({"Texture", "Sharpness"}), nullptr},
        {"Voronoi cells", Adder<VoronoiCellsMaterialComponent>(), &TypeRecordOf<VoronoiCellsMaterialComponent>(),
         BaseAnd({"NoiseParams"}), nullptr},
    };
    // All cases share this material, so its list grows by one with each of them and the expected
    // order key runs from 0 for the colour to 10 for the Voronoi cells.
    const ObjectRef<Material> material = addMaterial();
    float position = 0.0f;
    for (const Construction& c : cases)
    {
        MaterialComponentBase* component = c.add(*m_system, material);
        ASSERT_NE(component, nullptr) << c.name;
        EXPECT_EQ(component->m_typeRecord, c.type) << c.name;
        EXPECT_EQ(component->m_priority, position++) << c.name << ": the order key is the list position";
        EXPECT_EQ(component->m_entity.m_id, material.m_id) << c.name;
        EXPECT_EQ(ParameterNames(*component), c.parameters) << c.name;
        if (c.snippet)
        {
            // Stops the test here on a null source, since building a std::string from a null
            // pointer is undefined.
            ASSERT_NE(component->m_shader.m_source, nullptr) << c.name;
            const std::string text = component->m_shader.m_source;
            // With a start position of 0, rfind can match only at the beginning of the text, so
            // this tests for a prefix without searching the rest.
            EXPECT_EQ(text.rfind("#ifndef SHADER_BLEND_H", 0), 0u) << c.name << ": the prelude first";
            EXPECT_NE(text.find(c.snippet), std::string::npos) << c.name;
            EXPECT_NE(text.find("ShaderBlend(surface.m_shadingLayer"), std::string::npos) << c.name;
        }
    }
    // The lists are keyed by the material's id. The count shows that the components were appended
    // to one list without replacing each other.
    const ComponentList* list = m_system->m_componentLists.find(Id(material));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->m_count, std::size(cases));

    auto* code = static_cast<CodeMaterialComponent*>(list->m_entries[4].m_component);
    EXPECT_EQ(code->m_parameters, &code->m_bindings) << "the node fills the code component's own table";
    EXPECT_EQ(code->m_bindings.m_entries, nullptr) << "its storage freed";
    EXPECT_TRUE(code->m_shaderSource.empty());
    const auto* gradient = static_cast<GradientMaterialComponent*>(list->m_entries[3].m_component);
    // Index 9 is the first entry after the nine shared ones, GradientParams, which has to be bound
    // as a vector.
    EXPECT_EQ(gradient->m_bindings.m_entries[9].m_kind, uint(Procedurals::Internal::BINDING_KIND_VECTOR));
    EXPECT_EQ(gradient->m_power, 1.0f);
    EXPECT_EQ(gradient->m_compiledHash, 0u);
}

// A material that does not resolve gets no component, and each class says so once for the run.
TEST_F(MaterialComponentConstruction, ANullEntityIsToldOncePerClass)
{
    // The handle outlives its object and no longer resolves, which is a different case from the
    // default handle used below that never named anything.
    const ObjectRef<Material> gone = addMaterial();
    m_scene->destroyObject(gone);
    const std::function<MaterialComponentBase*(ShadingSystem&, const ObjectRef<Material>&)> adders[] = {
        Adder<ColorMaterialComponent>(),         Adder<ConstantMaterialComponent>(),
        Adder<FractalNoiseMaterialComponent>(),  Adder<GradientMaterialComponent>(),
        Adder<CodeMaterialComponent>(),          Adder<DomainWarpingMaterialComponent>(),
        Adder<ImageMaterialComponent>(),         Adder<SliceCombinerMaterialComponent>(),
        Adder<StochasticTilingMaterialComponent>(), Adder<TriplanarMappingMaterialComponent>(),
        Adder<VoronoiCellsMaterialComponent>(),
    };
    for (size_t i = 0; i < std::size(adders); ++i)
    {
        EXPECT_EQ(adders[i](*m_system, gone), nullptr) << i;
        // The capture begins after the first call, because whether that call logs depends on
        // whether the class has already given its message earlier in the run. The second call must
        // be silent either way.
        LogCapture log;
        EXPECT_EQ(adders[i](*m_system, ObjectRef<Material>()), nullptr) << i;
        EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 0u) << i << ": told once only";
    }
    // A refused component must not leave an empty list behind for its material.
    EXPECT_EQ(m_system->m_componentLists.m_count, 0u);
}
