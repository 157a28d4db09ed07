// Distance-function compilation of procedural objects.
//
// BM_CompileObjects/objects/threads: one procedural system update over `objects` objects of ten
// components each (six shapes with every CSG operation, a code component, a curl and a twist
// deformer and an empty group): every component refreshes its values and every object's tree
// is merged and written again, on the main thread alone (threads 1) or on a pool of 8. The text
// is the same every frame, so no shader is rebuilt: this is the per-frame cost.
//
// BM_GlCompileOfOneObject: the peer, what the driver spends once on such a text when it changes:
// one object's generated function, wrapped in a compute kernel with stand-ins for the shape and
// blend library, compiled, linked and dispatched once on llvmpipe (which makes its machine code
// at the first dispatch) with Mesa's shader cache off, so that every iteration compiles anew.
#include "Procedurals/ProceduralComponents.h"
#include "Scene.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace Procedurals;

namespace
{
    constexpr uint COMPONENTS_PER_OBJECT = 10;

    // A scene of procedural objects with their components, and the system that compiles them.
    struct ProceduralScene
    {
        explicit ProceduralScene(uint objectCount)
        {
            if (Scene::s_proceduralShaders.resize(Scene::SHADER_RECORD_COUNT) != ERROR_CODE_NONE)
                return;
            m_scene.emplace();
            m_system.emplace();
            for (uint i = 0; i < objectCount; ++i)
            {
                const ObjectRef<Procedural> procedural = m_scene->createObject<Procedural>();
                for (uint j = 0; j < 6; ++j)
                {
                    auto* shape = m_system->addComponent<ShapeProceduralComponent>(procedural);
                    if (!shape)
                        return;
                    shape->m_shape = ShapeProceduralComponent::Shape((i + j) % 6);
                    shape->m_csg = ProceduralComponentBase::CSG(j);
                    shape->m_translate = glm::vec3(float(j), 0.5f * float(i), 0.0f);
                    shape->m_rotate = glm::vec3(10.0f * float(j), 0.0f, 5.0f);
                }
                auto* code = m_system->addComponent<CodeProceduralComponent>(procedural);
                if (!code || !m_system->addComponent<CurlProceduralComponent>(procedural) ||
                    !m_system->addComponent<TwistProceduralComponent>(procedural) ||
                    !m_system->addComponent<EmptyProceduralComponent>(procedural))
                    return;
                code->m_code = "float main(in vec3 p) { return length(p - vec3(0.0f, 1.0f, 0.0f)) - 0.5f; }";
                m_objects.push_back(procedural);
            }
            m_ready = true;
        }

        ~ProceduralScene()
        {
            m_system.reset();
            m_scene.reset();
            Scene::ReleaseShaderRecords(Scene::s_proceduralShaders);
        }

        std::optional<Scene> m_scene;
        std::optional<ProceduralSystem> m_system;
        std::vector<ObjectRef<Procedural>> m_objects;
        bool m_ready = false;
    };

    void BM_CompileObjects(benchmark::State& state)
    {
        const uint objectCount = uint(state.range(0));
        const uint threads = uint(state.range(1));
        ThreadPool::Destroy();
        if (threads > 1 && ThreadPool::Create(threads) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return;
        }
        {
            ProceduralScene scene(objectCount);
            if (!scene.m_ready || scene.m_system->update(*scene.m_scene, 0.0f) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the procedural scene could not be made");
            }
            else
            {
                for (auto _ : state)
                    benchmark::DoNotOptimize(scene.m_system->update(*scene.m_scene, 0.0f));
                state.SetItemsProcessed(int64_t(state.iterations()) * objectCount);
            }
        }
        ThreadPool::Destroy();
    }
    BENCHMARK(BM_CompileObjects)
        ->ArgsProduct({{1, 10, 100}, {1, 8}})
        ->ArgNames({"objects", "threads"})
        ->Unit(benchmark::kMicrosecond);

