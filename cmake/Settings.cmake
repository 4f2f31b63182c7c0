# Endpoints of outside services, paths of outside programs and the bot's
# pauses. They are build settings, compiled into one Settings value
# (src/core/settings.h); the program itself takes no command line,
# environment or configuration file.

# tolvane_setting(<variable> <type> <default> <description>): one cache
# variable of the settings; its default is kept in TOLVANE_SETTING_DEFAULTS,
# "<variable>=<default>" each.
function(tolvane_setting variable type default description)
  set(${variable} "${default}" CACHE ${type} "${description}")
  set_property(GLOBAL APPEND PROPERTY TOLVANE_SETTING_DEFAULTS "${variable}=${default}")
endfunction()

tolvane_setting(TOLVANE_DOMAIN_NAME STRING "https://writers.sandbox-market.com" "Marketplace back-office origin")
tolvane_setting(TOLVANE_EMAIL_CODE_ORIGIN STRING "https://auth.sandbox-market.com" "Sister host of the e-mail code login")
# Empty: a build without an update service, which never checks for updates
# nor fetches the desktop shell.
tolvane_setting(TOLVANE_UPDATE_SERVICE_ORIGIN STRING "" "Update service origin (empty: no update service)")
tolvane_setting(TOLVANE_IP_ECHO_ORIGIN STRING "https://ip.sandbox-market.com" "Public IP echo service origin")
tolvane_setting(TOLVANE_GEOLOCATION_ORIGIN STRING "https://geo.sandbox-market.com" "IP geolocation service origin")
tolvane_setting(TOLVANE_RECAPTCHA_ORIGIN STRING "https://writers.sandbox-sister-market.com" "The one origin of the reCAPTCHA accounts: another marketplace, whose login a CAPTCHA may stop")
tolvane_setting(TOLVANE_CHROME_BINARY STRING "chromium" "Browser binary (a name is looked up on the PATH)")
tolvane_setting(TOLVANE_CHROMEDRIVER_BINARY STRING "chromedriver" "Browser driver binary (a name is looked up on the PATH)")
tolvane_setting(TOLVANE_VENDOR_PUBLIC_KEY STRING "" "Ed25519 public key (hex) that code signatures are checked against")
tolvane_setting(TOLVANE_HOST_MAP STRING "" "HTTP client connect-to mappings host:port:address:port separated by ';'")
tolvane_setting(TOLVANE_CONSOLE_ECHO BOOL OFF "Copy every console write to standard output also once the console is routed to the page (the demo's terminal echo)")
# The bot's pauses and the program's grace for a closed page, in seconds. The
# asan preset, which the UI tests run on, shortens them.
tolvane_setting(TOLVANE_LOGIN_PAUSE_SECONDS STRING 3 "Pause on the order list page before the bot logs in")
tolvane_setting(TOLVANE_TYPING_PAUSE_SECONDS STRING 1 "Pause between the steps of filling in the login form")
tolvane_setting(TOLVANE_POLL_HINT_PAUSE_SECONDS STRING 20 "Pause after a failed poll whose hint asks for a longer refresh rate")
tolvane_setting(TOLVANE_PAGE_RETURN_SECONDS STRING 3 "How long a closed page has to connect again before the program ends")
