# Every target of the project compiles with warnings as errors; a sanitizer
# build (TOLVANE_SANITIZE=ON for address and undefined behaviour, =thread for
# data races) instruments every target, the program and the tests alike.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
if(TOLVANE_SANITIZE STREQUAL "thread")
    # ThreadSanitizer: the data races between the program's threads.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(TOLVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(TOLVANE_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
