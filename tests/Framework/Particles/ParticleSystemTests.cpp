/*
 * Checks what the particle code registers about itself. The first test compares type records with
 * literal names and with the hash of those names; the second walks the global list of context
 * switches. Neither runs a particle pass, so the switches are seen in the state they have outside
 * one.
 */
#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleEmitters.h"
#include "Particles/ParticleRenderers.h"
#include "Particles/ParticleShaders.h"
#include "Particles/Particles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Particles;

// The reflection names that projects and tools know the particle types by.
TEST(ParticleSystemRegistrations, TypeRecordsCarryTheirReflectionNames)
{
    const struct
    {
        const TypeRecord& record;
        const char* name;
    } cases[] = {
        {TypeRecordOf<ParticleSystem>(), "Particles::ParticleSystem"},
        {TypeRecordOf<ParticleShaderBase>(), "Particles::ParticleShaderBase"},
        {TypeRecordOf<ParticleEmitterBase>(), "Particles::ParticleEmitterBase"},
        {TypeRecordOf<ParticleAffectorBase>(), "Particles::ParticleAffectorBase"},
        {TypeRecordOf<ParticleRendererBase>(), "Particles::ParticleRendererBase"},
        {TypeRecordOf<ParticleComponentBase>(), "Particles::ParticleComponentBase"},
        {TypeRecordOf<ParticleShaderBase::ShadingType>(), "Particles::ParticleShaderBase::ShadingType"},
        {TypeRecordOf<ParticleBuffers>(), "Particles::ParticleBuffers"},
        {TypeRecordOf<ShapeParticleEmitter>(), "Particles::ShapeParticleEmitter"},
        {TypeRecordOf<TrailParticleEmitter>(), "Particles::TrailParticleEmitter"},
        {TypeRecordOf<ShapeParticleEmitter::Shape>(), "Particles::ShapeParticleEmitter::Shape"},
        {TypeRecordOf<PointParticleRenderer>(), "Particles::PointParticleRenderer"},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(c.record.m_name, c.name);
        // The hash is computed again from the expected literal, so a record whose name was changed
        // but whose hash was not fails here even though the name matches.
        EXPECT_EQ(c.record.m_hash, HashString(c.name)) << c.name;
    }
}

// The particle passes' switches exist once each, all off outside the passes that set them.
TEST(ParticleSystemRegistrations, ShaderSwitchesAreRegisteredOff)
{
    for (const char* name : {"SORT_PARTICLES", "HAS_ANGLE_SPREAD", "HAS_AGE_COEFFICIENTS", "USE_NORMALIZE_BY_AREA"})
    {
        int found = 0;
        // The walk goes on after a match, so a switch registered twice is counted as 2 instead of
        // passing on its first entry.
        for (const Rendering::ContextSwitch* entry = Rendering::ContextSwitch::GetHead(); entry; entry = entry->m_next)
        {
            // Names are compared by their characters, since equal literals in different
            // translation units need not share an address.
            if (std::strcmp(entry->m_name, name) != 0)
                continue;
            ++found;
            EXPECT_FALSE(entry->m_enabled) << name;
        }
        EXPECT_EQ(found, 1) << name;
    }
}
