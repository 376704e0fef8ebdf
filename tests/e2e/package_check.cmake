# Builds the Debian packages of BUILD_DIR into OUT, checks their control data
# and file lists, validates the desktop entry and AppStream data, runs lintian
# (errors fail, warnings are printed), and starts the unpacked program with
# --version.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

function(expect text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${what}\" in:\n${text}")
  endif()
endfunction()

run(cpack -G DEB -B "${OUT}" --config "${BUILD_DIR}/CPackConfig.cmake")

set(program "${OUT}/wirevane_${VERSION}_${ARCH}.deb")
set(codec "${OUT}/libwirevane-codec1_${VERSION}_${ARCH}.deb")
set(dev "${OUT}/libwirevane-codec-dev_${VERSION}_${ARCH}.deb")
foreach(deb "${program}" "${codec}" "${dev}")
  if(NOT EXISTS "${deb}")
    file(GLOB made "${OUT}/*.deb")
    message(FATAL_ERROR "no ${deb}; made: ${made}")
  endif()
endforeach()

run(dpkg-deb -I "${program}")
foreach(line "Package: wirevane\n" "Version: ${VERSION}\n" "Architecture: ${ARCH}\n"
             "libqt6widgets6" "libsqlite3-0" "libc6" "Description: console for testing TCP servers by hand\n")
  expect("${output}" "${line}")
endforeach()
run(dpkg-deb -I "${codec}")
foreach(line "Package: libwirevane-codec1\n" "Version: ${VERSION}\n" "libc6" "shlibs" "triggers")
  expect("${output}" "${line}")
endforeach()
string(FIND "${output}" "libqt6" qt)
if(NOT qt EQUAL -1)
  message(FATAL_ERROR "the codec library depends on Qt:\n${output}")
endif()
run(dpkg-deb -I "${dev}")
expect("${output}" "Package: libwirevane-codec-dev\n")
expect("${output}" "Depends: libwirevane-codec1 (= ${VERSION})")

run(dpkg-deb -c "${program}")
foreach(path ./usr/bin/wirevane ./usr/${LIBDIR}/wirevane/wirevane ./usr/share/applications/wirevane.desktop
             ./usr/share/icons/hicolor/scalable/apps/wirevane.svg
             ./usr/share/metainfo/${APPSTREAM_ID}.metainfo.xml ./usr/share/man/man1/wirevane.1.gz
             ./usr/share/doc/wirevane/copyright ./usr/share/doc/wirevane/changelog.gz
             ./usr/share/bash-completion/completions/wirevane)
  expect("${output}" " ${path}\n")
endforeach()
run(dpkg-deb -c "${codec}")
expect("${output}" "/libwirevane-codec.so.1.0\n")
run(dpkg-deb -c "${dev}")
expect("${output}" " ./usr/include/wirevane/Rijndael_alg_fst.h\n")
expect("${output}" "/libwirevane-codec.so ->")

set(root "${OUT}/root")
foreach(deb "${program}" "${codec}" "${dev}")
  run(dpkg-deb -x "${deb}" "${root}")
endforeach()
run(desktop-file-validate "${root}/usr/share/applications/wirevane.desktop")
run(appstreamcli validate --no-net "${root}/usr/share/metainfo/${APPSTREAM_ID}.metainfo.xml")

# Lintian's errors fail the check; its warnings are shown.
execute_process(COMMAND lintian "${program}" "${codec}" "${dev}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message(STATUS "lintian:\n${output}")
string(REGEX MATCH "(^|\n)E: [^\n]*" error "${output}")
if(error)
  message(FATAL_ERROR "lintian reports errors:\n${output}")
endif()

# Without a display: --version answers before the window system is touched,
# from the window program that the entry point finds beside it.
run(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${root}/usr/bin/wirevane" --version)
if(NOT output STREQUAL "Wirevane ${VERSION}\n")
  message(FATAL_ERROR "wirevane --version printed: ${output}")
endif()
message(STATUS "packages: ${program} ${codec} ${dev}")
