# Endpoints of outside services and paths of outside programs. They are build
# settings, compiled into one Settings value (src/core/settings.h); the program
# itself takes no command line, environment or configuration file.
set(TOLVANE_DOMAIN_NAME "https://writers.sandbox-market.com" CACHE STRING "Marketplace back-office origin")
set(TOLVANE_EMAIL_CODE_ORIGIN "https://auth.sandbox-market.com" CACHE STRING "Sister host of the e-mail code login")
# Empty: a build without an update service, which never checks for updates
# nor fetches the desktop shell.
set(TOLVANE_UPDATE_SERVICE_ORIGIN "" CACHE STRING "Update service origin (empty: no update service)")
set(TOLVANE_IP_ECHO_ORIGIN "https://ip.sandbox-market.com" CACHE STRING "Public IP echo service origin")
set(TOLVANE_GEOLOCATION_ORIGIN "https://geo.sandbox-market.com" CACHE STRING "IP geolocation service origin")
set(TOLVANE_RECAPTCHA_ORIGIN "https://writers.sandbox-sister-market.com" CACHE STRING "The one origin of the reCAPTCHA accounts: another marketplace, whose login a CAPTCHA may stop")
set(TOLVANE_CHROME_BINARY "chromium" CACHE STRING "Browser binary (a name is looked up on the PATH)")
set(TOLVANE_CHROMEDRIVER_BINARY "chromedriver" CACHE STRING "Browser driver binary (a name is looked up on the PATH)")
set(TOLVANE_VENDOR_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (hex) that code signatures are checked against")
set(TOLVANE_HOST_MAP "" CACHE STRING "HTTP client connect-to mappings host:port:address:port separated by ';'")
set(TOLVANE_CONSOLE_ECHO OFF CACHE BOOL "Copy every console write to standard output also once the console is routed to the page (the demo's terminal echo)")
