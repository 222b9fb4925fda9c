#pragma once

// Seals the hub token before it goes into the database: AES-256-GCM with a
// key kept in a file of its own (mode 0600) in the hub's data folder, so
// that neither the database nor its backups hold the token in the clear.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::plugins::tavlo_online {

class TokenBox {
public:
    // The key file's name in the data folder.
    static constexpr std::string_view kKeyFile = "tavlo-online.key";

    // Reads the key from the file, or makes a new random key and writes the
    // file (mode 0600) when there is none. A file that holds no valid key
    // is an error: it is never overwritten.
    static std::expected<TokenBox, std::string> load_or_create(const std::filesystem::path& data_dir);

    // "v1." followed by the hex of nonce, ciphertext and tag. `label` is
    // bound to the sealed text: it opens only under the same label.
    std::expected<std::string, std::string> seal(std::string_view plain, std::string_view label) const;

    // The plain text, or none when the text was not sealed with this key and
    // label (another key, a changed text, not a sealed text at all).
    std::optional<std::string> open(std::string_view sealed, std::string_view label) const;

private:
    explicit TokenBox(const std::array<std::uint8_t, 32>& key) : key_(key) {}
    std::array<std::uint8_t, 32> key_{};
};

}  // namespace tavlo::plugins::tavlo_online
