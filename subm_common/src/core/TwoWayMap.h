// TwoWayMap: a map filled once at construction and read in both directions, with defaults for missing
// entries. Read-only after construction, so any number of threads may read it. Used by the exported API
// for its state mapping.
#pragma once

#include <map>

template <typename K, typename V>
class TwoWayMap {
public:
    // Copies the pairs and builds the reverse map in ascending key order: when several keys share one
    // value, the reverse entry holds the greatest of them.
    TwoWayMap(const std::map<K, V>& pairs, K defaultKey, V defaultValue)
        : forward_(pairs), defaultKey_(std::move(defaultKey)), defaultValue_(std::move(defaultValue)) {
        for (const auto& [key, value] : forward_) reverse_[value] = key;
    }

    // The key stored for the value, or null.
    const K* FindKey(const V& value) const {
        const auto it = reverse_.find(value);
        return it != reverse_.end() ? &it->second : nullptr;
    }
    // The key stored for the value, or the default key.
    const K& GetKey(const V& value) const {
        const K* key = FindKey(value);
        return key != nullptr ? *key : defaultKey_;
    }
    // The value stored for the key, or null.
    const V* FindValue(const K& key) const {
        const auto it = forward_.find(key);
        return it != forward_.end() ? &it->second : nullptr;
    }
    // The value stored for the key, or the default value.
    const V& GetValue(const K& key) const {
        const V* value = FindValue(key);
        return value != nullptr ? *value : defaultValue_;
    }

private:
    // Declared so that the reverse map is destroyed before the forward map.
    std::map<K, V> forward_;
    std::map<V, K> reverse_;
    K defaultKey_;
    V defaultValue_;
};
