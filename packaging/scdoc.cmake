# Turns one scdoc source into a manual page: cmake -DSCDOC=... -DIN=... -DOUT=... -P scdoc.cmake.
# scdoc reads standard input and writes standard output; a failed run leaves no page behind.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(
  COMMAND ${SCDOC}
  INPUT_FILE ${IN}
  OUTPUT_FILE ${OUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${status}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
