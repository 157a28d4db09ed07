/*
 * Keeps spline nodes and the point nodes linked to them in step with the scene. Updating a spline
 * node leaves it with one Curve in the current scene, or none while it is disabled, and writes its
 * length there. Updating a point node turns its placement into a position and a tangent and writes
 * both to its point on the Curves it is linked to. The two meet in the spline node's m_object, the
 * handle through which a point finds its Curve.
 */
#include "Runtime/SplineNodes.h"

#include "Runtime/Runtime.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

namespace Runtime
{
    namespace
    {
        constexpr float PI = 3.1415927f;
        // Tangent lengths and x components closer to 0 than this are pushed out to it.
        constexpr float MIN_TANGENT_COMPONENT = 0.0001f;
        constexpr const char* TRANSFORM_GROUP = "Transform properties";

        float Radians(float degrees)
        {
            return degrees * PI / 180.0f;
        }

        // The sign comes as its own argument because the value may be 0 or carry rounding noise:
        // 0.00005 with negative set becomes -0.0001, while 0.5 passes unchanged.
        float AwayFromZero(float value, bool negative)
        {
            if (std::fabs(value) >= MIN_TANGENT_COMPONENT)
                return value;
            return negative ? -MIN_TANGENT_COMPONENT : MIN_TANGENT_COMPONENT;
        }
    }

    // ---- Spline ----

    SplineEntityNodeBase::SplineEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_SPLINE, &m_links)
    {
    }

    SplineEntityNodeBase::~SplineEntityNodeBase()
    {
        releaseObject();
        m_links.clear();
    }

    // Destroys the Curve only if the remembered scene still owns it, then resets all state.
    // Clearing the flags is what lets a later enabled update create again, and a second call finds
    // no scene and destroys nothing.
    void SplineEntityNodeBase::releaseObject()
    {
        if (m_scene && m_scene->owns(m_object))
            m_scene->destroyObject(m_object);
        m_object = ObjectRef<Curve>();
        m_flags = 0;
        m_scene = nullptr;
    }

    SplineNode::SplineNode() : SplineEntityNodeBase(&TypeRecordOf<SplineNode>())
    {
        m_displayName = "Spline";
        m_description = "The spline node allows to interpolate between points in 3D space\r\nto create paths for "
                        "animation purposes.";
        Describe(*this, registerProperty("m_splineLength", &m_splineLength), "The total length of the spline curve.");
    }

    void SplineNode::update(APIBase& api)
    {
        updateObject(api);
    }

    void SplineNode::updateObject(APIBase& api)
    {
        Scene* scene = &api.m_scene;
        // Must run before m_scene is overwritten, since the old Curve can only be destroyed
        // through the scene that made it.
        if (m_scene != scene)
            releaseObject();
        m_scene = scene;
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }
        // Tests the attempt, not the handle, so a failed creation is logged once and not repeated
        // on every update. Disabling the node or changing scene clears the flag.
        if (!(m_flags & CURVE_OBJECT_ATTEMPTED))
        {
            m_object = scene->createObject<Curve>();
            if (!m_object.isValid())
                LOG_MESSAGE("Unable to create new curve object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            m_flags |= CURVE_OBJECT_ATTEMPTED;
        }
        // Written on each update, so an edited length takes effect at once; a length of -2 is
        // stored as 0. A failed creation resolves to null and is skipped.
        if (Curve* curve = m_object.resolve())
            curve->m_length = m_splineLength > 0.0f ? m_splineLength : 0.0f;
    }

    // ---- Spline point ----

    SplineFamily::SystemType& SplineFamily::GetSystem(APIBase& api)
    {
        return api.m_splineSystem;
    }

    SplineComponentNodeBase::SplineComponentNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_SPLINE)
    {
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        Describe(*this, "m_translate", "The amount of translation for this point.", TRANSFORM_GROUP);
        Describe(*this, "m_rotate", "The amount of rotation (in degrees) to be applied.", TRANSFORM_GROUP);
        Describe(*this, "m_scale", "The amount of scaling for this point.", TRANSFORM_GROUP);
    }

    SplinePointNode::SplinePointNode() : SplineComponentNodeBase(&TypeRecordOf<SplinePointNode>())
    {
        m_displayName = "Spline point";
        m_description = "The spline point node allows to add a 3D point to the parent spline.";
    }

    void SplinePointNode::update(APIBase& api)
    {
        syncComponents(api);
    }

    void SplinePointNode::syncComponents(APIBase& api)
    {
        const glm::vec3 position = m_translate;
        const glm::vec4 tangent = computeTangent();
        m_components.sync<Splines::SplinePoint>(*this, api, [&](Splines::SplinePoint& point) {
            point.m_position = position;
            point.m_tangent = tangent;
        });
    }

    // Starts from a vector along x, as long as the scale's z, and turns it. With scale z 1 and
    // rotate (0, 0, 90) it ends near (0, 1, 0); x is then only rounding noise and y is positive,
    // so x becomes 0.0001.
    glm::vec4 SplinePointNode::computeTangent() const
    {
        const float length = AwayFromZero(m_scale.z, m_scale.z < 0.0f);
        const glm::dmat4 turnY = glm::rotate(glm::dmat4(1.0), double(Radians(m_rotate.y)), glm::dvec3(0.0, 1.0, 0.0));
        const glm::dmat4 turnZ = glm::rotate(glm::dmat4(1.0), double(Radians(m_rotate.z)), glm::dvec3(0.0, 0.0, 1.0));
        // The product applies right to left, so the turn about y comes first; swapping the two
        // gives another direction whenever both angles are set.
        const glm::dvec4 tangent = turnZ * turnY * glm::dvec4(double(length), 0.0, 0.0, 0.0);
        glm::vec4 result(float(tangent.x), float(tangent.y), float(tangent.z), Radians(m_rotate.x));
        // The sign comes from y: a tangent turned onto the y axis keeps pointing the way it turned.
        result.x = AwayFromZero(result.x, result.y < 0.0f);
        return result;
    }

    namespace
    {
        const NodeTypeRegistration<SplineNode> g_splineNodeRegistration;
        const NodeTypeRegistration<SplinePointNode> g_splinePointNodeRegistration;
    }

    // A const at namespace scope is local to its file without extern. The number matches the two
    // registrations above and has to change with them.
    extern const uint g_splineNodeTypeCount = 2;
}
