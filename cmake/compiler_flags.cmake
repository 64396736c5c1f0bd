# Compiler flags proved right on the building machine. The general code gets the first candidate set
# of flags with which cmake/compiler_probe.cpp compiles, runs and gives every answer right; the wide
# structure-factor kernels add AVX-512 on top of them when this processor has it and the probe is
# right with those flags too (also without automatic contraction, as sf_kernels.cpp is compiled).
# The probe runs with the build type's own optimisation flags, and its verdicts are cached per
# compiler, build type and flags.
#
# Sets KRAMOL_GENERAL_FLAGS (the general code), KRAMOL_KERNEL_OPTIONS (added for the wide kernels;
# empty when they use the general flags) and KRAMOL_UNFUSED_KERNEL_OPTIONS (the kernels compiled
# without contraction).
include_guard(GLOBAL)

set(KRAMOL_PROBE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/compiler_probe.cpp)
set(KRAMOL_AVX512_SET -mavx512f -mavx512vl -mavx512bw -mavx512dq)

# The probe's options beyond the candidate: OpenMP (for its simd loop) and the sanitizers when the
# whole build has them.
set(_kramol_probe_compile ${OpenMP_CXX_FLAGS})
set(_kramol_probe_link ${OpenMP_CXX_FLAGS})
if(KRAMOL_SANITIZE)
  list(APPEND _kramol_probe_compile -fsanitize=address,undefined -fno-sanitize-recover=all)
  list(APPEND _kramol_probe_link -fsanitize=address,undefined)
endif()

# Compiles and runs the probe with `flags` (a list); `ok` is TRUE when every answer is right, and
# `why` says what went wrong otherwise.
function(kramol_probe flags ok why)
  file(SHA1 ${KRAMOL_PROBE_SOURCE} source_hash)
  string(SHA1 key "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${CMAKE_BUILD_TYPE}|${CMAKE_CXX_FLAGS}|${_kramol_probe_compile}|${flags}|${source_hash}")
  string(SUBSTRING ${key} 0 12 key)
  if(NOT DEFINED KRAMOL_PROBE_${key}_OK)
    set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
    try_run(run_status compiled ${CMAKE_BINARY_DIR}/CMakeFiles/kramol_probe_${key} ${KRAMOL_PROBE_SOURCE}
            COMPILE_DEFINITIONS ${flags} ${_kramol_probe_compile}
            LINK_OPTIONS ${_kramol_probe_link}
            CXX_STANDARD 20
            COMPILE_OUTPUT_VARIABLE compile_output
            RUN_OUTPUT_VARIABLE run_output)
    if(NOT compiled)
      set(verdict FALSE)
      set(reason "the compiler does not take them")
    elseif(NOT run_status STREQUAL "0")
      set(verdict FALSE)
      string(REGEX REPLACE "\n.*" "" first_wrong "${run_output}")
      if(first_wrong STREQUAL "")
        set(reason "the probe did not run (status ${run_status}): this processor cannot run the code")
      else()
        set(reason "the probe gave wrong results: ${first_wrong}")
      endif()
    else()
      set(verdict TRUE)
      set(reason "")
    endif()
    set(KRAMOL_PROBE_${key}_OK ${verdict} CACHE INTERNAL "compiler probe verdict for: ${flags}")
    set(KRAMOL_PROBE_${key}_WHY "${reason}" CACHE INTERNAL "compiler probe complaint for: ${flags}")
  endif()
  set(${ok} ${KRAMOL_PROBE_${key}_OK} PARENT_SCOPE)
  set(${why} "${KRAMOL_PROBE_${key}_WHY}" PARENT_SCOPE)
endfunction()

# The general code: the machine's own instruction set and tuning without AVX-512 (which the wide
# kernels add on their own), the same with generic tuning (GCC 12 miscompiles the constant copies
# when it tunes for recent server processors), AVX2 with generic tuning, the x86-64 baseline, and
# the baseline without the loop vectoriser.
if(KRAMOL_PORTABLE)
  set(_kramol_default_candidates "" "-fno-tree-vectorize")
else()
  set(_kramol_default_candidates
      "-march=native -mno-avx512f" "-march=native -mno-avx512f -mtune=generic" "-march=x86-64-v3" ""
      "-fno-tree-vectorize")
endif()
set(KRAMOL_FLAG_CANDIDATES "" CACHE STRING
    "Candidate flag sets for the general code, tried in order (a list; empty: the built-in list)")
