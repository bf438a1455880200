# Start-up cost of the programs (README, "Start-up"). A report that finds nothing is mostly
# process start, and most of that is the dynamic loader mapping shared objects and looking up
# their symbols. So the programs load no C++ runtime or formatting library: fmt is compiled in
# as headers only, libstdc++ and libgcc are linked in, and only libraries a program really calls
# are recorded as needed. What is left to load at start: libc, libm and libsqlite3.

# Headers only in every target, so that no object refers to libfmt.so (which would also pull
# libstdc++.so in again); --as-needed then leaves it out of the programs.
set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# Every function and object in a section of its own, so that the link can leave out the code no
# call reaches (inline library code among it): a third of the program's text, which every start
# maps, and every process counts against its address-space limit.
if(NOT TESSARO_SANITIZE AND NOT TESSARO_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# tessaro_lean_start(target): the link options above for an installed program or module. The
# sanitizer and fuzzing builds keep the shared runtime their instrumentation expects.
function(tessaro_lean_start target)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-O1)
  if(NOT TESSARO_SANITIZE AND NOT TESSARO_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
    # A module's own copy of the runtime keeps memory for exceptions from its first use to the
    # end of the process; unloading the module would leave that block unreachable, which a leak
    # checker rightly reports. A module therefore stays mapped until the process ends.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      target_link_options(${target} PRIVATE -Wl,-z,nodelete)
    endif()
  endif()
endfunction()
