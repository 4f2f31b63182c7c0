# Included by the MinGW-w64 toolchain at the end of every project() call, after
# the platform's own settings, which would take an import library (.dll.a)
# before a static one: an import library would need its DLL beside the
# executable.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
