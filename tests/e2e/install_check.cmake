# Installs BUILD_DIR into a fresh PREFIX and checks that every file a user
# needs is there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(missing "")
foreach(path
    bin/wirevane
    ${LIBDIR}/wirevane/wirevane
    share/applications/wirevane.desktop
    share/icons/hicolor/scalable/apps/wirevane.svg
    share/bash-completion/completions/wirevane
    include/wirevane/Rijndael_alg_fst.h)
  if(NOT EXISTS "${PREFIX}/${path}")
    list(APPEND missing "${path}")
  endif()
endforeach()
file(GLOB_RECURSE codec_libraries "${PREFIX}/lib*/libwirevane-codec.so*")
if(NOT codec_libraries)
  list(APPEND missing "lib/libwirevane-codec.so")
endif()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

execute_process(COMMAND test -x "${PREFIX}/bin/wirevane" RESULT_VARIABLE not_executable)
if(not_executable)
  message(FATAL_ERROR "bin/wirevane is not executable")
endif()

# The entry point finds the window program where the install put it and
# hands it what it does not answer itself; no display needed for --version.
execute_process(COMMAND env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${PREFIX}/bin/wirevane" --version
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "Wirevane ${VERSION}\n")
  message(FATAL_ERROR "the installed wirevane --version gave ${result}: ${output}")
endif()

file(READ "${PREFIX}/share/applications/wirevane.desktop" entry)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Wirevane" "Exec=wirevane" "Icon=wirevane"
             "Categories=Network;Development;")
  string(FIND "${entry}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "wirevane.desktop lacks the line ${line}")
  endif()
endforeach()

file(READ "${PREFIX}/share/icons/hicolor/scalable/apps/wirevane.svg" icon)
string(FIND "${icon}" "<svg" at)
if(at EQUAL -1)
  message(FATAL_ERROR "wirevane.svg is not an SVG image")
endif()
message(STATUS "installed: ${PREFIX}")