mark_as_advanced(KRAMOL_FLAG_CANDIDATES)
if(KRAMOL_FLAG_CANDIDATES)
  set(_kramol_candidates "${KRAMOL_FLAG_CANDIDATES}")
else()
  set(_kramol_candidates "${_kramol_default_candidates}")
endif()

unset(KRAMOL_GENERAL_FLAGS)
set(_kramol_general_found FALSE)
foreach(candidate IN LISTS _kramol_candidates)
  separate_arguments(flags UNIX_COMMAND "${candidate}")
  kramol_probe("${flags}" ok why)
  if(candidate STREQUAL "")
    set(shown "the compiler's defaults")
  else()
    set(shown "${candidate}")
  endif()
  if(ok)
    set(KRAMOL_GENERAL_FLAGS ${flags})
    set(_kramol_general_found TRUE)
    message(STATUS "kramol: general code built with ${shown} (the compiler probe is right with them)")
    break()
  endif()
  message(STATUS "kramol: not ${shown}: ${why}")
endforeach()
if(NOT _kramol_general_found)
  message(FATAL_ERROR "kramol: the compiler probe is wrong with every candidate set of flags; "
                      "set KRAMOL_FLAG_CANDIDATES to flags with which ${KRAMOL_PROBE_SOURCE} runs right")
endif()

# The wide kernels: AVX-512 when this processor runs it, without the block vectoriser (which builds
# the constant vectors of straight-line code), with the general tuning or else generic tuning.
option(KRAMOL_AVX512_KERNELS "Compile the structure-factor kernels for AVX-512 when the building processor has it" ON)
set(KRAMOL_KERNEL_OPTIONS "")
if(KRAMOL_AVX512_KERNELS AND NOT KRAMOL_PORTABLE)
  set(_kramol_avx512_check ${CMAKE_BINARY_DIR}/CMakeFiles/kramol_avx512_check.cpp)
  file(WRITE ${_kramol_avx512_check}
       "int main() {\n  __builtin_cpu_init();\n"
       "  return __builtin_cpu_supports(\"avx512f\") && __builtin_cpu_supports(\"avx512vl\") &&\n"
       "         __builtin_cpu_supports(\"avx512bw\") && __builtin_cpu_supports(\"avx512dq\") ? 0 : 1;\n}\n")
  if(NOT DEFINED KRAMOL_PROCESSOR_RUNS_AVX512)
    try_run(_kramol_avx512_status _kramol_avx512_compiled ${CMAKE_BINARY_DIR}/CMakeFiles/kramol_avx512_check
            ${_kramol_avx512_check})
    if(_kramol_avx512_compiled AND _kramol_avx512_status STREQUAL "0")
      set(KRAMOL_PROCESSOR_RUNS_AVX512 TRUE CACHE INTERNAL "the building processor runs AVX-512 F, VL, BW and DQ")
    else()
      set(KRAMOL_PROCESSOR_RUNS_AVX512 FALSE CACHE INTERNAL "the building processor runs AVX-512 F, VL, BW and DQ")
    endif()
  endif()
  if(KRAMOL_PROCESSOR_RUNS_AVX512)
    foreach(extra IN ITEMS "${KRAMOL_AVX512_SET};-fno-tree-slp-vectorize"
                           "-mtune=generic;${KRAMOL_AVX512_SET};-fno-tree-slp-vectorize")
      kramol_probe("${KRAMOL_GENERAL_FLAGS};${extra}" ok why)
      if(ok)
        kramol_probe("${KRAMOL_GENERAL_FLAGS};${extra};-ffp-contract=off;-DKRAMOL_PROBE_UNFUSED" ok why)
      endif()
      string(REPLACE ";" " " shown "${extra}")
      if(ok)
        set(KRAMOL_KERNEL_OPTIONS ${extra})
        message(STATUS "kramol: the wide kernels add ${shown} (the compiler probe is right with them)")
        break()
      endif()
      message(STATUS "kramol: the wide kernels not with ${shown}: ${why}")
    endforeach()
  endif()
  if(NOT KRAMOL_KERNEL_OPTIONS)
    message(STATUS "kramol: the wide kernels use the general flags")
  endif()
endif()
set(KRAMOL_UNFUSED_KERNEL_OPTIONS -ffp-contract=off ${KRAMOL_KERNEL_OPTIONS})
