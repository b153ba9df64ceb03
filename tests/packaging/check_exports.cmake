# cmake -DNM=<nm> -DPROGRAM=<executable> -P check_exports.cmake
# The program exports no code. Were it to, the dynamic linker would bind the libraries' own calls
# (WebKit's, JavaScriptCore's) to the program's copies of what both define, the C++ library's
# templates above all, built with the program's flags rather than theirs.
execute_process(COMMAND ${NM} -D --defined-only ${PROGRAM}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}: ${errors}")
endif()
# nm's types for code: T (text), W (weak, not an object), i (indirect function).
string(REGEX MATCHALL "[0-9a-f]+ [TWi] [^\n]*" functions "${symbols}")
if(functions)
  list(JOIN functions "\n" listed)
  message(FATAL_ERROR "${PROGRAM} exports code:\n${listed}")
endif()
