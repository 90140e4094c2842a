# DEZU_SANITIZE=address,undefined or thread builds everything with those sanitizers.
set(DEZU_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address,undefined or thread)")
if(DEZU_SANITIZE)
  add_compile_options(-fsanitize=${DEZU_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${DEZU_SANITIZE})
endif()
