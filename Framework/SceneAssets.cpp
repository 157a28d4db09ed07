/*
 * Turns an asset filename into scene objects. ImportAssetFile picks an importer from a fixed table
 * by the file's extension; those defined here resolve the path, prove that the file opens, look
 * for an object of the same kind that already holds it, and then create a Sound, Texture or Video.
 * Slow work is put off: a sound decodes on its own thread until FinishSoundDecode collects the
 * chunk, and image bytes are queued undecoded in Scene::s_pendingTextures. Attributes are attached
 * last, once the object has what it needs.
 */
#include "Scene.h"

#include "OS.h"
#include "SceneImporters.h"

#include <SDL2/SDL_error.h>
#include <SDL2/SDL_mixer.h>
#include <SDL2/SDL_rwops.h>

#include <cstring>
#include <string>

// One decode of a sound file into a Mix_Chunk. The fields have no lock: StartSoundDecode sets the
// stream before the thread starts, the thread works on the record while it runs, and
// FinishSoundDecode reads the results after the join. The record must therefore outlive the
// thread.
struct Scene::SoundDecode
{
    // An SDL thread: SDL gives back what it kept for the thread (its error text) when it ends.
    Thread m_thread;
    SDL_RWops* m_stream = nullptr;
    Mix_Chunk* m_chunk = nullptr;
    // The library's message when the decode failed; read after the join.
    std::string m_error;

    // The chunk's loader frees its own stream.
    void decode()
    {
        m_chunk = Mix_LoadWAV_RW(m_stream, 1);
        m_stream = nullptr;
        // SDL keeps its error text per thread, so it is copied here, on the thread that decoded;
        // the thread that joins could not read it.
        if (!m_chunk)
            m_error = SDL_GetError();
    }

    // Static because the thread takes a plain function and one pointer. The outcome travels in the
    // record, so the return value carries nothing.
    static int Run(void* record)
    {
        static_cast<SoundDecode*>(record)->decode();
        return 0;
    }
};

// Takes over the stream and gives back a record even when the stream is null or no thread starts,
// so that the caller has one thing to store and a failure surfaces later, in FinishSoundDecode.
// The caller owns the record until that call deletes it.
Scene::SoundDecode* Scene::StartSoundDecode(SDL_RWops* stream)
{
    auto* decode = new SoundDecode;
    if (!stream)
    {
        decode->m_error = SDL_GetError();
        return decode;
    }
    decode->m_stream = stream;
    // No thread to spare: the decode runs here instead.
    if (decode->m_thread.start("SoundDecode", &SoundDecode::Run, decode) != ERROR_CODE_NONE)
        decode->decode();
    return decode;
}

// Waits for a clip's decode, moves the chunk into the clip or reports the error, and deletes the
// record. Because m_decode is cleared first, a second call on the same clip returns at once.
void Scene::FinishSoundDecode(SoundClip& clip)
{
    SoundDecode* decode = clip.m_decode;
    if (!decode)
        return;
    clip.m_decode = nullptr;
    // A decode that ran inline, or had no stream to read, has no thread to join.
    if (decode->m_thread.m_thread)
        decode->m_thread.join();
    clip.m_chunk = decode->m_chunk;
    if (!clip.m_chunk)
        REPORT_ERROR(ERROR_CODE_INVALID_DATA, "%s", decode->m_error.c_str());
    delete decode;
}

namespace
{
    using SceneImport::EqualsIgnoringCase;
    using SceneImport::StreamCloser;

    // The object of the kind whose resolved path is the one given: the same file, imported before.
    template <typename T>
    bool HoldsFile(Scene& scene, const std::string& resolvedPath)
    {
        ObjectRef<T> existing;
        scene.findObjectByAttribute(existing, Scene::ATTRIBUTE_RESOLVED_PATH, resolvedPath.c_str());
        return existing.isValid();
    }

