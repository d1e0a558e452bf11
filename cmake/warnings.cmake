# Every target of the project compiles with the same strict warning set; a warning is an error.
add_library(arb_warnings INTERFACE)
target_compile_options(arb_warnings INTERFACE
  -Wall -Wextra -Werror -Wformat=2 -Wshadow -Wcast-align -Wpointer-arith
  -Wnon-virtual-dtor -Wundef -Wvla -Wimplicit-fallthrough)
