# The Python and R packages carry the version of the C header (the one place
# it is set); a release that bumps one must bump them all.
file(STRINGS ${SOURCE}/include/zaltruvmix.h line REGEX "#define ZALTRUVMIX_VERSION_STRING ")
string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
set(header ${CMAKE_MATCH_1})
if(NOT header MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no version string in include/zaltruvmix.h (read '${header}')")
endif()

function(expect_version file regex)
  file(STRINGS ${SOURCE}/${file} line REGEX "${regex}")
  string(REGEX MATCH "${regex}" _ "${line}")
  if(NOT "${CMAKE_MATCH_1}" STREQUAL "${header}")
    message(FATAL_ERROR "${file} says version '${CMAKE_MATCH_1}', include/zaltruvmix.h says '${header}'")
  endif()
endfunction()

expect_version(bindings/python/pyproject.toml "^version = \"([^\"]+)\"")
expect_version(bindings/python/zaltruvmix/__init__.py "^__version__ = \"([^\"]+)\"")
expect_version(bindings/r/DESCRIPTION "^Version: (.+)$")
message(STATUS "packages and header at version ${header}")
