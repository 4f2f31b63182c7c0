# Fails when a file of the program includes an operating system's own header
# outside the place for it: only a system's form of a platform service,
# src/platform/<service>_posix.cpp or <service>_win32.cpp, may. Every other
# source and header under src/, the platform's own headers and portable parts
# included, stays the same on every system.
#
#   cmake -DSOURCE_DIR=<tree> -P CheckPlatformBoundary.cmake
#       checks <tree>/src and lists every include out of place;
#   cmake -DSOURCE_DIR=<tree> -DEXPECTED_FILE=<file> -P CheckPlatformBoundary.cmake
#       fails unless it finds exactly the includes that <file> lists, one
#       "<path>: <header>" a line (the check's own test).

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The POSIX, Linux desktop and Windows headers that name the system's own API.
set(os_header
  "unistd\\.h|sys/[^>]*|signal\\.h|csignal|fcntl\\.h|poll\\.h|netdb\\.h|netinet/[^>]*|arpa/[^>]*"
  "|spawn\\.h|dirent\\.h|pwd\\.h|grp\\.h|dlfcn\\.h|termios\\.h|regex\\.h|pthread\\.h|sched\\.h|semaphore\\.h"
  "|ifaddrs\\.h|net/[^>]*|syslog\\.h|X11/[^>]*|systemd/[^>]*"
  "|[Ww]indows\\.h|winsock2\\.h|ws2tcpip\\.h|shlobj\\.h|shellapi\\.h|tlhelp32\\.h|wincrypt\\.h|dpapi\\.h"
  "|io\\.h|direct\\.h|process\\.h")
string(JOIN "" os_header ${os_header})
set(include_line "^[ \t]*#[ \t]*include[ \t]*<(${os_header})>")

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
list(SORT files)
set(found "")
foreach(file IN LISTS files)
  if(file MATCHES "^src/platform/[^/]*_(posix|win32)\\.cpp$")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "${include_line}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "<[^>]*>" header "${line}")
    list(APPEND found "${file}: ${header}")
  endforeach()
endforeach()

if(DEFINED EXPECTED_FILE)
  file(STRINGS "${EXPECTED_FILE}" expected)
  if(NOT found STREQUAL expected)
    string(REPLACE ";" "\n  " found_lines "${found}")
    string(REPLACE ";" "\n  " expected_lines "${expected}")
    message(FATAL_ERROR "found:\n  ${found_lines}\nexpected:\n  ${expected_lines}")
  endif()
  return()
endif()

if(found)
  string(REPLACE ";" "\n  " found_lines "${found}")
  message(FATAL_ERROR
    "Operating-system headers outside a system's form of a platform service:\n  ${found_lines}\n"
    "Put the call behind a neutral header in src/platform/ and the system's code in "
    "src/platform/<service>_posix.cpp (and <service>_win32.cpp).")
endif()
