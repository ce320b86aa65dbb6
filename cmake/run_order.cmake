# The functions of a default run side by side at the start of the program text.
#
# The system maps a program's text in blocks of up to 64 KiB around each page that a run touches:
# spread over the text, the hundred functions of a default run cost it all of the text in memory.
# cmake/run_order.ld lists them (bench/run_order.py makes the list from callgrind profiles). The
# linker's own default script, with the list included at the head of .text, links pcebg; where
# the linker prints no default script (lld, gold) or does not take the result, the text stays in
# the linker's order.
function(pcebg_order_default_run target)
  set(list_file ${CMAKE_SOURCE_DIR}/cmake/run_order.ld)
  set(probe ${CMAKE_BINARY_DIR}/run_order_probe.cpp)
  file(WRITE ${probe} "int main() { return 0; }\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -Wl,--verbose ${probe} -o ${CMAKE_BINARY_DIR}/run_order_probe
    OUTPUT_VARIABLE verbose ERROR_QUIET RESULT_VARIABLE status)
  set(anchor "*(.text.unlikely .text.*_unlikely .text.unlikely.*)")
  set(script "")
  if(status EQUAL 0 AND verbose MATCHES "\n=+\n(.*)\n=+\n")
    set(script "${CMAKE_MATCH_1}")
  endif()
  string(FIND "${script}" "${anchor}" at)
  if(at LESS 0)
    set(PCEBG_RUN_ORDER_HOW "off (the linker prints no default script)" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${script}" 0 ${at} head)
  string(SUBSTRING "${script}" ${at} -1 tail)
  set(linker_script ${CMAKE_BINARY_DIR}/pcebg.ld)
  file(WRITE ${linker_script} "${head}INCLUDE \"${list_file}\"\n    ${tail}\n")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-T,${linker_script}" PCEBG_LINKER_TAKES_RUN_ORDER)
  if(NOT PCEBG_LINKER_TAKES_RUN_ORDER)
    set(PCEBG_RUN_ORDER_HOW "off (the linker does not take its own script)" PARENT_SCOPE)
    return()
  endif()
  # Each function in a section of its own, which the list names; the link's own code generation
  # (LTO) takes the option too.
  foreach(library pcebg_core pcebg_window)
    target_compile_options(${library} PRIVATE -ffunction-sections)
  endforeach()
  target_compile_options(${target} PRIVATE -ffunction-sections)
  target_link_options(${target} PRIVATE -ffunction-sections "-Wl,-T,${linker_script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${linker_script} ${list_file})
  set(PCEBG_RUN_ORDER_HOW "on" PARENT_SCOPE)
endfunction()
