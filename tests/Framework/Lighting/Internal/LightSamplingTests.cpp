/*
 * Runs a table of light lists through LightSampling::PackLights and checks which output array each
 * light ends up in, and in what order. Each case builds its own scene, gives every light a colour
 * derived from its list position, and destroys the lights marked deleted before packing. The
 * colours read back from the packed records then identify the source lights, and the raytraced
 * count goes on to NeedsShadowRays together with the scene.
 */
#include "Lighting/Internal/LightSampling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Lighting::Internal::LightSampling;

namespace
{
    // The case table fills these fields by position, so their order must match the braces there.
    struct LightSpec
    {
        Light::Type type;
        uint flags;
        bool deleted;
    };

    constexpr uint SHADOW = Light::LIGHT_FLAG_SHADOW_CASTER;
}

// Each light that resolves lands in its class's run, in list order; only shadow-casting
// directional lights are traced; shadow rays are needed for a traced light or a sky.
TEST(LightSampling, SortsLightsIntoRasterAndRaytracedRuns)
{
    const struct
    {
        const char* name;
        std::vector<LightSpec> lights;
        bool sky;
        // Positions count deleted lights too: with light 0 deleted and light 1 kept, the expected
        // entry is 1, not 0.
        std::vector<uint> raster;    // list positions packed as raster lights, in order
        std::vector<uint> raytraced; // list positions packed as raytraced lights, in order
        bool needsShadowRays;
    } cases[] = {
        {"empty list", {}, false, {}, {}, false},
        {"empty list under a sky", {}, true, {}, {}, true},
        {"shadowed directional is traced", {{Light::TYPE_DIRECTIONAL, SHADOW, false}}, false, {}, {0}, true},
        {"shadowed point is raster", {{Light::TYPE_POINT, SHADOW, false}}, false, {0}, {}, false},
        {"shadowed point and unshadowed directional",
         {{Light::TYPE_POINT, SHADOW, false}, {Light::TYPE_DIRECTIONAL, 0, false}},
         false,
         {0, 1},
         {},
         false},
        {"the same under a sky",
         {{Light::TYPE_POINT, SHADOW, false}, {Light::TYPE_DIRECTIONAL, 0, false}},
         true,
         {0, 1},
         {},
         true},
        {"shadowed spot and area are raster",
         {{Light::TYPE_SPOT, SHADOW, false}, {Light::TYPE_AREA, SHADOW, false}},
         false,
         {0, 1},
         {},
         false},
        {"other flags beside the shadow flag", {{Light::TYPE_DIRECTIONAL, SHADOW | Light::LIGHT_FLAG_TWO_SIDED, false}},
         false, {}, {0}, true},
        {"deleted light skipped",
         {{Light::TYPE_DIRECTIONAL, SHADOW, true}, {Light::TYPE_POINT, 0, false}},
         false,
         {1},
         {},
         false},
        {"classes interleaved keep their order",
         {{Light::TYPE_POINT, 0, false},
          {Light::TYPE_DIRECTIONAL, SHADOW, false},
          {Light::TYPE_SPOT, 0, true},
          {Light::TYPE_SPOT, 0, false},
          {Light::TYPE_DIRECTIONAL, SHADOW, false}},
         false,
         {0, 3},
         {1, 4},
         true},
    };
    for (const auto& c : cases)
    {
        Scene scene;
        // The sky is not added to the reference list, so it can affect only the NeedsShadowRays
        // result.
        if (c.sky)
            scene.createObject<Sky>();
        std::vector<ObjectRef<Light>> references;
        std::vector<ObjectRef<Light>> deleted;
        for (size_t i = 0; i < c.lights.size(); ++i)
        {
            const ObjectRef<Light> reference = scene.createObject<Light>();
            Light& light = *reference.resolve();
            light.m_lightType = c.lights[i].type;
            light.m_flags = c.lights[i].flags;
            // The list position, to tell the packed records apart.
            light.m_color = glm::vec3(float(i + 1));
            references.push_back(reference);
            if (c.lights[i].deleted)
                deleted.push_back(reference);
        }
        // References to destroyed lights stay in the list, so PackLights has to step over them.
        for (const ObjectRef<Light>& reference : deleted)
            scene.destroyObject(reference);

        // The spare element keeps the check past the last record in bounds: two lights that both
        // go to raster give a count of 2, and raster[2] is still read.
        std::vector<PackedLight> raster(c.lights.size() + 1), raytraced(c.lights.size() + 1);
        const LightSampling::LightCounts counts = LightSampling::PackLights(references, raster.data(), raytraced.data());
        // The counts are asserted because the loops below index by the expected sizes; a mismatch
        // ends the whole test, including later cases.
        ASSERT_EQ(counts.m_rasterCount, c.raster.size()) << c.name;
        ASSERT_EQ(counts.m_raytracedCount, c.raytraced.size()) << c.name;
        // Adding 1 keeps position 0 distinct from an untouched record's 0. For the interleaved
        // case, raster {0, 3} must read back 1 and 4.
        for (size_t k = 0; k < c.raster.size(); ++k)
            EXPECT_EQ(raster[k].m_color.x, float(c.raster[k] + 1)) << c.name << ", raster " << k;
        for (size_t k = 0; k < c.raytraced.size(); ++k)
        {
            EXPECT_EQ(raytraced[k].m_color.x, float(c.raytraced[k] + 1)) << c.name << ", raytraced " << k;
            EXPECT_EQ(raytraced[k].m_packedType, uint(PackedLight::PACKED_TYPE_DIRECTIONAL))
                << c.name << ", raytraced " << k;
        }
        // Nothing is written past the counted records.
        EXPECT_EQ(raster[counts.m_rasterCount].m_color.x, 0.0f) << c.name;
        EXPECT_EQ(raytraced[counts.m_raytracedCount].m_color.x, 0.0f) << c.name;
        // With no traced lights the answer depends on the sky alone.
        EXPECT_EQ(LightSampling::NeedsShadowRays(scene, counts.m_raytracedCount), c.needsShadowRays) << c.name;
    }
}
