# Writes the manual page of quillmate-cli from the program's own --help, so the page cannot drift
# from it: help2man reads `--help` and `--version`, and each command's `--help` becomes a subsection.
# Usage: cmake -DCLI=... -DHELP2MAN=... -DEXTRA=static.h2m -DOUTPUT=quillmate-cli.1 [-DGZIP=gzip]
#        -P man_page.cmake
foreach(var CLI HELP2MAN EXTRA OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake needs -D${var}=...")
  endif()
endforeach()

# help2man's include format: a [SECTION] line, then roff text; help text goes in verbatim blocks,
# with roff's escape character and a leading control character made literal.
set(commands_h2m "[COMMANDS]\n")
foreach(command search remove replace)
  execute_process(COMMAND ${CLI} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CLI} ${command} --help failed (${status})")
  endif()
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND commands_h2m ".SS \"${command}\"\n.nf\n${help}.fi\n")
endforeach()

# The program's own "Examples:" lines keep their lines (help2man would run them together), and the
# exit status after them gets its own section.
execute_process(COMMAND ${CLI} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CLI} --help failed (${status})")
endif()
if(help MATCHES "\nExamples:\n(( [^\n]*\n)+)(.*)$")
  set(examples "${CMAKE_MATCH_1}")
  set(rest "${CMAKE_MATCH_3}")
  string(REPLACE "\\" "\\e" examples "${examples}")
  string(APPEND commands_h2m "[=EXAMPLES]\n.nf\n${examples}.fi\n")
  string(REGEX REPLACE "^Exit status: *" "" rest "${rest}")
  string(STRIP "${rest}" rest)
  if(rest)
    string(APPEND commands_h2m "[EXIT STATUS]\n${rest}\n")
  endif()
endif()
get_filename_component(dir ${OUTPUT} DIRECTORY)
set(commands_file ${dir}/quillmate-cli-commands.h2m)
file(WRITE ${commands_file} "${commands_h2m}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --section 1 --name "find and remove duplicate records in sound library databases"
    --include ${commands_file} --include ${EXTRA} --output ${OUTPUT}.tmp ${CLI}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${CLI} (${status})")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
if(GZIP)
  # -n: no name or time stamp inside, so the same page compresses to the same bytes.
  execute_process(COMMAND ${GZIP} -9n -c ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${OUTPUT} (${status})")
  endif()
endif()
