// Per-user data protection. On Linux secrets are sealed with libsodium's
// secretbox under a random key that belongs to one user and lives in a 0600
// file of that user's configuration folder, made on first use; protected
// bytes open again only with the same key file: another user's or a lost key
// fails. On Windows the Data Protection API seals them for the current user
// (CryptProtectData), under a key that Windows keeps with the user's account,
// and no key file is used.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

class DataProtector {
public:
    // The key file is `key_file`; its folder is made (0700) when the first
    // protection needs a key. Windows keeps the key itself and never makes
    // or reads `key_file`.
    explicit DataProtector(std::filesystem::path key_file);
    ~DataProtector();
    DataProtector(const DataProtector&) = delete;
    DataProtector& operator=(const DataProtector&) = delete;

    const std::filesystem::path& key_file() const { return m_key_file; }

    // Seals `clear` under the user's key, making the key when there is none.
    // Each call seals with fresh random bytes, so equal texts seal differently. Throws
    // std::runtime_error (or std::filesystem::filesystem_error) when no key
    // can be read or made.
    std::vector<std::uint8_t> protect(std::string_view clear) const;

    // The clear text of `sealed`; empty when it was not sealed under this
    // user's key (another user's key, a lost key, damaged bytes). Never makes a key.
    std::optional<std::string> unprotect(std::span<const std::uint8_t> sealed) const;

private:
    using Key = std::array<std::uint8_t, 32>;
    // The cached key, read from or written to the key file on first need.
    const Key* key(bool create_when_missing) const;

    std::filesystem::path m_key_file;
    mutable std::mutex m_mutex;
    mutable std::optional<Key> m_key;
};

}  // namespace tolvane::platform
