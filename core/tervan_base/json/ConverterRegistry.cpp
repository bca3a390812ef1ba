/*
 * Finds the converter for an object or a JSON value and lets it do the conversion. Writing
 * searches by the object's TypeId; reading takes the text of the "type" member, maps it to a
 * TypeId and then to the converter. Both searches return a shared pointer taken under the lock,
 * and the conversion runs after the lock is released. The public class forwards to the internals,
 * which hand the public registry back to the converter for contained objects.
 */
#include "tervan_base/json/ConverterRegistry.h"

#include "tervan_base/UniquePtrCast.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/JsonRefusal.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Tervan {

namespace {

constexpr const char* kNoConverter = "Could not find appropriate Converter for provided JSON type";
constexpr const char* kNoTypeMember =
    "JSON is required to have a 'type' member which contains the fully qualified C++ type of the object";
constexpr const char* kUnparsable = "Unable to parse provided JSON string";

// Lets the name map be searched with the text of a JSON string without copying it.
struct NameHash {
    using is_transparent = void;
    // Hashes through string_view, so a stored std::string and a searched view of the same text
    // give the same hash.
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

} // namespace

namespace Detail {

class ConverterRegistryInternals {
public:
    explicit ConverterRegistryInternals(const ConverterRegistry& registry) : mRegistry(registry) {}

    ~ConverterRegistryInternals() {
        // Converters are destroyed here, while the mutex and the name map still exist.
        mNames.clear();
        mConverters.clear();
    }

    void AddConverter(std::unique_ptr<Converter>&& converter) {
        // The cast and the TypeId come before the lock, so a failure there leaves both maps as
        // they were.
        std::shared_ptr<JsonConverter> added = UniquePtrCast<JsonConverter>(std::move(converter));
        const TypeId typeId = added->GetTypeId();
        const std::string& name = typeId.GetName();
        {
            // Held from the insertion to the swap: a new slot is null in between, and no search
            // may see it so.
            std::lock_guard lock(mMutex);
            // Both insertions may throw; undo the first if the second does, so a failure changes nothing.
            auto [slot, insertedSlot] = mConverters.try_emplace(typeId);
            try {
                // If two TypeIds share a text, the later one takes the name; the earlier converter
                // is still found by TypeId.
                mNames.insert_or_assign(name, typeId);
            } catch (...) {
                // A slot that existed before keeps its old converter; only a slot made by this
                // call is removed.
                if (insertedSlot) {
                    mConverters.erase(slot);
                }
                throw;
            }
            // `added` now holds the replaced converter, released below outside the lock.
            slot->second.swap(added);
        }
    }

    rapidjson::Document ToJson(const ConvertableObject& object) const {
        const std::shared_ptr<JsonConverter> converter = Find(object.GetTypeId());
        if (converter == nullptr) {
            throw std::runtime_error(kNoConverter);
        }
        return converter->ToJson(object, mRegistry);
    }

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value) const {
        if (!value.IsObject()) {
            JsonRefusal::Refuse(&value, "an object with a \"type\" member", kNoTypeMember);
        }
        // Null for a missing member, which is refused together with a "type" that is not a string.
        const rapidjson::Value* type = FindMemberValue(value, "type");
        if (type == nullptr || !type->IsString()) {
            JsonRefusal::Refuse(type, "a type id (a string)", kNoTypeMember);
        }
        // The length is passed along, so a zero character inside the text takes part in the
        // comparison.
        const std::shared_ptr<JsonConverter> converter =
            Find(std::string_view(type->GetString(), type->GetStringLength()));
        if (converter == nullptr) {
            JsonRefusal::Refuse(type, "a known type id", kNoConverter);
        }
        return converter->FromJson(value, mRegistry);
    }

private:
    // A share of the converter, so that a concurrent replacement cannot free it while the caller converts.
    std::shared_ptr<JsonConverter> Find(TypeId typeId) const {
        std::lock_guard lock(mMutex);
        const auto found = mConverters.find(typeId);
        return found != mConverters.end() ? found->second : nullptr;
    }

    std::shared_ptr<JsonConverter> Find(std::string_view name) const {
        std::lock_guard lock(mMutex);
        const auto named = mNames.find(name);
        if (named == mNames.end()) {
            return nullptr;
        }
        // Same lock as the name search, so both steps see one state of the maps.
        const auto found = mConverters.find(named->second);
        return found != mConverters.end() ? found->second : nullptr;
    }

    // The owner of these internals, passed to converters; it outlives them because it holds them
    // by unique_ptr.
    const ConverterRegistry& mRegistry;
    // Guards mConverters and mNames. A leaf lock: held only while a map is read or changed, never while a converter
    // runs or a converter is destroyed.
    mutable std::mutex mMutex;
    std::unordered_map<TypeId, std::shared_ptr<JsonConverter>> mConverters;
    std::unordered_map<std::string, TypeId, NameHash, std::equal_to<>> mNames;
};

} // namespace Detail

ConverterRegistry::ConverterRegistry() : mInternals(std::make_unique<Detail::ConverterRegistryInternals>(*this)) {}

ConverterRegistry::~ConverterRegistry() = default;

void ConverterRegistry::AddConverter(std::unique_ptr<Converter>&& converter) {
    mInternals->AddConverter(std::move(converter));
}

void ConverterRegistry::AddConverters(std::vector<std::unique_ptr<Converter>>&& converters) {
    for (auto& element : converters) {
        // Taking the element out first empties its place in the vector even when AddConverter
        // throws.
        std::unique_ptr<Converter> converter = std::move(element);
        AddConverter(std::move(converter));
    }
}

rapidjson::Document ConverterRegistry::ToJson(const ConvertableObject& object) const {
    return mInternals->ToJson(object);
}

std::unique_ptr<ConvertableObject> ConverterRegistry::FromJson(const rapidjson::Value& value) const {
    return mInternals->FromJson(value);
}

std::unique_ptr<ConvertableObject> ConverterRegistry::FromJson(const std::string& text) const {
    // Dies on return, so the object a converter builds must not keep pointers into it.
    rapidjson::Document document;
    if (!ParseJson(document, text)) {
        throw std::runtime_error(kUnparsable);
    }
    return mInternals->FromJson(document);
}

} // namespace Tervan
