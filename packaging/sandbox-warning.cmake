# Run by CPack before it makes the package: a package whose build settings
# point at the sandbox (the placeholders of cmake/Settings.cmake, or a test's
# or the demo's build) reaches no real marketplace, and its maker is told.
if(CPACK_TOLVANE_SANDBOX_SETTINGS)
  list(JOIN CPACK_TOLVANE_SANDBOX_SETTINGS "\n  " settings)
  message(WARNING "This package is built with the sandbox's addresses, so the installed program reaches no real "
    "marketplace:\n  ${settings}\nConfigure the build folder again with the real services' origins "
    "(README.md, Building for the real marketplace), then make the package again.")
endif()