    // Stand-ins with the library's signatures, and the kernel that runs the generated function.
    constexpr const char* KERNEL_HEAD = "#version 450\n"
                                        "layout(local_size_x = 64) in;\n"
                                        "layout(std430, binding = 0) buffer Output { float d[]; };\n"
                                        "uniform vec4 constantBuffer[64];\n"
                                        "float sdBox(vec3 p, vec3 b) { vec3 q = abs(p) - b; return length(max(q, 0.0)) + min(max(q.x, max(q.y, q.z)), 0.0); }\n"
                                        "float sdPlane(vec3 p, vec4 n) { return dot(p, n.xyz) + n.w; }\n"
                                        "float sdSphere(vec3 p, float r) { return length(p) - r; }\n"
                                        "float sdCylinder(vec3 p, vec2 h) { vec2 q = abs(vec2(length(p.xz), p.y)) - h; return min(max(q.x, q.y), 0.0) + length(max(q, 0.0)); }\n"
                                        "float sdOctahedron(vec3 p, float s) { p = abs(p); return (p.x + p.y + p.z - s) * 0.57735027; }\n"
                                        "float sdTorus(vec3 p, vec2 t) { vec2 q = vec2(length(p.xz) - t.x, p.y); return length(q) - t.y; }\n"
                                        "float opUnion(float a, float b) { return min(a, b); }\n"
                                        "float opSubtraction(float a, float b) { return max(-a, b); }\n"
                                        "float opIntersection(float a, float b) { return max(a, b); }\n"
                                        "float opSmoothUnion(float a, float b, float k) { float h = clamp(0.5 + 0.5 * (b - a) / k, 0.0, 1.0); return mix(b, a, h) - k * h * (1.0 - h); }\n"
                                        "float opSmoothSubtraction(float a, float b, float k) { float h = clamp(0.5 - 0.5 * (b + a) / k, 0.0, 1.0); return mix(b, -a, h) + k * h * (1.0 - h); }\n"
                                        "float opSmoothIntersection(float a, float b, float k) { float h = clamp(0.5 - 0.5 * (b - a) / k, 0.0, 1.0); return mix(b, a, h) + k * h * (1.0 - h); }\n"
                                        "vec3 CurlNoise(vec3 p) { return sin(p.yzx * 1.7) - cos(p.zxy * 2.3); }\n";

    void BM_GlCompileOfOneObject(benchmark::State& state)
    {
        // Read when the context is made.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        BenchmarkGlContext gl("ProceduralCompileBenchmarks");
        if (!gl.m_context)
        {
            state.SkipWithError("no GL context (run under xvfb-run)");
            return;
        }
        std::string function;
        {
            ProceduralScene scene(1);
            if (!scene.m_ready || scene.m_system->update(*scene.m_scene, 0.0f) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the procedural scene could not be made");
                return;
            }
            function = Scene::s_proceduralShaders[scene.m_objects[0].resolve()->m_id].m_shader.m_source;
        }
        // GLSL keeps "main" for the kernel itself.
        const size_t root = function.find("float main(in vec3 p)");
        function.replace(root, 10, "float sdf");
        GLuint output = 0;
        glCreateBuffers(1, &output);
        glNamedBufferStorage(output, 64 * sizeof(float), nullptr, 0);
        uint iteration = 0;
        for (auto _ : state)
        {
            // A text of its own per iteration, so that nothing can be reused.
            const std::string source = std::string(KERNEL_HEAD) + "const float ITERATION = " +
                                       std::to_string(++iteration) + ".0;\n" + function +
                                       "void main() { d[gl_LocalInvocationIndex] = sdf(vec3(float(gl_LocalInvocationIndex) "
                                       "* 0.1 + ITERATION * 0.0)); }\n";
            const char* text = source.c_str();
            const GLuint program = glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &text);
            GLint linked = 0;
            glGetProgramiv(program, GL_LINK_STATUS, &linked);
            if (!linked)
            {
                char log[2048] = {};
                glGetProgramInfoLog(program, sizeof(log), nullptr, log);
                state.SkipWithError(log);
                glDeleteProgram(program);
                break;
            }
            glUseProgram(program);
            glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, output);
            glDispatchCompute(1, 1, 1);
            glFinish();
            glUseProgram(0);
            glDeleteProgram(program);
        }
        glDeleteBuffers(1, &output);
        state.counters["text bytes"] = double(function.size());
    }
    BENCHMARK(BM_GlCompileOfOneObject)->Unit(benchmark::kMillisecond);
} // namespace
