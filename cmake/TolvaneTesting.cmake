# tolvane_add_test(<name> SOURCES <files...> [LIBS <targets...>] [DISPLAY] [KEYRING]
#                  [TIMEOUT <seconds>] [LABELS <labels...>] [ARGS <args...>])
#
# Builds a QtTest executable and registers it with CTest. Every test runs through
# tests/support/run-test, so it gets its own HOME and XDG folders; DISPLAY adds a
# private headless X server, KEYRING a private D-Bus session with gnome-keyring.
set(TOLVANE_RUN_TEST "${CMAKE_SOURCE_DIR}/tests/support/run-test")

function(tolvane_add_test name)
    cmake_parse_arguments(T "DISPLAY;KEYRING" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    set(wrapper_args)
    if(T_DISPLAY)
        list(APPEND wrapper_args --display)
    endif()
    if(T_KEYRING)
        list(APPEND wrapper_args --keyring)
    endif()
    add_test(NAME ${name}
             COMMAND ${TOLVANE_RUN_TEST} ${wrapper_args} -- $<TARGET_FILE:${name}> ${T_ARGS})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOLVANE_BINARY_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0")
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
