#include "platform/data_protection.h"

#include <windows.h>

#include <dpapi.h>

#include <stdexcept>
#include <utility>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// Frees what CryptProtectData and CryptUnprotectData hand back, wiping it first.
class SystemBlob {
public:
    SystemBlob() = default;
    ~SystemBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
    SystemBlob(const SystemBlob&) = delete;
    SystemBlob& operator=(const SystemBlob&) = delete;

    DATA_BLOB blob{};
};

}  // namespace

DataProtector::DataProtector(std::filesystem::path key_file) : m_key_file(std::move(key_file)) {}

DataProtector::~DataProtector() = default;

std::vector<std::uint8_t> DataProtector::protect(std::string_view clear) const {
    DATA_BLOB input{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
    SystemBlob sealed;
    // The user's scope (no CRYPTPROTECT_LOCAL_MACHINE), and never a prompt:
    // the program has no one to show it to while the bot runs.
    if (!::CryptProtectData(&input, L"Tolvane", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed.blob)) {
        throw std::runtime_error("the Data Protection API cannot protect the secret: " +
                                 windows::last_error().message());
    }
    return {sealed.blob.pbData, sealed.blob.pbData + sealed.blob.cbData};
}

std::optional<std::string> DataProtector::unprotect(std::span<const std::uint8_t> sealed) const {
    if (sealed.empty()) {
        return std::nullopt;
    }
    DATA_BLOB input{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    SystemBlob clear;
    // Another user's bytes, or damaged ones, fail here.
    if (!::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &clear.blob)) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(clear.blob.pbData), clear.blob.cbData);
}

}  // namespace tolvane::platform