    // Gives a Sound two forms of the same file: a Mix_Music opened by path and a fully decoded
    // Mix_Chunk that arrives later. Both are obtained before the Sound exists, so an unreadable
    // music file leaves no object behind, but each later failure has to release what was already
    // acquired.
    ErrorCode parseAudioStream(Scene& scene, const char* filename)
    {
        if (!filename)
            return ERROR_CODE_INVALID_ARGUMENT;
        const Scene::AttributeMap attributes = Scene::BuildAssetAttributes(filename);
        const std::string& path = attributes.at(Scene::ATTRIBUTE_RESOLVED_PATH);
        const StreamCloser stream{OS::OpenFileStream(path.c_str())};
        if (!stream.m_stream)
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", filename);
        if (HoldsFile<Sound>(scene, path))
            return ERROR_CODE_NONE;

        Mix_Music* music = Mix_LoadMUS(path.c_str());
        if (!music)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "%s", SDL_GetError());
        // Without the clip table (its allocation failed at start-up) a Sound could not hold its audio.
        if (Scene::s_soundClips.getCount() < Scene::SOUND_CLIP_COUNT)
        {
            Mix_FreeMusic(music);
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The sound clip table was not created");
        }
        // The whole decode takes a quarter of a second for a few minutes of music: it runs beside
        // the rest of the load and the warm-up, and the first reader of the chunk waits for it.
        Scene::SoundDecode* decode = Scene::StartSoundDecode(OS::OpenFileStream(path.c_str()));
        const ObjectRef<Sound> sound = scene.createObject<Sound>();
        const Sound* record = sound.resolve();
        if (!record)
        {
            // The thread may still be writing to the record, so it cannot just be deleted. A
            // temporary clip lets FinishSoundDecode do the waiting, after which the chunk belongs
            // to this path and is freed with the music.
            Scene::SoundClip abandoned{nullptr, music, decode};
            Scene::FinishSoundDecode(abandoned);
            Mix_FreeChunk(abandoned.m_chunk);
            Mix_FreeMusic(music);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create sound object");
        }
        // The clip is found by the Sound's m_id. Its chunk stays null until FinishSoundDecode
        // fills it, so a reader has to call that first.
        Scene::SoundClip& clip = Scene::s_soundClips[record->m_id];
        clip.m_chunk = nullptr;
        clip.m_music = music;
        clip.m_decode = decode;
        scene.setObjectAttributes(sound, attributes);
        return ERROR_CODE_NONE;
    }

    // Creates a Texture and queues the raw file bytes for it. Ownership of the bytes passes to
    // s_pendingTextures at the push_back; until then each failure frees them and destroys the
    // Texture.
    ErrorCode parseImageStream(Scene& scene, const char* filename)
    {
        if (!filename)
            return ERROR_CODE_INVALID_ARGUMENT;
        const Scene::AttributeMap attributes = Scene::BuildAssetAttributes(filename);
        const std::string& path = attributes.at(Scene::ATTRIBUTE_RESOLVED_PATH);
        const StreamCloser stream{OS::OpenFileStream(path.c_str())};
        if (!stream.m_stream)
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", filename);
        if (HoldsFile<Texture>(scene, path))
            return ERROR_CODE_NONE;

        const ObjectRef<Texture> texture = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
        if (!texture.isValid())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create texture object");

        // The pending record counts bytes in 32 bits, and the decoder takes an int.
        const Sint64 size = SDL_RWsize(stream.m_stream);
        // A negative size is SDL's way of saying that the size is unknown; the upper bound is the
        // largest 32-bit int.
        if (size < 0 || size > 0x7fffffff)
        {
            scene.destroyObject(texture);
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unable to take the size of `%s' (%lld bytes)", filename,
                                (long long)size);
        }
        // The spare byte keeps the request above zero for an empty file.
        void* data = Memory::Allocate(size_t(size) + 1);
        if (!data)
        {
            scene.destroyObject(texture);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate image storage for `%s'", filename);
        }
        const size_t read = size != 0 ? SDL_RWread(stream.m_stream, data, 1, size_t(size)) : 0;
        if (read != size_t(size))
        {
            Memory::Free(data);
            scene.destroyObject(texture);
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Short read of `%s': %zu of %lld bytes", filename, read,
                                (long long)size);
        }
        // A DDS file the texture upload could not read fails here, with the reader's code.
        const char* extension = std::strrchr(filename, '.');
        // The content counts as well as the name: a file called wood.png that starts with "DDS "
        // is checked as DDS too. The size test keeps memcmp inside the data of files shorter than
        // 4 bytes.
        const bool dds = (extension && EqualsIgnoringCase(extension, ".dds")) ||
                         (size >= 4 && std::memcmp(data, "DDS ", 4) == 0);
        const ErrorCode ddsCode = dds ? Scene::CheckDdsImage(data, uint(size)) : ERROR_CODE_NONE;
        if (ddsCode != ERROR_CODE_NONE)
        {
            Memory::Free(data);
            scene.destroyObject(texture);
            return ddsCode;
        }
        Scene::s_pendingTextures.push_back(Scene::PendingTexture{texture, data, uint(size), 1});
        scene.setObjectAttributes(texture, attributes);
        return ERROR_CODE_NONE;
    }

    ErrorCode parseVideoStream(Scene& scene, const char* filename)
    {
        if (!filename)
            return ERROR_CODE_INVALID_ARGUMENT;
        const Scene::AttributeMap attributes = Scene::BuildAssetAttributes(filename);
        const std::string& path = attributes.at(Scene::ATTRIBUTE_RESOLVED_PATH);
        const StreamCloser stream{OS::OpenFileStream(path.c_str())};
        if (!stream.m_stream)
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", filename);
        if (HoldsFile<Video>(scene, path))
            return ERROR_CODE_NONE;
        const ObjectRef<Video> video = scene.createObject<Video>();
        if (!video.isValid())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create video object");
        scene.setObjectAttributes(video, attributes);
        return ERROR_CODE_NONE;
    }

    using Importer = ErrorCode (*)(Scene&, const char*);

    struct ImporterEntry
    {
        const char* m_extension;
        Importer m_importer;
        // How a failure names the call, as the guard of a direct call would.
        const char* m_callText;
    };

    // ImportAssetFile scans this from the top and stops at the first match, ignoring case. A
    // further format needs a row here, with the dot included in its extension.
    constexpr ImporterEntry s_importers[] = {
        {".obj", parseObjStream, "parseObjStream(filename)"},
        {".objm", parseObjStream, "parseObjStream(filename)"},
        {".glb", parseGltfStream, "parseGltfStream(filename)"},
        {".gltf", parseGltfStream, "parseGltfStream(filename)"},
        {".ogg", parseAudioStream, "parseAudioStream(filename)"},
        {".bmp", parseImageStream, "parseImageStream(filename)"},
        {".dds", parseImageStream, "parseImageStream(filename)"},
        {".hdr", parseImageStream, "parseImageStream(filename)"},
        {".jpg", parseImageStream, "parseImageStream(filename)"},
        {".jpeg", parseImageStream, "parseImageStream(filename)"},
        {".png", parseImageStream, "parseImageStream(filename)"},
        {".tga", parseImageStream, "parseImageStream(filename)"},
        {".mp4", parseVideoStream, "parseVideoStream(filename)"},
    };
} // namespace

// Replaces the whole attribute map of an object. A handle this scene does not own is ignored,
// which keeps attributes from being filed under a foreign id.
template <typename T>
void Scene::setObjectAttributes(const ObjectRef<T>& handle, const AttributeMap& attributes)
{
    if (!owns(handle))
        return;
    m_attributes[TypeRecordOf<T>().m_hash][handle.m_id] = attributes;
}

// The template's body is visible in this source file alone, so each type used elsewhere needs its
// instantiation here or the program does not link.
template void Scene::setObjectAttributes<Animation>(const ObjectRef<Animation>&, const AttributeMap&);
template void Scene::setObjectAttributes<Camera>(const ObjectRef<Camera>&, const AttributeMap&);
template void Scene::setObjectAttributes<Material>(const ObjectRef<Material>&, const AttributeMap&);
template void Scene::setObjectAttributes<Mesh>(const ObjectRef<Mesh>&, const AttributeMap&);
template void Scene::setObjectAttributes<Sound>(const ObjectRef<Sound>&, const AttributeMap&);
template void Scene::setObjectAttributes<Texture>(const ObjectRef<Texture>&, const AttributeMap&);
template void Scene::setObjectAttributes<Video>(const ObjectRef<Video>&, const AttributeMap&);

// Splits a filename into the attributes an asset is found by. For "models/car.v2.glb" the name is
// "car.v2", the file name "car.v2.glb", the directory "models/" and the key the whole string. With
// a null filename the map is empty and has no resolved path.
Scene::AttributeMap Scene::BuildAssetAttributes(const char* filename)
{
    AttributeMap attributes;
    if (!filename)
        return attributes;
    const std::string name(filename);
    const size_t slash = name.rfind('/');
    const size_t backslash = name.rfind('\\');
    // npos is the largest size_t, so a plain max would choose a missing separator over a real one;
    // the two are compared only when both exist.
    const size_t separator = slash == std::string::npos       ? backslash
                             : backslash == std::string::npos ? slash
                                                              : std::max(slash, backslash);
    const bool hasSeparator = separator != std::string::npos;
    const std::string namePart = hasSeparator ? name.substr(separator + 1) : name;
    const size_t dot = namePart.rfind('.');

    attributes[ATTRIBUTE_NAME] = dot == std::string::npos ? namePart : namePart.substr(0, dot);
    attributes[ATTRIBUTE_FILE_NAME] = namePart;
    attributes[ATTRIBUTE_DIRECTORY] = hasSeparator ? name.substr(0, separator + 1) : std::string("./");
    attributes[ATTRIBUTE_ASSET_KEY] = name;

    // The directory found is put in front of the full given name, subfolders included. When none
    // is found the path falls back to one relative to the working directory, and the importer's
    // own open then reports the failure.
    const char* directory = OS::FindFileDirectory(filename);
    if (directory)
    {
        attributes[ATTRIBUTE_RESOLVED_PATH] = std::string(directory) + "/" + name;
    }
    else
    {
        LOG_MESSAGE("Could not resolve asset path for filename `%s'", filename);
        attributes[ATTRIBUTE_RESOLVED_PATH] = hasSeparator ? name : "./" + name;
    }
    return attributes;
}

// The last dot decides, so "theme.intro.OGG" goes to the audio importer. An importer's failure is
// reported again here with the text of the call, and its code is passed on unchanged.
ErrorCode Scene::ImportAssetFile(Scene& scene, const char* filename)
{
    if (!filename)
        return ERROR_CODE_INVALID_ARGUMENT;
    const char* extension = std::strrchr(filename, '.');
    if (!extension)
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unrecognized file with no extension `%s'", filename);
    for (const ImporterEntry& entry : s_importers)
    {
        if (!EqualsIgnoringCase(extension, entry.m_extension))
            continue;
        const ErrorCode code = entry.m_importer(scene, filename);
        if (code != ERROR_CODE_NONE)
            return REPORT_ERROR(code, "`%s' failed", entry.m_callText);
        return ERROR_CODE_NONE;
    }
    return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unsupported file extension `%s' for asset file `%s'", extension,
                        filename);
}
