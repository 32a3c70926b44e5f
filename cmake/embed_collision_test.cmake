# Script mode, run as a test: two folders that would both serve "a.js" must
# stop the embedding with a message naming both files. WORK is a scratch folder.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/one/ui ${WORK}/two/ui/sub)
file(WRITE ${WORK}/one/ui/a.js "one\n")
file(WRITE ${WORK}/two/ui/a.js "two\n")
file(WRITE ${WORK}/two/ui/sub/b.js "b\n")
file(WRITE ${WORK}/dirs "${WORK}/one/ui\n${WORK}/two/ui\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DDIRS_FILE=${WORK}/dirs -DNAME=t -DNAMESPACE=t -DSKIP_SOURCES=ON
          -DOUT_CPP=${WORK}/t.cpp -DOUT_H=${WORK}/t.h -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(rc EQUAL 0 OR EXISTS ${WORK}/t.cpp)
  message(FATAL_ERROR "two files served as a.js were embedded (rc ${rc})")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
if(NOT err MATCHES "two files would be served as a\\.js: ${WORK}/one/ui/a\\.js and ${WORK}/two/ui/a\\.js")
  message(FATAL_ERROR "unexpected message: ${err}")
endif()
# Without the clash the same folders embed, each file under its own name.
file(REMOVE ${WORK}/two/ui/a.js)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DDIRS_FILE=${WORK}/dirs -DNAME=t -DNAMESPACE=t -DSKIP_SOURCES=ON
          -DOUT_CPP=${WORK}/t.cpp -DOUT_H=${WORK}/t.h -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  RESULT_VARIABLE rc ERROR_VARIABLE err)
file(READ ${WORK}/t.cpp cpp)
if(NOT rc EQUAL 0 OR NOT cpp MATCHES "\"a\\.js\"" OR NOT cpp MATCHES "\"sub/b\\.js\"")
  message(FATAL_ERROR "the folders without a clash did not embed: ${err}")
endif()
