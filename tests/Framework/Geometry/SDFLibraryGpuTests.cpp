#include "../GpuTestContext.h"
#include "../Rendering/RenderingTestSupport.h"

#include <GL/glew.h>
#include <glm/geometric.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    std::string ReadLibrary()
    {
        std::ifstream file(std::string(SOURCE_ROOT) + "/Media/Shaders/SDFLibrary.glsl");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Runs a compute program of the library and a body that writes `results`, and reads back
    // `count` floats; `points` go to the body as `points[]` (xyz of each vec4).
    std::vector<float> RunLibraryProgram(const std::string& body, size_t count,
                                         const std::vector<glm::vec3>& points = {})
    {
        const std::string source = "#version 450\nlayout(local_size_x = 1) in;\n" + ReadLibrary() +
                                   "\nlayout(std430, binding = 0) buffer Results { float results[]; };\n"
                                   "layout(std430, binding = 1) readonly buffer Points { vec4 points[]; };\n"
                                   "void main()\n{\n" +
                                   body + "}\n";
        const GLuint program = TestSupport::BuildProgram(source);
        std::vector<float> results(count, NAN);
        if (program == 0)
            return results;
        std::vector<glm::vec4> padded;
        for (const glm::vec3& p : points)
            padded.emplace_back(p, 0.0f);
        padded.resize(std::max<size_t>(padded.size(), 1));
        GLuint buffers[2] = {};
        glCreateBuffers(2, buffers);
        glNamedBufferData(buffers[0], GLsizeiptr(results.size() * sizeof(float)), results.data(), GL_DYNAMIC_READ);
        glNamedBufferData(buffers[1], GLsizeiptr(padded.size() * sizeof(glm::vec4)), padded.data(), GL_STATIC_DRAW);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
        glUseProgram(program);
        glDispatchCompute(1, 1, 1);
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glGetNamedBufferSubData(buffers[0], 0, GLsizeiptr(results.size() * sizeof(float)), results.data());
        glUseProgram(0);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
        glDeleteBuffers(2, buffers);
        glDeleteProgram(program);
        return results;
    }

    // The vec3 function of the library at every point.
    std::vector<glm::vec3> EvaluateAt(const char* function, const std::vector<glm::vec3>& points)
    {
        const std::string body = "    for (int i = 0; i < points.length(); ++i)\n    {\n        const vec3 r = " +
                                 std::string(function) +
                                 "(points[i].xyz);\n        results[3 * i] = r.x;\n        results[3 * i + 1] = r.y;\n"
                                 "        results[3 * i + 2] = r.z;\n    }\n";
        const std::vector<float> values = RunLibraryProgram(body, 3 * points.size(), points);
        std::vector<glm::vec3> results;
        for (size_t i = 0; i < points.size(); ++i)
            results.emplace_back(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
        return results;
    }

    using SDFLibraryGpuTest = GpuTest;
} // namespace

// Distances worked out by hand: outside, inside, on the far side of a corner or a rim, and the
// operators with d1 as the new component and d2 as what came before.
TEST_F(SDFLibraryGpuTest, PrimitivesAndOperatorsMatchTheirDistances)
{
    const float root3 = std::sqrt(3.0f);
    const struct
    {
        const char* expression;
        float expected;
    } cases[] = {
        {"sdBox(vec3(2.0, 0.0, 0.0), vec3(1.0))", 1.0f},
        {"sdBox(vec3(0.0), vec3(1.0, 2.0, 3.0))", -1.0f},
        {"sdBox(vec3(2.0, 3.0, 0.5), vec3(1.0))", std::sqrt(5.0f)},
        {"sdPlane(vec3(1.0, 2.0, 3.0), vec4(0.0, 1.0, 0.0, -0.5))", 1.5f},
        {"sdPlane(vec3(1.0, -2.0, 3.0), vec4(0.0, 0.0, -1.0, 1.0))", -2.0f},
        {"sdSphere(vec3(0.0, 3.0, 4.0), 2.0)", 3.0f},
        {"sdSphere(vec3(0.5, 0.0, 0.0), 2.0)", -1.5f},
        // Radius 1, half height 2, standing on y.
        {"sdCylinder(vec3(3.0, 0.0, 0.0), vec2(1.0, 2.0))", 2.0f},
        {"sdCylinder(vec3(0.0, 5.0, 0.0), vec2(1.0, 2.0))", 3.0f},
        {"sdCylinder(vec3(0.0, 6.0, 4.0), vec2(1.0, 2.0))", 5.0f},
        {"sdCylinder(vec3(0.0, 0.5, 0.0), vec2(1.0, 2.0))", -1.0f},
        {"sdOctahedron(vec3(0.0, 0.0, 3.0), 1.0)", 2.0f},
        {"sdOctahedron(vec3(1.0), 1.0)", 2.0f / root3},
        {"sdOctahedron(vec3(0.0), 1.0)", -1.0f / root3},
        // Centre line radius 2, tube radius 0.5, around y.
        {"sdTorus(vec3(3.0, 0.0, 0.0), vec2(2.0, 0.5))", 0.5f},
        {"sdTorus(vec3(0.0, 0.0, 0.0), vec2(2.0, 0.5))", 1.5f},
        {"sdTorus(vec3(0.0, 1.0, -2.0), vec2(2.0, 0.5))", 0.5f},
        {"sdTorus(vec3(2.0, 0.25, 0.0), vec2(2.0, 0.5))", -0.25f},
        {"opUnion(1.0, 2.0)", 1.0f},
        {"opSubtraction(-1.0, 0.5)", 1.0f},
        {"opSubtraction(1.0, -0.5)", -0.5f},
        {"opIntersection(1.0, -2.0)", 1.0f},
        // Equal distances blend by k / 4; ones at least k apart keep the sharp result.
        {"opSmoothUnion(1.0, 1.0, 0.5)", 0.875f},
        {"opSmoothUnion(1.0, 3.0, 0.5)", 1.0f},
        {"opSmoothUnion(2.0, 1.0, 0.0)", 1.0f},
        {"opSmoothSubtraction(-1.0, 1.0, 0.5)", 1.125f},
        {"opSmoothSubtraction(1.0, -0.5, 0.5)", -0.5f},
        {"opSmoothSubtraction(-1.0, 0.5, 0.0)", 1.0f},
        {"opSmoothIntersection(1.0, 1.0, 0.5)", 1.125f},
        {"opSmoothIntersection(3.0, 1.0, 0.5)", 3.0f},
        {"opSmoothIntersection(1.0, -2.0, -1.0)", 1.0f},
    };
    std::string body;
    for (size_t i = 0; i < std::size(cases); ++i)
        body += "    results[" + std::to_string(i) + "] = " + cases[i].expression + ";\n";
    const std::vector<float> results = RunLibraryProgram(body, std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NEAR(results[i], cases[i].expected, 1e-5f) << cases[i].expression;
}

// The curl noise against the curl of its own potential, taken on the CPU from the potential's
// values around each point, and its divergence from the curl's values there: a field without
// sources or sinks, and not one that is zero everywhere.
TEST_F(SDFLibraryGpuTest, CurlNoiseIsTheDivergenceFreeCurlOfItsPotential)
{
    const glm::vec3 points[] = {{0.1f, 0.2f, 0.3f}, {1.7f, -2.3f, 0.45f}, {-5.25f, 3.5f, 7.75f}, {12.3f, 0.0f, -4.4f}};
    const float h = 1.0f / 64.0f;
    const glm::vec3 axes[3] = {{h, 0.0f, 0.0f}, {0.0f, h, 0.0f}, {0.0f, 0.0f, h}};
    // Per point: p, then p -+ h along each axis.
    std::vector<glm::vec3> samples;
    for (const glm::vec3& p : points)
    {
        samples.push_back(p);
        for (const glm::vec3& axis : axes)
            for (float sign : {-1.0f, 1.0f})
                samples.push_back(p + sign * axis);
    }
    const std::vector<glm::vec3> curls = EvaluateAt("CurlNoise", samples);
    const std::vector<glm::vec3> potentials = EvaluateAt("SDFNoisePotential", samples);
    float largest = 0.0f;
    for (size_t i = 0; i < std::size(points); ++i)
    {
        SCOPED_TRACE(testing::Message() << "point " << i);
        const size_t base = i * 7;
        const glm::vec3 curl = curls[base];
        // Central differences of the potential, and the divergence of the curl.
        glm::vec3 potentialDifference[3];
        float divergence = 0.0f;
        float diagonal = 0.0f;
        for (uint axis = 0; axis < 3; ++axis)
        {
            const size_t minus = base + 1 + axis * 2;
            potentialDifference[axis] = (potentials[minus + 1] - potentials[minus]) / (2.0f * h);
            const float derivative = (curls[minus + 1][axis] - curls[minus][axis]) / (2.0f * h);
            divergence += derivative;
            diagonal += std::fabs(derivative);
        }
        const glm::vec3 reference(potentialDifference[1].z - potentialDifference[2].y,
                                  potentialDifference[2].x - potentialDifference[0].z,
                                  potentialDifference[0].y - potentialDifference[1].x);
        EXPECT_LT(glm::length(curl - reference), 1e-2f * std::max(1.0f, glm::length(reference)))
            << "curl (" << curl.x << ", " << curl.y << ", " << curl.z << "), reference (" << reference.x << ", "
            << reference.y << ", " << reference.z << ")";
        EXPECT_LT(std::fabs(divergence), 1e-2f * std::max(1.0f, diagonal)) << "divergence " << divergence;
        largest = std::max(largest, glm::length(curl));
    }
    EXPECT_GT(largest, 0.1f) << "the curl vanishes everywhere";
}
