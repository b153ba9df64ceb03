# cmake -DCOMMAND=<validator;args> -DFILE=<file> -P validate_quietly.cmake
# Fails when the validator fails or says anything at all: desktop-file-validate exits 0 on
# hints, and a hint is still something to fix before shipping.
execute_process(COMMAND ${COMMAND} ${FILE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(STRIP "${out}" out)
# appstreamcli closes with a verdict line even when it has nothing to say.
string(REGEX REPLACE "^✔ Validation was successful[^\n]*$" "" out "${out}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "${COMMAND} ${FILE} (exit ${status}):\n${out}")
endif()
