# nlohmann/json, which nearly every source of the tree includes, precompiled
# once in tolvane_core and reused by every other target; the asan preset turns
# it on. Measured on a fresh asan build on two cores, it takes about 5% off the
# compile time. The Boost.Beast headers are left out, as their five sources lie
# in five targets and a header precompiled with them costs every other source
# more to load than those five save. The ThreadSanitizer build stays without:
# there g++ 12 takes a std::string in a precompiled header for one out of its
# bounds (-Warray-bounds), which -Werror makes an error.
option(TOLVANE_PRECOMPILED_HEADERS "Precompile nlohmann/json once and reuse it in every target" OFF)

# The targets defined in `folder` and the folders below it.
function(tolvane_targets_of folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub ${folders})
    tolvane_targets_of(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

if(TOLVANE_PRECOMPILED_HEADERS)
  target_precompile_headers(tolvane_core PRIVATE <nlohmann/json.hpp>)
  tolvane_targets_of(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT target STREQUAL tolvane_core AND type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_precompile_headers(${target} REUSE_FROM tolvane_core)
    endif()
  endforeach()
endif()
