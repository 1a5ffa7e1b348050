# Compiler flags shared by every target of the project.
add_library(talvo_flags INTERFACE)
target_compile_options(talvo_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
# GCC 12 reports std::string concatenation as overlapping copies in optimised builds
# (a known false positive of its -Wrestrict, fixed in GCC 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(talvo_flags INTERFACE -Wno-restrict)
endif()
if(TALVO_WERROR)
  target_compile_options(talvo_flags INTERFACE -Werror)
endif()
if(TALVO_SANITIZE)
  target_compile_options(talvo_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(talvo_flags INTERFACE -fsanitize=address,undefined)
endif()
