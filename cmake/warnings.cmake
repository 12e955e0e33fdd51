# Settings for lumo's own targets only (tests, program, examples, benchmarks);
# consumers of the lumo target never inherit them.
function(lumo_set_warnings target)
  # An explicit -std=c++17 (rather than the compiler's default dialect) keeps
  # clang-tidy and every compiler reading the same language.
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${LUMO_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wconversion
      $<$<BOOL:${LUMO_WERROR}>:-Werror>)
  endif()
endfunction()
