# Warning flags every project target compiles with.
# A dropped Status or Result is always an error, whatever PELVANE_WERROR says.
set(PELVANE_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror=unused-result)

# pelvane_target_defaults(<target>): warnings (and -Werror when asked) for a project target.
function(pelvane_target_defaults target)
  target_compile_options(${target} PRIVATE ${PELVANE_WARNINGS})
  if(PELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pelvane_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest executable and registers each of its tests with CTest.
function(pelvane_add_test name)
  if(NOT PELVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pelvane_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_LABELS)
    # gtest_discover_tests hands its properties through a generated script that splits a list
    # into separate arguments, so a second label would silently be lost.
    list(LENGTH ARG_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "pelvane_add_test(${name}): one label per test executable")
    endif()
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()
