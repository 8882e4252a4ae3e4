# Protections and reproducibility of every program a MinGW-w64 build makes, above all
# the shipped velkaro.exe. Security teams scan the exe for what MSVC gives by default
# (/GS, checked library calls, terminal-server awareness), and rebuild it from source
# to compare its bytes with the published ones. Included from the top-level
# CMakeLists.txt before any target, so every target of the build gets the same lines;
# tests/release/check_pe.py checks that they reach the release build.

if(NOT MINGW)
  return()
endif()

# Stack canaries in every function with a local array or a local whose address is
# taken; libssp (the canary's setup and the failure handler) is linked statically by
# the -static link of each program, so nothing beyond system DLLs is imported.
# _FORTIFY_SOURCE: mingw-w64's own headers check the bounds of the string and stdio
# calls whose buffer sizes the compiler knows (in optimised builds, through libssp's
# __*_chk functions). _GLIBCXX_ASSERTIONS: bounds and state checks in the standard
# library (operator[], front(), back(), ...), which abort instead of corrupting memory.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fstack-protector-strong>)
add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:_FORTIFY_SOURCE=2>
                        $<$<COMPILE_LANGUAGE:CXX>:_GLIBCXX_ASSERTIONS>)

# File names the compiler writes into the program (__FILE__ in assertion messages,
# debug information) are relative to the source tree, so that a build in another
# folder gives the same bytes. The build folder comes second: GCC tries the last
# mapping first, and the build folder often lies inside the source tree.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>
                    $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>)

# -fstack-protector-strong on the link line brings libssp in. --tsaware: the program
# runs in remote-desktop sessions and needs none of the compatibility shims Windows
# applies to programs that are not marked aware of them. No time stamp in the image:
# it would make every build differ from the one before.
add_link_options(-fstack-protector-strong LINKER:--tsaware LINKER:--no-insert-timestamp)
