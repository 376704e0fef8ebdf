# Lists the shared libraries that ENTRY (bin/wirevane) loads: no Qt library
# may be among them, since `wirevane HOST PORT` runs there and the window's
# libraries belong to the window program alone. While the script mode's own
# library still links Qt Core (SCRIPT_QT lists what of Qt it links), Qt Core
# is expected and the check is skipped; Qt Gui or Widgets fail it always.
execute_process(COMMAND ldd "${ENTRY}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ldd ${ENTRY} failed (${result}):\n${output}")
endif()
string(REGEX MATCHALL "libQt[0-9]*[A-Za-z]+" loaded "${output}")
list(REMOVE_DUPLICATES loaded)
if(NOT loaded)
  message(STATUS "no Qt library in ${ENTRY}")
  return()
endif()
set(beyond_core ${loaded})
list(FILTER beyond_core EXCLUDE REGEX "^libQt[0-9]*Core$")
if(beyond_core OR NOT SCRIPT_QT)
  message(FATAL_ERROR "${ENTRY} loads Qt (${loaded}):\n${output}")
endif()
message(STATUS "SKIPPED: ${ENTRY} loads ${loaded} because the script mode's library still links ${SCRIPT_QT}; "
               "this check demands no Qt at all once it links none")
