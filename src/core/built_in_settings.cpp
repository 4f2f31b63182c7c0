// Settings::built_in, apart from the rest of the core: each program links the
// values of its own build (see tolvane_built_in_settings in CMakeLists.txt).
#include "core/settings.h"

#include "settings_build.h"

namespace tolvane::core {

const Settings& Settings::built_in() {
    static const Settings settings{
        .domain_name = TOLVANE_DOMAIN_NAME,
        .email_code_origin = TOLVANE_EMAIL_CODE_ORIGIN,
        .update_service_origin = TOLVANE_UPDATE_SERVICE_ORIGIN,
        .ip_echo_origin = TOLVANE_IP_ECHO_ORIGIN,
        .geolocation_origin = TOLVANE_GEOLOCATION_ORIGIN,
        .recaptcha_origin = TOLVANE_RECAPTCHA_ORIGIN,
        .chrome_binary = TOLVANE_CHROME_BINARY,
        .chromedriver_binary = TOLVANE_CHROMEDRIVER_BINARY,
        .vendor_public_key = TOLVANE_VENDOR_PUBLIC_KEY,
        .host_map = split_host_map(TOLVANE_HOST_MAP),
        .console_echo = TOLVANE_CONSOLE_ECHO != 0,
        .login_pause_seconds = TOLVANE_LOGIN_PAUSE_SECONDS,
        .typing_pause_seconds = TOLVANE_TYPING_PAUSE_SECONDS,
        .poll_hint_pause_seconds = TOLVANE_POLL_HINT_PAUSE_SECONDS,
        .page_return_seconds = TOLVANE_PAGE_RETURN_SECONDS,
    };
    return settings;
}

}  // namespace tolvane::core
