/*
 * Supplies the lighting tests with scene handles, simple geometry, components that write down what
 * is done to them, and a listener for OpenGL debug groups. The recording template wraps either
 * component base, and each overridden pass goes through one private step function that logs, adds
 * the update's requests to the system and then fails if told to. The calls land in a list shared
 * by the whole process, which tests clear themselves. The debug-group recorder works through the
 * context's single message callback and therefore listens only during its own lifetime.
 */
#pragma once

#include "Lighting/LightingSystem.h"
#include "Memory.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace TestSupport
{
    // The handle of a light record of the scene.
    inline ObjectRef<Light> LightHandle(Scene& scene, const Light& light)
    {
        // The record's position in the scene's array selects its id, so the reference must point
        // into that array; a copy of the light would give a meaningless difference.
        const Light* first = scene.getObjects<Light>();
        return ObjectRef<Light>(scene.m_lights.m_ids[&light - first], &scene.m_lights);
    }

    // A square of half size `halfSize` lying flat at height `y`.
    struct HorizontalQuad
    {
        float halfSize;
        float y;
    };

    // The quads in the vertex data store, one shape of two triangles each in the triangle
    // stream's shape buffer, in order.
    inline void UploadHorizontalQuads(Raytracing::TriangleStream& stream, std::initializer_list<HorizontalQuad> quads)
    {
        Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        // These fatal checks leave only this helper, not the test that called it; a caller that
        // depends on the quads has to look for the failure itself.
        ASSERT_NE(store, nullptr);
        const uint count = uint(quads.size());
        uint firstVertex = 0, firstIndex = 0;
        ASSERT_TRUE(store->allocateVertexBlock(4 * count, firstVertex));
        ASSERT_TRUE(store->allocateIndexBlock(6 * count, firstIndex));
        // Corners in x and z, walked around the square so that 0, 1, 2 and 0, 2, 3 split it along
        // one diagonal. With a positive half size the cross product of each triangle's first two
        // edges points down, towards negative y.
        const float corners[4][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
        // A vertex takes 12 floats, which are the 48 bytes used for the upload offset below. Only
        // the first three, the position, are filled in; the rest stay zero.
        std::vector<float> vertices(size_t(count) * 4 * 12, 0.0f);
        std::vector<uint> indices;
        std::vector<Raytracing::ShapeRecord> shapes;
        uint quadIndex = 0;
        for (const HorizontalQuad& quad : quads)
        {
            for (uint k = 0; k < 4; ++k)
            {
                float* vertex = &vertices[(quadIndex * 4 + k) * 12];
                vertex[0] = corners[k][0] * quad.halfSize;
                vertex[1] = quad.y;
                vertex[2] = corners[k][1] * quad.halfSize;
            }
            // Indices count from the start of the block allocated here, not from the start of the
            // store, which is why each shape also carries firstVertex. The second quad uses 4, 5,
            // 6, 4, 6, 7 and its shape starts at firstIndex + 6.
            const uint base = quadIndex * 4;
            indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
            shapes.push_back({firstIndex + quadIndex * 6, firstVertex});
            ++quadIndex;
        }
        glNamedBufferSubData(store->m_vertexBuffer->getBuffer(), GLintptr(firstVertex) * 48,
                             GLsizeiptr(vertices.size() * sizeof(float)), vertices.data());
        glNamedBufferSubData(store->m_indexBuffer->getBuffer(), GLintptr(firstIndex) * 4,
                             GLsizeiptr(indices.size() * sizeof(uint)), indices.data());
        ASSERT_EQ(stream.m_shapeBuffer.create(count, Rendering::CPU_ACCESS_MODE_NONE, shapes.data()), ERROR_CODE_NONE);
    }

    // What the test components did, in order: "<name>.<step>" per call.
    inline std::vector<std::string>& LightingCalls()
    {
        // A static inside an inline function is one object for the whole program, so the
        // components and the tests see the same list from whichever source file they use it.
        static std::vector<std::string> s_calls;
        return s_calls;
    }

    // A lighting component of either kind that records its steps, can fail one of them and can
    // ask for photons in its update.
    template <typename Base>
    class RecordingLightingComponent : public Base
    {
    public:
        template <typename... Args>
        explicit RecordingLightingComponent(Args&&... args) : Base(std::forward<Args>(args)...)
        {
        }
        // The name is read at destruction, so a component released after the list was cleared
        // still appears in it.
        ~RecordingLightingComponent() override { LightingCalls().push_back(m_name + ".released"); }

        ErrorCode update(Scene& scene) override { return step("update", scene); }
        ErrorCode preDraw(Scene& scene) override { return step("preDraw", scene); }
        ErrorCode drawDeferred(Scene& scene) override { return step("drawDeferred", scene); }
        ErrorCode postProcess(Scene& scene) override { return step("postProcess", scene); }

        std::string m_name;
        // The step named here returns an error, but only after it has been logged.
        std::string m_failingStep;
        uint m_photonCount = 0;
        uint m_requestFlags = 0;

    private:
        ErrorCode step(const char* name, Scene&)
        {
            LightingCalls().push_back(m_name + "." + name);
            if (std::string(name) == "update")
            {
                // The members belong to a base that depends on the template parameter, so they are
                // found only through this->. Adding and or-ing, instead of assigning, lets several
                // components contribute in one frame.
                this->m_lightingSystem->m_maxPhotonCount += m_photonCount;
                this->m_lightingSystem->m_requestFlags |= m_requestFlags;
            }
            return m_failingStep == name ? REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "%s fails", name)
                                         : ERROR_CODE_NONE;
        }
    };

    class TestLightComponent : public RecordingLightingComponent<Lighting::LightComponentBase>
    {
    public:
        TestLightComponent(const ObjectRef<Light>& light, Lighting::LightingSystem* system)
            : RecordingLightingComponent(&TypeRecordOf<Lighting::LightComponentBase>(), light, system)
        {
        }
    };

    // A standalone component whose type record is given: a stand-in for effects not built yet.
    class TestStandaloneComponent : public RecordingLightingComponent<Lighting::LightingComponentBase>
    {
    public:
        TestStandaloneComponent(const TypeRecord* typeRecord, Lighting::LightingSystem* system)
            : RecordingLightingComponent(typeRecord, system)
        {
        }
    };

    // The debug groups the application pushed while it lived.
    class DebugGroupRecorder
    {
    public:
        DebugGroupRecorder()
        {
            // Synchronous output makes the driver call back on the pushing thread, inside the push
            // itself. Without it m_onPush could run later and see another state, and the vector
            // would need a lock.
            glEnable(GL_DEBUG_OUTPUT);
            glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            glDebugMessageCallback(&Receive, this);
        }
        ~DebugGroupRecorder()
        {
            // Removes the callback and switches debug output off without restoring an earlier
            // setting, so recorders must not overlap in lifetime.
            glDebugMessageCallback(nullptr, nullptr);
            glDisable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            glDisable(GL_DEBUG_OUTPUT);
        }
        // OpenGL holds this object's address as the user pointer; a copy would receive nothing,
        // and its destructor would silence the recorder it was copied from.
        DebugGroupRecorder(const DebugGroupRecorder&) = delete;
        DebugGroupRecorder& operator=(const DebugGroupRecorder&) = delete;

        size_t count(const std::string& name) const
        {
            size_t found = 0;
            for (const std::string& group : m_groups)
                found += group == name;
            return found;
        }

        std::vector<std::string> m_groups;
        // Called with each group's name as it is pushed, for looking at the state of that moment.
        std::function<void(const std::string&)> m_onPush;

    private:
        static void GLAPIENTRY Receive(GLenum source, GLenum type, GLuint, GLenum, GLsizei length,
                                       const GLchar* message, const void* userData)
        {
            // Driver messages and the popping of groups arrive through the same callback and are
            // dropped here.
            if (source != GL_DEBUG_SOURCE_APPLICATION || type != GL_DEBUG_TYPE_PUSH_GROUP)
                return;
            auto* recorder = static_cast<DebugGroupRecorder*>(const_cast<void*>(userData));
            recorder->m_groups.emplace_back(message, length < 0 ? std::strlen(message) : size_t(length));
            // Runs after the name has been stored, so the callee already finds the new group at
            // the end of m_groups.
            if (recorder->m_onPush)
                recorder->m_onPush(recorder->m_groups.back());
        }
    };
}
