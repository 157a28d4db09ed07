/*
 * Turns the editable settings of the distance-field nodes into components of the procedural
 * system. Constructors register the fields as properties with editors and help texts, and the
 * update of each component node carries the current values over. That update first calls
 * syncComponents, which brings the components in line with the links and writes the common values,
 * and then, where the node has settings of its own, forEachComponent to write those. The root node
 * only creates its object. Component nodes have an object too, and it holds their children, so the
 * links between nodes become a tree of components.
 */
#include "Runtime/SDFNodes.h"

#include "Particles/ParticleBuffers.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/ParticleNodes.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace Runtime
{
    namespace
    {
        // Group names shared by the Describe calls below, kept as constants so that each member of
        // a group passes exactly the same text.
        constexpr const char* CSG_GROUP = "CSG properties";
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* SHAPE_GROUP = "Shape properties";

        // Help text for the code node. In its second form p is inout, so the change reaches the
        // caller: a coordinate of 1.2 becomes mod(1.7, 1.0) - 0.5 = 0.2, the same place in the
        // repeated cell. The returned 1e9 is a distance so large that a union, which takes the
        // minimum, keeps the other surface.
        constexpr const char* CODE_REFERENCE =
            "The shader for a code procedural node must have the following kernel signature:\r\n\r\nfloat main(vec3 "
            "p);\r\n\r\nWhere `p' is the 3D position within the field.\r\nFor any input position, the kernel should "
            "return the distance to the closest surface.\r\n\r\nAlternatively, it is possible to deform space to "
            "affect child procedural primitives like such:\r\n\r\nfloat main(inout vec3 p)\r\n{\r\n    p = mod(p + "
            "0.5, 1.0) - 0.5;\r\n    return 1e9;\r\n}\r\n\r\nThis snippet effectively modulates `p', which has for "
            "effect to repeat space.";
    }

    // ---- SDF ----

    SDFNode::SDFNode()
        : ProceduralNodeBase(&TypeRecordOf<SDFNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_PROCEDURALS, &m_links)
    {
        m_displayName = "SDF";
    }

    // The links are dropped while the object still exists, and the object is released after them.
    SDFNode::~SDFNode()
    {
        m_links.clear();
        releaseObject();
    }

    void SDFNode::update(APIBase& api)
    {
        createObject(api);
    }

    // ---- Component base ----

    ProceduralComponentNodeBase::ProceduralComponentNodeBase(const TypeRecord* type)
        : ProceduralNodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS)
    {
        // The result of registerProperty identifies the new entry for findProperty, whose pointer
        // is used without a null test because the entry has just been registered.
        findProperty(registerProperty("m_csg", &m_csg))->m_customEdit = &EditCSG;
        NodeProperty& customCode = *findProperty(registerProperty("m_csgCustomCode", &m_csgCustomCode));
        customCode.m_customEdit = &EditCustomCode;
        // The editor gets only the address of the string as its value, yet it has to read m_csg as
        // well, so the node itself is passed along. The registered addresses, this one included,
        // tie the properties to this very instance of the node.
        customCode.m_customEditData = this;
        registerProperty("m_smoothingAmount", &m_smoothingAmount);
        NodeProperty& morph = *findProperty(registerProperty("m_morphAmount", &m_morphAmount));
        // These limits belong to the property only; writeComponent clamps again, so a value that
        // arrives by another way still reaches the component in range.
        morph.m_floatMin = 0.0f;
        morph.m_floatMax = 1.0f;
        registerProperty("m_invertSignedDistance", &m_invertSignedDistance);
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        // These calls name their property by string, so a renamed registration above needs the
        // same change here.
        Describe(*this, "m_csg", "The CSG operation to be used to combine with the parent node.", CSG_GROUP);
        Describe(*this, "m_csgCustomCode", "The code to be executed when using a custom CSG operation.", CSG_GROUP);
        Describe(*this, "m_smoothingAmount", "The amount of smoothing when using a smooth CSG operation.", CSG_GROUP);
        Describe(*this, "m_morphAmount", "The amount of blending when using a morph CSG operation.", CSG_GROUP);
        Describe(*this, "m_invertSignedDistance", "Whether to invert the signed distance function.");
        Describe(*this, "m_translate", "The amount of translation for this procedural primitive.", TRANSFORM_GROUP);
        Describe(*this, "m_rotate", "The amount of rotation (in degrees) to be applied.", TRANSFORM_GROUP);
        Describe(*this, "m_scale", "The amount of scaling for this procedural primitive.", TRANSFORM_GROUP);
    }

    // Runs after the destructor of the derived node, so nothing here may rely on derived members.
    // The components go first because their m_children refers to this node's object, which is
    // released last.
    ProceduralComponentNodeBase::~ProceduralComponentNodeBase()
    {
        m_components.releaseAll();
        releaseObject();
    }

    // Called by syncComponents for the components it keeps. It is const and limits only the
    // copies, so the node's own fields keep the values that were entered.
    void ProceduralComponentNodeBase::writeComponent(Procedurals::ProceduralComponentBase& component) const
    {
        // This is the step that builds the tree. With a shape linked to a twist and the twist
        // linked to a root, the shape's component sits on the twist's object, and the twist's
        // component sits on the root's object with the twist's object as m_children.
        component.m_children = m_procedural;
        component.m_csg = m_csg;
        component.m_csgCustomCode = m_csgCustomCode;
        // The NaN tests are needed because std::max and std::clamp return their first argument
        // when comparisons with it are false, so a NaN would pass straight through. Ordinary
        // values are just limited: a smoothing of -2 becomes 0 and a morph of 1.5 becomes 1.
        component.m_smoothingAmount = std::isnan(m_smoothingAmount) ? 0.0f : std::max(m_smoothingAmount, 0.0f);
        component.m_morphAmount = std::isnan(m_morphAmount) ? 1.0f : std::clamp(m_morphAmount, 0.0f, 1.0f);
        component.m_invertSignedDistance = m_invertSignedDistance;
        component.m_translate = m_translate;
        component.m_rotate = m_rotate;
        component.m_scale = m_scale;
    }

    bool ProceduralComponentNodeBase::EditCSG(APIBase& api, void* value, void*)
    {
        // The position of a label is the value of the operation, so the order must follow the CSG
        // enumeration, and the count passed below must match the array.
        static const char* const LABELS[8] = {"Union",           "Subtraction",        "Intersection",
                                              "Smooth union",    "Smooth subtraction", "Smooth intersection",
                                              "Morph",           "Custom code"};
        return Internal::EditEnumeration(api, value, LABELS, 8, Procedurals::ProceduralComponentBase::CSG_UNION);
    }

    bool ProceduralComponentNodeBase::EditCustomCode(APIBase&, void* value, void* node)
    {
        // One buffer serves the calls for all nodes, so these calls have to stay on one thread, as
        // ImGui calls on a context do anyway.
        static std::vector<char> s_buffer;
        // Decided once and used for both the push and the pop of the colour, which keeps ImGui's
        // style stack balanced.
        const bool readOnly = static_cast<const ProceduralComponentNodeBase*>(node)->m_csg !=
                              Procedurals::ProceduralComponentBase::CSG_CUSTOM_CODE;
        if (readOnly)
            ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        const bool changed = Internal::EditTextBox(*static_cast<std::string*>(value), s_buffer, 0.0f, readOnly);
        if (readOnly)
            ImGui::PopStyleColor();
        return changed;
    }

    // ---- Shape ----

    ShapeSDFGenerator::ShapeSDFGenerator() : ProceduralComponentNodeBase(&TypeRecordOf<ShapeSDFGenerator>())
    {
        m_displayName = "3D shape";
        // The enumeration gets a combo of its own, while the sizes below use the default editors
        // of their types.
        findProperty(registerProperty("m_shape", &m_shape))->m_customEdit = &EditShape;
        registerProperty("m_boxSize", &m_boxSize);
        registerProperty("m_plane", &m_plane);
        registerProperty("m_sphereSize", &m_sphereSize);
        registerProperty("m_cylinderSize", &m_cylinderSize);
        registerProperty("m_octahedronSize", &m_octahedronSize);
        registerProperty("m_torusSize", &m_torusSize);
        Describe(*this, "m_shape", "The shape to be combined into the signed distance field.");
        Describe(*this, "m_boxSize", "The size of the procedural box.", SHAPE_GROUP);
        Describe(*this, "m_plane", "The coefficients of the procedural plane.", SHAPE_GROUP);
        Describe(*this, "m_sphereSize", "The size of the procedural sphere.", SHAPE_GROUP);
        Describe(*this, "m_cylinderSize", "The size of the procedural cylinder.", SHAPE_GROUP);
        Describe(*this, "m_octahedronSize", "The size of the procedural octahedron.", SHAPE_GROUP);
        Describe(*this, "m_torusSize", "The size of the procedural torus.", SHAPE_GROUP);
    }

    bool ShapeSDFGenerator::EditShape(APIBase& api, void* value, void*)
    {
        // As with the CSG labels, a label's position is the value stored in m_shape, so a new
        // shape needs its label at the matching place and a higher count.
        static const char* const LABELS[6] = {"Box", "Plane", "Sphere", "Cylinder", "Octahedron", "Torus"};
        return Internal::EditEnumeration(api, value, LABELS, 6, Procedurals::ShapeProceduralComponent::SHAPE_SPHERE);
    }

    void ShapeSDFGenerator::update(APIBase& api)
    {
        // The type given here and to forEachComponent must be the same, since the latter casts
        // each stored component to it without a check.
        syncComponents<Procedurals::ShapeProceduralComponent>(api);
        forEachComponent<Procedurals::ShapeProceduralComponent>([this](auto& component) {
            // The sizes of all shapes are written whatever m_shape is, so a switch of shape finds
            // its size already in place.
            component.m_shape = m_shape;
            component.m_boxSize = m_boxSize;
            component.m_plane = m_plane;
            component.m_sphereSize = m_sphereSize;
            component.m_cylinderSize = m_cylinderSize;
            component.m_octahedronSize = m_octahedronSize;
            component.m_torusSize = m_torusSize;
        });
    }

    // ---- Code ----

    const char* const CodeSDFGenerator::DEFAULT_SOURCE =
        "float main(vec3 p)\r\n{\r\n\treturn length(p) - 0.7;\r\n}\r\n";

    // DEFAULT_SOURCE is initialised with a constant, so it is already set if a node is built
    // during static initialisation. It describes a sphere of radius 0.7 about the origin: a point
    // at distance 1 gives 0.3, and the centre gives -0.7.
    CodeSDFGenerator::CodeSDFGenerator()
        : ProceduralComponentNodeBase(&TypeRecordOf<CodeSDFGenerator>())
        , m_common(DEFAULT_SOURCE)
    {
        m_displayName = "Code";
        m_codeDescription = CODE_REFERENCE;
        Describe(*this, registerProperty("m_shader", &m_shader), "The shader to be used for this procedural node.");
        m_common.registerProperties(*this);
    }

    void CodeSDFGenerator::update(APIBase& api)
    {
        // Has to come before the source is fetched and the parameters are written, so that both
        // belong to the shader selected now.
        m_common.updateShader(api, m_shader);
        syncComponents<Procedurals::CodeProceduralComponent>(api);
        // May be null, which is handled for each component below; the pointer is used only within
        // this update.
        const std::string* source = m_common.getSource();
        forEachComponent<Procedurals::CodeProceduralComponent>([&](auto& component) {
            // A component can be without a parameter block, in which case only its code is
            // written.
            if (component.m_parameters)
                m_common.writeParameters(*component.m_parameters, 0);
            // Without a source the code is emptied, so a component does not go on with the code of
            // an earlier shader.
            if (source)
                component.m_code = *source;
            else
                component.m_code.clear();
        });
    }

    // ---- Mesh ----

    MeshSDFGenerator::MeshSDFGenerator() : ProceduralComponentNodeBase(&TypeRecordOf<MeshSDFGenerator>())
    {
        m_displayName = "Mesh";
        m_description =
            "The mesh node allows to generate the signed distance function\r\nfrom one or many input meshes.\r\n\r\nAs "
            "this process can be costly, an option is available to cache the\r\ngenerated signed distance field.";
        registerProperty("m_meshes", &m_meshes);
        registerProperty("m_cacheSignedDistance", &m_cacheSignedDistance);
        registerProperty("m_filterSDFLeaks", &m_filterSDFLeaks);
        NodeProperty& expand = *findProperty(registerProperty("m_boundingBoxExpand", &m_boundingBoxExpand));
        expand.m_floatMin = 0.0f;
        expand.m_floatMax = 100.0f;
        // The resolution uses an editor shared with other nodes, whereas the pass count below has
        // one in this class because its limit comes from the mesh component.
        findProperty(registerProperty("m_gridResolution", &m_gridResolution))->m_customEdit =
            &Internal::EditGridResolution;
        findProperty(registerProperty("m_jfaPassCount", &m_jfaPassCount))->m_customEdit = &EditJFAPassCount;
        registerProperty("m_meshSmoothing", &m_meshSmoothing);
        Describe(*this, "m_meshes", "The list of meshes to be added to the signed distance field.");
        Describe(*this, "m_cacheSignedDistance",
                 "Whether to cache the signed distance field calculations.\r\n\r\nBe careful that this means changes "
                 "to the input meshes\r\n(animation, displacement, etc.) won't be reflected in the\r\ngenerated "
                 "distance field including during authoring.\r\n\r\nThis is more of an optimisation flag that can "
                 "be set upon\r\nfinalizing a scene.");
        Describe(*this, "m_filterSDFLeaks",
                 "Whether to filter the SDF leaks due to fast sweeping.\r\n\r\nThis will add a post-processing step "
                 "trying to analyse\r\nerrors in the signed distance field and attempt to fix\r\nthem.");
        Describe(*this, "m_boundingBoxExpand", "The percentage to expand the meshes bounding box by.");
        Describe(*this, "m_gridResolution",
                 "The resolution at which to generate the signed distance field.\r\n\r\nA higher value means better "
                 "quality but poorer performance.");
        Describe(*this, "m_jfaPassCount",
                 "The number of jump flooding passes to be executed.\r\n\r\nSimilarly to the leak filtering, this "
                 "will add some jump\r\nflooding post-processing passes that can filter some\r\nerrors in the "
                 "signed distance field.");
        Describe(*this, "m_meshSmoothing", "The amount of smoothing to be applied to the captured mesh.");
    }

    // Lets go of the gathered instances and the links before the base destructor gives up the
    // components and the object. Clearing a vector keeps its capacity, hence the request to shrink
    // it.
    MeshSDFGenerator::~MeshSDFGenerator()
    {
        m_instances.clear();
        m_instances.shrink_to_fit();
        m_meshes.clear();
    }

    bool MeshSDFGenerator::EditJFAPassCount(APIBase&, void* value, void*)
    {
        uint& count = *static_cast<uint*>(value);
        const uint step = 1;
        const uint fastStep = 100;
        const bool changed = ImGui::InputScalar("##m_jfaPassCount", ImGuiDataType_U32, &count, &step, &fastStep);
        // Typed values and the fast step can overshoot: from 0 the fast step gives 100, which is
        // cut to the maximum at once. The limit is applied on every call, also to a stored value
        // that was not edited, while the result reports only what the input widget changed.
        count = std::min(count, Procedurals::MeshProceduralComponent::MAX_JFA_PASS_COUNT);
        return changed;
    }

    void MeshSDFGenerator::update(APIBase& api)
    {
        // AppendLinkedInstances adds to the list, so without this the instances of earlier updates
        // would pile up.
        m_instances.clear();
        syncComponents<Procedurals::MeshProceduralComponent>(api);
        GeometryEntityNodeBase::AppendLinkedInstances(api, m_meshes, m_instances);
        // The limited copies serve both the comparison and the assignment below, and the node's
        // fields stay as they are. A stored 150 is compared as 100 and written as 100, so the next
        // update sees no difference.
        const float expand = std::clamp(m_boundingBoxExpand, 0.0f, 100.0f);
        const uint passCount = std::min(m_jfaPassCount, Procedurals::MeshProceduralComponent::MAX_JFA_PASS_COUNT);
        forEachComponent<Procedurals::MeshProceduralComponent>([&](auto& component) {
            // Compared as the component would hold them, so that a value past a clamp does not
            // throw the cached field away every frame.
            const bool changed = component.m_jfaPassCount != passCount ||
                                 component.m_filterSDFLeaks != m_filterSDFLeaks ||
                                 component.m_boundingBoxExpand != expand ||
                                 component.m_meshes.size() != m_instances.size() ||
                                 component.m_gridResolution != m_gridResolution;
            // The comparison has to be made before the assignments below, since these make the
            // compared fields equal. A change therefore resets the cached state in one update and
            // not again in the next. With caching off, this code leaves the build state alone.
            if (m_cacheSignedDistance && changed)
            {
                component.m_built = false;
                component.m_ringCounter = -1;
            }
            component.m_boundingBoxExpand = expand;
            component.m_jfaPassCount = passCount;
            component.m_cacheSignedDistance = m_cacheSignedDistance;
            component.m_meshes = m_instances;
            component.m_filterSDFLeaks = m_filterSDFLeaks;
            component.m_gridResolution = m_gridResolution;
            component.m_meshSmoothing = m_meshSmoothing;
        });
        m_isCached = m_cacheSignedDistance;
    }

    // ---- Particles ----

    ParticlesSDFGenerator::ParticlesSDFGenerator()
        : ProceduralComponentNodeBase(&TypeRecordOf<ParticlesSDFGenerator>())
    {
        m_displayName = "Particles";
        registerProperty("m_emitters", &m_emitters);
        registerProperty("m_metaballRadius", &m_metaballRadius);
        registerProperty("m_metaballSmoothness", &m_metaballSmoothness);
    }

    // Drops the gathered sources and the links first; the base destructor then releases the
    // components and the object.
    ParticlesSDFGenerator::~ParticlesSDFGenerator()
    {
        m_sources.clear();
        m_sources.shrink_to_fit();
        m_emitters.clear();
    }

    // Rebuilds m_sources from the links in three steps: collect a group and an emitter mask for
    // each usable link, drop the groups without particle buffers, and sort the rest. A linked
    // system node stands for all its emitters, a linked emitter node for its own slot in each
    // system it is linked to.
    void ParticlesSDFGenerator::gatherSources(APIBase& api)
    {
        // All 32 bits set, so merging any other mask into it changes nothing: a group linked as a
        // whole stays whole even if one of its emitters is linked too.
        constexpr uint ALL_EMITTERS = 0xffffffffu;
        // A source per particle group, in the order of the groups' handles; a group met again
        // adds the emitters of the later link to its mask.
        m_sources.clear();
        // Finds the group by its id with a linear search. Emitters in slots 2 and 5 of one group
        // arrive as masks 4 and 32 and end up as a single source with mask 36.
        const auto enter = [this](const ObjectRef<Emitter>& group, uint mask) {
            for (ParticleSource& source : m_sources)
                if (source.m_emitter.m_id == group.m_id)
                {
                    source.m_emitterMask |= mask;
                    return;
                }
            m_sources.push_back({group, mask});
        };
        // Gives null for an unknown id, a record without an object, a disabled node or a node of
        // another system, so callers need one test before they cast by kind.
        const auto findParticleNode = [&api](uint id) -> const NodeBase* {
            const Node* record = api.findNode(id);
            const NodeBase* node = record ? record->m_object : nullptr;
            return node && node->m_isEnabled && node->m_system == NODE_SYSTEM_PARTICLES ? node : nullptr;
        };
        for (uint i = 0; i < m_emitters.getCount(); ++i)
        {
            const NodeBase* node = findParticleNode(m_emitters.getLink(i));
            if (!node)
                continue;
            if (node->m_kind == NODE_KIND_ENTITY)
            {
                // The object is not checked here; one that no longer resolves is removed by the
                // filter further down.
                enter(static_cast<const ParticleEntityNodeBase*>(node)->m_object, ALL_EMITTERS);
                continue;
            }
            const auto& emitter = *static_cast<const ParticleComponentNodeBase*>(node);
            // The kind is tested first, so the particle component's own field is read only when
            // the node is a component.
            if (node->m_kind != NODE_KIND_COMPONENT ||
                emitter.m_particleComponentKind != ParticleComponentNodeBase::PARTICLE_COMPONENT_EMITTER)
                continue;
            // The links of the emitter node itself, which lead to the systems it is part of.
            // Linked to three usable systems, it enters three groups.
            const NodeRefBase& systems = *emitter.m_nodeRef;
            for (uint j = 0; j < systems.getCount(); ++j)
            {
                const NodeBase* system = findParticleNode(systems.getLink(j));
                if (!system || system->m_kind != NODE_KIND_ENTITY)
                    continue;
                const ObjectRef<Emitter>& group = static_cast<const ParticleEntityNodeBase*>(system)->m_object;
                // An emitter can have a different slot in each group, so the slot is looked up by
                // the group's id.
                const auto slot = emitter.m_emitterSlots.find(group.m_id);
                // The remainder keeps the shift below 32, beyond which it would be undefined for a
                // 32-bit value: slot 35 sets bit 3, the same bit as slot 3. With no slot, or a
                // slot of -1, the mask is 0, which enters the group but selects none of its
                // emitters.
                enter(group, slot != emitter.m_emitterSlots.end() && slot->second != -1
                                 ? 1u << (uint(slot->second) % 32)
                                 : 0u);
            }
        }

        // Only groups that still have their buffers count; a mask of every emitter in use stands
        // for all of them.
        std::erase_if(m_sources, [](ParticleSource& source) {
            const Emitter* group = source.m_emitter.resolve();
            const Particles::ParticleBuffers* buffers = group ? group->getParticleBuffers() : nullptr;
            // Covers a group that no longer resolves, one without buffers, and one whose buffers
            // have room for no particles.
            if (!buffers || buffers->getMaxParticleCount() == 0)
                return true;
            // If the emitters in use give mask 5 and links to slots 0 and 2 were merged to 5, the
            // source becomes the same as for a link to the whole system.
            if (source.m_emitterMask == buffers->getEmitterMask())
                source.m_emitterMask = ALL_EMITTERS;
            return false;
        });
        // Makes the result independent of the order of the links. The ids are unique after the
        // merging above, so the order is fully determined even though std::sort is not stable.
        std::sort(m_sources.begin(), m_sources.end(),
                  [](const ParticleSource& a, const ParticleSource& b) { return a.m_emitter.m_id < b.m_emitter.m_id; });
    }

    // The sources are gathered once per update and then assigned to each component, so all
    // components of this node work from the same list.
    void ParticlesSDFGenerator::update(APIBase& api)
    {
        syncComponents<Procedurals::ParticlesProceduralComponent>(api);
        gatherSources(api);
        forEachComponent<Procedurals::ParticlesProceduralComponent>([this](auto& component) {
            component.m_metaballRadius = m_metaballRadius;
            component.m_metaballSmoothness = m_metaballSmoothness;
            component.m_sources = m_sources;
        });
    }

    // ---- Empty ----

    EmptySDFGenerator::EmptySDFGenerator() : ProceduralComponentNodeBase(&TypeRecordOf<EmptySDFGenerator>())
    {
        m_displayName = "Empty";
    }

    // Needs no second pass, as syncComponents has already written the common values. Children
    // attach to this node's object, so its CSG and transform settings apply to them as a group.
    void EmptySDFGenerator::update(APIBase& api)
    {
        syncComponents<Procedurals::EmptyProceduralComponent>(api);
    }

    // ---- Curl ----

    CurlSDFDisplacer::CurlSDFDisplacer() : ProceduralComponentNodeBase(&TypeRecordOf<CurlSDFDisplacer>())
    {
        m_displayName = "Curl";
        registerProperty("m_curlAmount", &m_curlAmount);
        registerProperty("m_curlMotion", &m_curlMotion);
        registerProperty("m_curlScale", &m_curlScale);
        registerProperty("m_curlSize", &m_curlSize);
    }

    void CurlSDFDisplacer::update(APIBase& api)
    {
        syncComponents<Procedurals::CurlProceduralComponent>(api);
        // Only the displacement settings are written here; the children it acts on were set
        // through m_children during the sync.
        forEachComponent<Procedurals::CurlProceduralComponent>([this](auto& component) {
            component.m_curlAmount = m_curlAmount;
            component.m_curlMotion = m_curlMotion;
            component.m_curlScale = m_curlScale;
            component.m_curlSize = m_curlSize;
        });
    }

    // ---- Twist ----

    TwistSDFDisplacer::TwistSDFDisplacer() : ProceduralComponentNodeBase(&TypeRecordOf<TwistSDFDisplacer>())
    {
        m_displayName = "Twist";
        Describe(*this, registerProperty("m_twistAmount", &m_twistAmount), "The amount of twisting to be applied.");
    }

    // The same two steps as in the other nodes: the sync must come first, so that a component
    // added in this update gets its twist amount at once.
    void TwistSDFDisplacer::update(APIBase& api)
    {
        syncComponents<Procedurals::TwistProceduralComponent>(api);
        forEachComponent<Procedurals::TwistProceduralComponent>(
            [this](auto& component) { component.m_twistAmount = m_twistAmount; });
    }

    // One registration object for each concrete node type, constructed during static
    // initialisation. The common component base has none, as it serves only to be derived from.
    const NodeTypeRegistration<SDFNode> g_sdfNodeRegistration;
    const NodeTypeRegistration<ShapeSDFGenerator> g_shapeSDFGeneratorRegistration;
    const NodeTypeRegistration<CodeSDFGenerator> g_codeSDFGeneratorRegistration;
    const NodeTypeRegistration<MeshSDFGenerator> g_meshSDFGeneratorRegistration;
    const NodeTypeRegistration<ParticlesSDFGenerator> g_particlesSDFGeneratorRegistration;
    const NodeTypeRegistration<EmptySDFGenerator> g_emptySDFGeneratorRegistration;
    const NodeTypeRegistration<CurlSDFDisplacer> g_curlSDFDisplacerRegistration;
    const NodeTypeRegistration<TwistSDFDisplacer> g_twistSDFDisplacerRegistration;
    // A const at namespace scope is local to its translation unit by default, so extern is what
    // makes this visible to others. The number must follow the list above: the root, five
    // generators and two displacers make 8.
    extern const uint g_sdfNodeTypeCount = 8;
}
