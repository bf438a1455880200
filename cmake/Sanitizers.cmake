# -DTESSARO_SANITIZE=ON builds everything with ASan and UBSan (no recovery from UB reports).
if(TESSARO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# -DTESSARO_FUZZ=ON (clang) instruments all code for libFuzzer's coverage feedback, with ASan and
# UBSan; fuzz/ links its targets with the libFuzzer driver.
if(TESSARO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSARO_FUZZ needs clang (configure with CXX=clang++-16; scripts/fuzz does)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only to a compiler that announces the C++20 concepts
  # revision; clang 16 implements what <expected> needs but still announces the older one.
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("#include <expected>\nint main() { std::expected<int, int> e{1}; return *e - 1; }"
                            TESSARO_HAVE_EXPECTED)
  if(NOT TESSARO_HAVE_EXPECTED)
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
endif()
