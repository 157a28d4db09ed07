/*
 * Turns an imported model asset into mesh copies held by the node and, when one is named, an
 * animation re-targeted onto those copies. Each update compares the model id, a hash of the mesh
 * selection and a hash of the animation name with those of the last build, and releases the
 * objects when one differs. The creation step then runs through updateObjects and finds its asset
 * in m_buildAsset, which is set for that call alone. The editor and archive callbacks change the
 * selection and the names, not scene objects; the next update picks the change up through the
 * hashes.
 */
#include "Runtime/ModelNode.h"

#include "Editing/Editing.h"

#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/Runtime.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Runtime
{
    namespace
    {
        // Takes the place of a missing name in the editor lists and in the selection's hashes.
        // Changing this text would stop saved selections from matching unnamed meshes.
        constexpr const char* UNTITLED = "<untitled>";

        // Each byte is mixed in before the multiplication, and the product wraps modulo 2^64. A
        // count of 0 gives the starting value.
        uint64 HashFnv1a(const unsigned char* bytes, uint count)
        {
            uint64 hash = 0xcbf29ce484222325ull;
            for (uint i = 0; i < count; ++i)
                hash = (hash ^ bytes[i]) * 0x100000001b3ull;
            return hash;
        }

        // Null and empty names give the same text, so the unnamed meshes of an asset share one
        // hash and are selected or deselected together. Any other name comes back as the caller's
        // own pointer, not as a copy.
        const char* NameOr(const char* name)
        {
            return name && *name ? name : UNTITLED;
        }

        // The asset of the reference's id in the project, or null.
        const Asset* FindAsset(const APIBase& api, int id)
        {
            // A negative id means that no asset is chosen; the constructor starts with -1. Without
            // this test the cast would turn -1 into 4294967295 and look that up.
            if (id < 0)
                return nullptr;
            const auto found = api.m_project.m_assets.find(uint(id));
            return found == api.m_project.m_assets.end() ? nullptr : &found->second;
        }

        // The asset's valid meshes, in asset order.
        template <typename Function>
        void ForEachAssetMesh(const Asset& asset, Function&& function)
        {
            // An asset of another type yields no mesh, so a caller that passes one simply gets no
            // calls.
            if (asset.getType() != ASSET_TYPE_3D_MODEL)
                return;
            for (uint i = 0; i < asset.m_objectCount; ++i)
            {
                const ObjectRef<Mesh>* mesh = asset.getObject<Mesh>(i);
                // Slots without a mesh, or whose mesh is gone, are passed over, so the function
                // may resolve its argument without testing the result.
                if (mesh && mesh->resolve())
                    function(*mesh);
            }
        }

        // The creation step: copies of the selected meshes, and the animation re-targeted onto them.
        void CreateMeshObjects(GeometryEntityNodeBase& base, APIBase& api)
        {
            // The cast holds because ModelNode::update is what passes this function to
            // updateObjects. The callback's signature has no room for an asset, hence
            // m_buildAsset.
            ModelNode& node = static_cast<ModelNode&>(base);
            const Asset* asset = node.m_buildAsset;
            if (!asset)
                return;
            ModelNode::AnimationSource& source = node.m_animationSource;
            // Without a live animation the remembered hash says nothing about the present state.
            // Setting it to 0, the hash used for an empty name, makes the comparison below search
            // again for a non-empty one.
            if (!node.m_animation.resolve())
                source.m_builtAnimationSourceHash = 0;
            Scene& scene = api.m_scene;
            const uint64 nameHash = source.m_name.empty() ? 0 : HashString(source.m_name.c_str());
            ObjectRef<Animation> animation;
            if (nameHash != source.m_builtAnimationSourceHash)
            {
                if (!source.m_name.empty())
                {
                    PackedFreelist<Animation>& animations = scene.m_animations;
                    // The first match ends the loop, so of two animations with the same name in
                    // one model the earlier in the list is played.
                    for (uint i = 0; i < animations.m_count && !animation.isValid(); ++i)
                    {
                        const ObjectRef<Animation> handle(animations.m_ids[i], &animations);
                        const char* key = scene.getObjectAssetKey(handle);
                        // Animations of all assets share this list. The file name is compared
                        // first, so that an equally named animation of another model is not taken.
                        if (!key || std::strcmp(key, asset->getFilename()) != 0)
                            continue;
                        if (source.m_name == NameOr(scene.getObjectName(handle)))
                            animation = handle;
                    }
                }
                // Stored even when the search found nothing. Otherwise update() would see a
                // changed name every time and release the meshes again and again for a name that
                // does not exist.
                source.m_builtAnimationSourceHash = nameHash;
            }

            // Non-zero when either flag is set, and then the name map is not consulted. With both
            // flags clear and only "A" in the map, only meshes named "A" are copied; with an empty
            // map, none are.
            const uint selection = node.m_meshes.m_flags & (ModelNode::MESHES_DRAW_ALL | ModelNode::MESHES_ALL_SELECTED);
            const bool animated = animation.resolve() != nullptr;
            std::vector<ObjectRef<Mesh>> sources;
            ForEachAssetMesh(*asset, [&](const ObjectRef<Mesh>& mesh) {
                if (selection == 0 &&
                    !node.m_meshes.m_meshes.count(HashString(ModelNode::GetMeshName(scene, mesh))))
                    return;
                // Pushed in step with the copy below, so that sources[i] is the asset mesh from
                // which m_meshObjects[i] was made. A filter added between the two would break the
                // pairing that re-targeting reads by index.
                if (animated)
                    sources.push_back(mesh);
                // The copy shares the asset's vertex and index ranges.
                node.m_meshObjects.push_back(scene.createObject<Mesh>(mesh.resolve()));
            });
            if (animated && !sources.empty())
            {
                node.m_animation = Scene::CreateRetargetedAnimation(scene, animation, sources.data(),
                                                                    node.m_meshObjects.data(), uint(sources.size()));
                // update() set the time before this step, when the new animation did not exist
                // yet, so it is set here again for the first frame.
                node.updateAnimationTime(api);
            }
        }

        // Plain button colours at half opacity: an inactive button looks and acts inert.
        bool SmallButton(const char* label, bool active)
        {
            // The colour is read before anything is pushed, and both the hover and the pressed
            // colour become the plain one, so the button does not react to the mouse.
            if (!active)
            {
                ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
                const ImVec4 plain = ImGui::GetStyleColorVec4(ImGuiCol_Button);
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, plain);
                ImGui::PushStyleColor(ImGuiCol_ButtonActive, plain);
            }
            const bool pressed = ImGui::SmallButton(label);
            if (!active)
            {
                // The counts must match the pushes above, two colours and one variable, or the
                // style leaks into the widgets that follow.
                ImGui::PopStyleColor(2);
                ImGui::PopStyleVar();
            }
            // ImGui still reports a click on an inactive button; it is dropped here.
            return pressed && active;
        }
    }

    // The two struct properties get their own edit and archive callbacks. These are static
    // functions, so the edit callbacks receive the node through m_customEditData, from which they
    // reach the chosen model. That pointer ties the registration to this object's address.
    ModelNode::ModelNode() : GeometryEntityNodeBase(&TypeRecordOf<ModelNode>())
    {
        m_model.m_id = -1;
        m_displayName = "3D model";
        m_description = "The 3D model node represents a link to an imported piece of geometry.";
        registerProperty("m_playAnimationSource", &m_playAnimationSource);
        registerProperty("m_loopAnimationSource", &m_loopAnimationSource);
        registerProperty("m_model", &m_model);
        registerProperty("m_animationSource", &m_animationSource);
        registerProperty("m_animationTimeOffset", &m_animationTimeOffset);
        registerProperty("m_meshes", &m_meshes);
        Describe(*this, "m_playAnimationSource", "Whether to play back the animation source.");
        Describe(*this, "m_loopAnimationSource", "Whether to loop the animation source.");
        Describe(*this, "m_model", "The 3D model to be used.");
        NodeProperty& source = Describe(*this, "m_animationSource", "The animation source to be used.");
        Describe(*this, "m_animationTimeOffset", "The offset to apply to the animation timeline.");
        NodeProperty& meshes = Describe(*this, "m_meshes", "The list of meshes to be drawn.");
        meshes.m_customEdit = &EditMeshes;
        meshes.m_customEditData = this;
        meshes.m_customSerialize = &SerializeMeshes;
        meshes.m_customDeserialize = &DeserializeMeshes;
        source.m_customEdit = &EditAnimationSource;
        source.m_customEditData = this;
        source.m_customSerialize = &SerializeAnimationSource;
        source.m_customDeserialize = &DeserializeAnimationSource;
    }

    // Flags and keys are split into bytes, lowest first, so the result does not depend on the
    // machine's byte order; flags of 3 give the bytes 3, 0, 0, 0. The map iterates in ascending
    // key order, so the same selection gives the same hash whatever the order of the clicks.
    uint64 ModelNode::ComputeSelectionHash(const Meshes& meshes)
    {
        const uint flags = meshes.m_flags;
        const unsigned char flagBytes[4] = {uint8(flags), uint8(flags >> 8), uint8(flags >> 16), uint8(flags >> 24)};
        uint64 hash = HashFnv1a(flagBytes, 4);
        for (const auto& [key, name] : meshes.m_meshes)
        {
            unsigned char keyBytes[8];
            for (uint i = 0; i < 8; ++i)
                keyBytes[i] = uint8(key >> (8 * i));
            hash = HashCombine(hash, HashFnv1a(keyBytes, 8));
        }
        return hash;
    }

    const char* ModelNode::GetMeshName(Scene& scene, const ObjectRef<Mesh>& mesh)
    {
        return NameOr(scene.getObjectName(mesh));
    }

    // Releases first, then rebuilds. The model id has its own test because two models can have the
    // same selection and animation name, which the hashes could not tell apart.
    void ModelNode::update(APIBase& api)
    {
        if (m_model.m_id != m_builtModelId)
            releaseObjects();
        m_builtModelId = m_model.m_id;
        const uint64 selection = ComputeSelectionHash(m_meshes);
        const uint64 nameHash = m_animationSource.m_name.empty() ? 0 : HashString(m_animationSource.m_name.c_str());
        const Asset* asset = FindAsset(api, m_model.m_id);
        // A reload in this update gives the asset new meshes: the copies are made again at once.
        if (!asset || asset->m_loadState == Asset::ASSET_STATE_FRESH || selection != m_builtSelectionHash ||
            nameHash != m_animationSource.m_builtAnimationSourceHash)
            releaseObjects();
        m_builtSelectionHash = selection;
        updateAnimationTime(api);
        m_buildAsset = asset;
        updateObjects(api, &CreateMeshObjects);
        // The pointer aims into the project's asset map and is not kept beyond this update.
        m_buildAsset = nullptr;
    }

    // Starts from the offset and, while playing, adds the frame number divided by 24: frame 36
    // with an offset of 0.5 gives 2.0. With looping off the time is not limited and may lie
    // outside the animation's range.
    void ModelNode::updateAnimationTime(APIBase& api)
    {
        const Animation* animation = m_animation.resolve();
        if (!animation)
            return;
        float t = m_animationTimeOffset;
        if (m_playAnimationSource)
            t += float(api.m_frame) / 24.0f;
        if (m_loopAnimationSource)
        {
            const float start = animation->getStartTime();
            const float length = animation->getEndTime() - start;
            // An animation without length would make fmod divide by zero and give NaN; it rests at
            // its start instead.
            if (length > 0.0f)
            {
                // Wraps relative to the start. With a range of 1 to 3, a time of 5.5 gives
                // fmod(4.5, 2) = 0.5 and so 1.5. fmod keeps the sign of its first argument, so
                // -0.5 gives -1.5, which is raised by the length to 0.5 and also ends at 1.5.
                t = std::fmod(t - start, length);
                if (t < 0.0f)
                    t += length;
                t += start;
            }
            else
            {
                t = start;
            }
        }
        m_animationTime = t;
    }

    // Three cases: an unselected name is added, a selected one is erased, and under the "every
    // mesh" flag the selection is first written out as names. With meshes A, B and C all selected,
    // a click on B leaves A and C in the map and clears the flag. Selection goes by name, so
    // meshes of equal name change together.
    void ModelNode::ClickMesh(Meshes& meshes, Scene& scene, const Asset& asset, const char* name)
    {
        const uint64 hash = HashString(name);
        if (!(meshes.m_flags & MESHES_ALL_SELECTED) && !meshes.m_meshes.count(hash))
        {
            meshes.m_meshes[hash] = name;
            return;
        }
        if (!(meshes.m_flags & MESHES_ALL_SELECTED))
        {
            meshes.m_meshes.erase(hash);
            return;
        }
        // Every mesh but the clicked one stays selected.
        meshes.m_meshes.clear();
        meshes.m_flags &= ~uint(MESHES_ALL_SELECTED);
        ForEachAssetMesh(asset, [&](const ObjectRef<Mesh>& mesh) {
            const char* other = GetMeshName(scene, mesh);
            if (HashString(other) != hash)
                meshes.m_meshes[HashString(other)] = other;
        });
    }

    // The flag, unlike a list of names, also covers meshes that a later reload adds to the asset.
    // One missing name leaves the selection as it is; an asset without valid meshes counts as
    // complete.
    void ModelNode::StoreCompleteSelection(Meshes& meshes, Scene& scene, const Asset& asset)
    {
        if (meshes.m_flags & MESHES_ALL_SELECTED)
            return;
        bool complete = true;
        ForEachAssetMesh(asset, [&](const ObjectRef<Mesh>& mesh) {
            complete = complete && meshes.m_meshes.count(HashString(GetMeshName(scene, mesh))) != 0;
        });
        if (complete)
        {
            meshes.m_flags |= MESHES_ALL_SELECTED;
            meshes.m_meshes.clear();
        }
    }

    // Returns whether the user changed the selection. Without a node only the checkbox and the
    // buttons are drawn, because the filter and the model come from the node.
    bool ModelNode::EditMeshes(APIBase& api, void* value, void* userData)
    {
        Meshes& meshes = *static_cast<Meshes*>(value);
        ModelNode* node = static_cast<ModelNode*>(userData);
        Scene& scene = api.m_scene;
        const Asset* asset = node ? FindAsset(api, node->m_model.m_id) : nullptr;
        if (asset && asset->getType() != ASSET_TYPE_3D_MODEL)
            asset = nullptr;
        const bool usable = asset && asset->m_objectCount != 0;
        bool changed = false;

        bool drawAll = (meshes.m_flags & MESHES_DRAW_ALL) != 0;
        if (ImGui::Checkbox("Draw all", &drawAll))
        {
            meshes.m_flags = drawAll ? meshes.m_flags | MESHES_DRAW_ALL : meshes.m_flags & ~uint(MESHES_DRAW_ALL);
            changed = true;
        }
        const float right = ImGui::GetWindowContentRegionMax().x;
        // Read after the checkbox, so the buttons and the list follow its new state in the same
        // frame.
        const bool listed = !(meshes.m_flags & MESHES_DRAW_ALL);
        ImGui::SameLine(right - 68.0f);
        if (SmallButton("All", listed && !(meshes.m_flags & MESHES_ALL_SELECTED) && usable))
        {
            meshes.m_flags |= MESHES_ALL_SELECTED;
            meshes.m_meshes.clear();
            changed = true;
        }
        ImGui::SameLine(right - 40.0f);
        // Leftover names can be cleared even when the model is gone, whereas the "every mesh" flag
        // can be cleared only while there are objects to choose from.
        if (SmallButton("None",
                        listed && (!meshes.m_meshes.empty() || (usable && (meshes.m_flags & MESHES_ALL_SELECTED)))))
        {
            meshes.m_flags &= ~uint(MESHES_ALL_SELECTED);
            meshes.m_meshes.clear();
            changed = true;
        }
        if (!listed || !node)
            return changed;

        ImGui::BeginChild("MeshList", ImVec2(0.0f, 420.0f), true);
        ImGui::PushItemWidth(ImGui::GetContentRegionAvail().x - 80.0f);
        node->m_meshFilter.Draw("Filter");
        ImGui::PopItemWidth();
        ImGui::SameLine();
        if (ImGui::Button("Clear"))
            node->m_meshFilter.Clear();
        ImGui::Separator();
        ImGui::BeginChild("MeshSelection");
        if (asset)
        {
            uint row = 0;
            ForEachAssetMesh(*asset, [&](const ObjectRef<Mesh>& mesh) {
                const char* name = GetMeshName(scene, mesh);
                if (!node->m_meshFilter.PassFilter(name))
                    return;
                const uint64 hash = HashString(name);
                const bool selected = (meshes.m_flags & MESHES_ALL_SELECTED) || meshes.m_meshes.count(hash);
                char id[32];
                // The row number makes the ImGui id, because mesh names may repeat and equal ids
                // would clash.
                std::snprintf(id, sizeof(id), "Mesh.%u", row++);
                ImGui::PushID(id);
                char label[300];
                std::snprintf(label, sizeof(label), " %s", name);
                if (ImGui::Selectable(label, selected))
                {
                    // Passes the full name, not the label, which may be cut at 299 characters. The
                    // loop walks the asset rather than the name map, so the click can change the
                    // map in the middle of it; later rows already show the new state.
                    ClickMesh(meshes, scene, *asset, name);
                    changed = true;
                }
                ImGui::PopID();
            });
        }
        ImGui::TextUnformatted("");
        // ImGui requires EndChild for each BeginChild, whatever BeginChild returned.
        ImGui::EndChild();
        ImGui::EndChild();

        // Picking the last missing mesh by hand ends in the same state as the "All" button.
        if (asset && changed)
            StoreCompleteSelection(meshes, scene, *asset);
        return changed;
    }

    bool ModelNode::EditAnimationSource(APIBase& api, void* value, void* userData)
    {
        // Shared by all model nodes: the filter text carries over from one to the next, while the
        // names are rebuilt on each call.
        static ImGuiTextFilter s_filter;
        static std::vector<std::string> s_names;
        AnimationSource& source = *static_cast<AnimationSource*>(value);
        const ModelNode* node = static_cast<const ModelNode*>(userData);
        Scene& scene = api.m_scene;
        s_names.clear();
        const Asset* asset = node ? FindAsset(api, node->m_model.m_id) : nullptr;
        int current = -1;
        if (asset)
        {
            PackedFreelist<Animation>& animations = scene.m_animations;
            for (uint i = 0; i < animations.m_count; ++i)
            {
                const ObjectRef<Animation> handle(animations.m_ids[i], &animations);
                const char* key = scene.getObjectAssetKey(handle);
                if (!key || std::strcmp(key, asset->getFilename()) != 0 ||
                    !Scene::AnimationHasMeshes(animations.m_objects[i].m_id))
                    continue;
                s_names.emplace_back(NameOr(scene.getObjectName(handle)));
                // The first of several equal names is shown as current, whichever of them was
                // picked, since only the name is stored.
                if (current < 0 && s_names.back() == source.m_name)
                    current = int(s_names.size() - 1);
            }
        }
        // Without the file the asset's animations are not in the scene: the name waits for it.
        if (current < 0 && !(asset && (asset->m_loadFlags & Asset::ASSET_FLAG_MISSING)))
            source.m_name.clear();

        const int chosen = Editing::NameListCombo(s_filter, s_names, current);
        if (chosen == Editing::NAME_LIST_UNCHANGED)
            return false;
        source.m_name = chosen == Editing::NAME_LIST_NONE ? std::string() : s_names[size_t(chosen)];
        return true;
    }

    // Writes the names without their hashes, under the running keys "0", "1" and so on. Loading
    // computes the hashes anew.
    void ModelNode::SerializeMeshes(void* value, Archive& archive, Archive::Value& data, void*)
    {
        const Meshes& meshes = *static_cast<const Meshes*>(value);
        Internal::StoreUint(archive, data.createValueForKey(Archive::Key("m_flags")), meshes.m_flags);
        Archive::Value& names = data.createValueForKey(Archive::Key("m_meshes"));
        // Set before the loop so that an empty selection is still written as an object, which on
        // loading empties the map.
        names.m_type = Archive::VALUE_TYPE_OBJECT;
        uint index = 0;
        for (const auto& [hash, name] : meshes.m_meshes)
        {
            char key[16];
            std::snprintf(key, sizeof(key), "%u", index++);
            Internal::StoreText(archive, names.createValueForKey(Archive::Key(key)), name.c_str());
        }
    }

    // A missing member leaves its part of the selection untouched. A name list that is present
    // replaces the old one, and one of the wrong type empties it. The keys are ignored, as the map
    // orders itself by hash.
    void ModelNode::DeserializeMeshes(void* value, const Archive::Value& data, void*)
    {
        Meshes& meshes = *static_cast<Meshes*>(value);
        if (const Archive::Value* flags = Internal::FindMember(data, "m_flags"))
            meshes.m_flags = Internal::ParseUint(*flags);
        const Archive::Value* names = Internal::FindMember(data, "m_meshes");
        if (!names)
            return;
        meshes.m_meshes.clear();
        if (names->m_type != Archive::VALUE_TYPE_OBJECT)
            return;
        for (const auto& [key, member] : names->m_members)
        {
            const char* name = Internal::GetText(member);
            meshes.m_meshes[HashString(name)] = name;
        }
    }

    void ModelNode::SerializeAnimationSource(void* value, Archive& archive, Archive::Value& data, void*)
    {
        Internal::StoreText(archive, data, static_cast<const AnimationSource*>(value)->m_name.c_str());
    }

    // Leaves the built hash alone: the next update() finds that it differs from the new name's
    // hash and rebuilds.
    void ModelNode::DeserializeAnimationSource(void* value, const Archive::Value& data, void*)
    {
        static_cast<AnimationSource*>(value)->m_name = Internal::GetText(data);
    }

    const NodeTypeRegistration<ModelNode> g_modelNodeRegistration;
    // A const at namespace scope is local to its source file by default; extern makes it visible
    // to other files.
    extern const uint g_modelNodeTypeCount = 1;
}
