# tolvane_add_test(<name> SOURCES <files...> [LIBS <targets...>] [DISPLAY] [NOTRAY]
#                  [KEYRING] [TIMEOUT <seconds>] [LABELS <labels...>] [ARGS <args...>]
#                  [ENV <NAME=value...>] [EXECUTABLE <target>])
#
# Builds a QtTest executable and registers it with CTest. Every test runs through
# tests/support/run-test, so it gets its own HOME and XDG folders; DISPLAY adds a
# private headless X server with a notification area (NOTRAY: without one),
# KEYRING a private D-Bus session with gnome-keyring. ENV sets environment
# variables of the test. An executable that is already built (a second run of
# the same test with other ENV or ARGS) is registered again, not built again.
set(TOLVANE_RUN_TEST "${CMAKE_SOURCE_DIR}/tests/support/run-test")

function(tolvane_add_test name)
    cmake_parse_arguments(T "DISPLAY;NOTRAY;KEYRING" "TIMEOUT;EXECUTABLE"
                          "SOURCES;LIBS;LABELS;ARGS;ENV" ${ARGN})
    set(target ${name})
    if(T_EXECUTABLE)
        set(target ${T_EXECUTABLE})
    else()
        add_executable(${name} ${T_SOURCES})
        target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
        target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    endif()
    set(wrapper_args)
    if(T_DISPLAY)
        list(APPEND wrapper_args --display)
    endif()
    if(T_NOTRAY)
        list(APPEND wrapper_args --no-tray)
    endif()
    if(T_KEYRING)
        list(APPEND wrapper_args --keyring)
    endif()
    add_test(NAME ${name}
             COMMAND ${TOLVANE_RUN_TEST} ${wrapper_args} -- $<TARGET_FILE:${target}> ${T_ARGS})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(environment "TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
        "TOLVANE_BINARY_DIR=${CMAKE_BINARY_DIR}" "ASAN_OPTIONS=detect_leaks=0" ${T_ENV})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}")
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
