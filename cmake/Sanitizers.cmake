# -DTESSARO_SANITIZE=ON builds everything with ASan and UBSan (no recovery from UB reports).
if(TESSARO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
