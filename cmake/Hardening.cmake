# The hardening flags Debian builds its packages with, all of them
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all: its defaults lack immediate
# binding), for every optimised build that is not instrumented. The
# sanitizer and fuzz builds keep their own runtime checks instead, and
# _FORTIFY_SOURCE needs optimisation.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
    return()
endif()

# CMake's build type sets the optimisation and debug information.
function(corvane_buildflags variable result)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS} --get ${variable}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*|-Wdate-time)$")
    set(${result} ${flags} PARENT_SCOPE)
endfunction()

corvane_buildflags(CPPFLAGS hardening_cppflags)
corvane_buildflags(CXXFLAGS hardening_cxxflags)
corvane_buildflags(LDFLAGS hardening_ldflags)
add_compile_options(${hardening_cppflags} ${hardening_cxxflags})
add_link_options(${hardening_ldflags})
