// Code signatures of files the program starts or unpacks: an Ed25519 signature
// kept beside the file as "<file>.sig", checked against the vendor's public key.
// Files are read in pieces, so a large runtime archive is never held in memory,
// which is why the signature is Ed25519ph (RFC 8032: Ed25519 over the file's
// SHA-512 digest) rather than pure Ed25519, which needs the whole message at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::platform {

enum class SignatureCheck {
    Valid,
    BadKey,              // the public key text is not 64 hex digits of a usable key
    MissingSignature,    // no "<file>.sig", or it cannot be read
    MalformedSignature,  // "<file>.sig" does not hold exactly 64 bytes
    UnreadableFile,      // the file itself is missing or cannot be read
    Mismatch,            // the signature was not made over this file with this key
};

// A key pair as hex text: the public key (32 bytes, 64 digits) as the vendor
// key setting holds it, and the secret key (64 bytes, 128 digits) that signs.
struct SigningKeys {
    std::string public_key_hex;
    std::string secret_key_hex;
};

// "<file>.sig": the file's path with ".sig" appended to its name.
std::filesystem::path signature_path(const std::filesystem::path& file);

// Checks `file` against "<file>.sig", which holds the 64 signature bytes and
// nothing else. Never throws.
SignatureCheck check_signature(const std::filesystem::path& file, std::string_view public_key_hex) noexcept;

// True only for SignatureCheck::Valid.
bool has_valid_signature(const std::filesystem::path& file, std::string_view public_key_hex) noexcept;

// Signs `file` with `secret_key_hex` and writes the signature to "<file>.sig",
// replacing one that is there. Throws std::runtime_error when the key text is
// not a secret key or the file cannot be read, and
// std::filesystem::filesystem_error when the signature cannot be written.
void sign_file(const std::filesystem::path& file, std::string_view secret_key_hex);

// The 64 signature bytes that "<file>.sig" holds for a file of `bytes`, made
// with `secret_key_hex`. Throws std::runtime_error when the key text is not a
// secret key.
std::string signature_over(std::string_view bytes, std::string_view secret_key_hex);

// A fresh random key pair.
SigningKeys generate_signing_keys();

}  // namespace tolvane::platform
