#include "platform/code_signature.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>

#include "platform/private_files.h"

namespace tolvane::platform {

namespace {

using PublicKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;
using SecretKey = std::array<unsigned char, crypto_sign_SECRETKEYBYTES>;
using Signature = std::array<unsigned char, crypto_sign_BYTES>;

void ensure_sodium() {
    // sodium_init is safe to call from several threads and more than once.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot be initialised");
    }
}

// Exactly 2 * N hex digits, nothing before or after them.
template <std::size_t N>
bool decode_hex(std::string_view hex, std::array<unsigned char, N>& out) {
    if (hex.size() != 2 * N) {
        return false;
    }
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0) {
        return false;
    }
    return length == N && end == hex.data() + hex.size();
}

template <std::size_t N>
std::string encode_hex(const std::array<unsigned char, N>& bytes) {
    std::string hex(2 * N + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

// The signature file's content when it holds exactly one signature. Reads one
// byte past a signature's length, so an oversized file is told apart without
// reading it all.
enum class SignatureRead { Ok, Missing, Malformed };
SignatureRead read_signature(const std::filesystem::path& path, Signature& signature) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return SignatureRead::Missing;
    }
    std::array<char, crypto_sign_BYTES + 1> bytes{};
    in.read(bytes.data(), bytes.size());
    if (in.bad()) {
        return SignatureRead::Missing;
    }
    if (in.gcount() != static_cast<std::streamsize>(crypto_sign_BYTES)) {
        return SignatureRead::Malformed;
    }
    std::copy_n(bytes.begin(), crypto_sign_BYTES, signature.begin());
    return SignatureRead::Ok;
}

std::optional<crypto_sign_state> digest_file(const std::filesystem::path& file) {
    crypto_sign_state state;
    crypto_sign_init(&state);
    const bool read = read_file_in_pieces(
        file, [&](std::span<const std::uint8_t> piece) { crypto_sign_update(&state, piece.data(), piece.size()); });
    if (!read) {
        return std::nullopt;
    }
    return state;
}

// Ed25519ph over what `state` has digested, with the key that `secret_key_hex`
// names; the secret never outlives the call.
Signature sign_digest(crypto_sign_state& state, std::string_view secret_key_hex) {
    SecretKey secret;
    bool usable = decode_hex(secret_key_hex, secret);
    if (usable) {
        // The secret key carries its public half; a key whose halves do not
        // belong together would make signatures that no public key accepts.
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
        PublicKey derived_public;
        SecretKey derived_secret;
        crypto_sign_ed25519_sk_to_seed(seed.data(), secret.data());
        crypto_sign_seed_keypair(derived_public.data(), derived_secret.data(), seed.data());
        usable = sodium_memcmp(derived_secret.data(), secret.data(), secret.size()) == 0;
        sodium_memzero(seed.data(), seed.size());
        sodium_memzero(derived_secret.data(), derived_secret.size());
    }
    if (!usable) {
        sodium_memzero(secret.data(), secret.size());
        throw std::runtime_error("the signing key is not an Ed25519 secret key of 128 hex digits");
    }
    Signature signature;
    crypto_sign_final_create(&state, signature.data(), nullptr, secret.data());
    sodium_memzero(secret.data(), secret.size());
    return signature;
}

}  // namespace

std::filesystem::path signature_path(const std::filesystem::path& file) {
    auto path = file;
    path += ".sig";
    return path;
}

SignatureCheck check_signature(const std::filesystem::path& file, std::string_view public_key_hex) noexcept {
    try {
        ensure_sodium();
        PublicKey key;
        // A key that is no point of the curve, or one of small order, could
        // never have been made by key generation; it is refused as a key
        // rather than reported as a signature that does not match.
        if (!decode_hex(public_key_hex, key) || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
            return SignatureCheck::BadKey;
        }
        Signature signature;
        switch (read_signature(signature_path(file), signature)) {
            case SignatureRead::Missing:
                return SignatureCheck::MissingSignature;
            case SignatureRead::Malformed:
                return SignatureCheck::MalformedSignature;
            case SignatureRead::Ok:
                break;
        }
        auto state = digest_file(file);
        if (!state) {
            return SignatureCheck::UnreadableFile;
        }
        return crypto_sign_final_verify(&*state, signature.data(), key.data()) == 0 ? SignatureCheck::Valid
                                                                                    : SignatureCheck::Mismatch;
    } catch (const std::exception&) {
        // Only allocation or libsodium's start can fail here; either way the
        // file is not shown to be genuine.
        return SignatureCheck::UnreadableFile;
    }
}

bool has_valid_signature(const std::filesystem::path& file, std::string_view public_key_hex) noexcept {
    return check_signature(file, public_key_hex) == SignatureCheck::Valid;
}

void sign_file(const std::filesystem::path& file, std::string_view secret_key_hex) {
    ensure_sodium();
    auto state = digest_file(file);
    if (!state) {
        throw std::runtime_error("cannot read the file to sign: " + file.string());
    }
    const Signature signature = sign_digest(*state, secret_key_hex);
    write_private_file(signature_path(file), std::span<const std::uint8_t>(signature.data(), signature.size()));
}

std::string signature_over(std::string_view bytes, std::string_view secret_key_hex) {
    ensure_sodium();
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const Signature signature = sign_digest(state, secret_key_hex);
    return std::string(signature.begin(), signature.end());
}

SigningKeys generate_signing_keys() {
    ensure_sodium();
    PublicKey public_key;
    SecretKey secret_key;
    crypto_sign_keypair(public_key.data(), secret_key.data());
    SigningKeys keys{encode_hex(public_key), encode_hex(secret_key)};
    sodium_memzero(secret_key.data(), secret_key.size());
    return keys;
}

}  // namespace tolvane::platform
