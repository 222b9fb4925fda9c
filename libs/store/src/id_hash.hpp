#pragma once

// Hashing of stored ids, and a flat index of ids kept elsewhere.

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace tavlo::store::detail {

// Ids are UUIDs: their first, middle and last eight bytes mixed (the time,
// the version, the random tail) hash them for a fraction of a whole-text
// hash; any other text is hashed whole.
inline std::uint64_t id_hash(std::string_view id) {
    if (id.size() < 24) return std::hash<std::string_view>{}(id);
    std::uint64_t a = 0, b = 0, c = 0;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + id.size() / 2 - 4, 8);
    std::memcpy(&c, id.data() + id.size() - 8, 8);
    std::uint64_t h = (a ^ id.size()) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ b) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 32) ^ c) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return id_hash(id); }
};

// Ids to positions, in one table sized once: no node per entry. The ids are
// views, so their texts must stay where they are while the index is used.
class IdIndex {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    explicit IdIndex(std::size_t ids) : slots_(std::bit_ceil(ids * 2 + 2)), mask_(slots_.size() - 1) {}

    // Keeps the first position given for an id; false when the id was there.
    bool insert(std::string_view id, std::uint32_t at) {
        const std::uint64_t h = id_hash(id);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.at == kNone) {
                s = Slot{id, at, static_cast<std::uint32_t>(h >> 32)};
                return true;
            }
            if (s.tag == static_cast<std::uint32_t>(h >> 32) && s.id == id) return false;
        }
    }
    // The position of the id, or kNone; with `kept`, the index's own view
    // of the id found.
    std::uint32_t find(std::string_view id, std::string_view* kept = nullptr) const {
        const std::uint64_t h = id_hash(id);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.at == kNone) return kNone;
            if (s.tag == static_cast<std::uint32_t>(h >> 32) && s.id == id) {
                if (kept) *kept = s.id;
                return s.at;
            }
        }
    }

private:
    struct Slot {
        std::string_view id;
        std::uint32_t at = kNone;
        std::uint32_t tag = 0;
    };
    std::vector<Slot> slots_;
    std::size_t mask_;
};

}  // namespace tavlo::store::detail
