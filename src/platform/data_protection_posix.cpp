/*
 * Seals and opens texts with secretbox under one 32-byte key, loaded from the key file on first
 * need and then cached. protect lets key() make a missing key and throws when none can be had;
 * unprotect only looks for one and answers a missing or damaged key with nullopt. The mutex guards
 * the loading. Once set, the cached key stays unchanged until the destructor wipes it, so the
 * pointer from key() remains usable after the lock is released.
 */
#include "platform/data_protection.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/private_files.h"

namespace tolvane::platform {

namespace {

static_assert(crypto_secretbox_KEYBYTES == 32);

// Sealed layout: one format byte, the nonce, then secretbox's MAC and cipher text.
constexpr std::uint8_t k_format_version = 1;
constexpr std::size_t k_header_size = 1 + crypto_secretbox_NONCEBYTES;

void ensure_sodium() {
    // sodium_init is safe to call from several threads and more than once.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot be initialised");
    }
}

}  // namespace

DataProtector::DataProtector(std::filesystem::path key_file) : m_key_file(std::move(key_file)) {}

DataProtector::~DataProtector() {
    if (m_key) {
        sodium_memzero(m_key->data(), m_key->size());
    }
}

const DataProtector::Key* DataProtector::key(bool create_when_missing) const {
    std::lock_guard lock(m_mutex);
    if (m_key) {
        return &*m_key;
    }
    auto stored = read_whole_file(m_key_file);
    if (!stored && create_when_missing) {
        ensure_sodium();
        Key fresh;
        randombytes_buf(fresh.data(), fresh.size());
        make_private_folders(m_key_file.parent_path());
        // When another process made the key meanwhile, its key wins and ours is
        // dropped, so both seal under the same key.
        create_private_file_exclusively(m_key_file, fresh);
        sodium_memzero(fresh.data(), fresh.size());
        // Reading the file back, instead of caching the fresh bytes, is what picks up the key of a
        // process that got there first.
        stored = read_whole_file(m_key_file);
    }
    if (!stored) {
        if (create_when_missing) {
            throw std::runtime_error("the data protection key cannot be read: " + m_key_file.string());
        }
        return nullptr;
    }
    // A key file of the wrong length is reported but left in place, never overwritten with a new
    // key.
    if (stored->size() != std::tuple_size_v<Key>) {
        sodium_memzero(stored->data(), stored->size());
        if (create_when_missing) {
            throw std::runtime_error("the data protection key is damaged: " + m_key_file.string());
        }
        return nullptr;
    }
    Key loaded;
    std::copy(stored->begin(), stored->end(), loaded.begin());
    sodium_memzero(stored->data(), stored->size());
    m_key = loaded;
    sodium_memzero(loaded.data(), loaded.size());
    return &*m_key;
}

std::vector<std::uint8_t> DataProtector::protect(std::string_view clear) const {
    ensure_sodium();
    const Key* k = key(true);
    // With a 24-byte nonce and a 16-byte MAC, a text of 5 bytes seals to 25 + 16 + 5 = 46 bytes.
    std::vector<std::uint8_t> sealed(k_header_size + crypto_secretbox_MACBYTES + clear.size());
    sealed[0] = k_format_version;
    std::uint8_t* nonce = sealed.data() + 1;
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + k_header_size, reinterpret_cast<const unsigned char*>(clear.data()),
                          clear.size(), nonce, k->data());
    return sealed;
}

std::optional<std::string> DataProtector::unprotect(std::span<const std::uint8_t> sealed) const {
    // The shortest input accepted is 41 bytes, an empty text. Testing the length first keeps
    // sealed[0] from being read in an empty span and the subtraction below from wrapping round.
    if (sealed.size() < k_header_size + crypto_secretbox_MACBYTES || sealed[0] != k_format_version) {
        return std::nullopt;
    }
    ensure_sodium();
    const Key* k = key(false);
    if (!k) {
        return std::nullopt;
    }
    std::string clear(sealed.size() - k_header_size - crypto_secretbox_MACBYTES, '\0');
    // secretbox checks the MAC before it decrypts, so a wrong key or a changed byte ends here.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), sealed.data() + k_header_size,
                                   sealed.size() - k_header_size, sealed.data() + 1, k->data()) != 0) {
        return std::nullopt;
    }
    return clear;
}

}  // namespace tolvane::platform
