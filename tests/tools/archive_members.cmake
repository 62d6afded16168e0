# Checks the members of a static library: fails when a member whose name contains ABSENT is in
# ARCHIVE, or when none whose name contains PRESENT is (so an empty listing cannot pass).
#   cmake -DAR=<ar> -DARCHIVE=<lib.a> -DABSENT=<name> -DPRESENT=<name> -P archive_members.cmake
execute_process(COMMAND ${AR} t ${ARCHIVE} OUTPUT_VARIABLE members RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list ${ARCHIVE}")
endif()
if(members MATCHES "${ABSENT}")
  message(FATAL_ERROR "${ARCHIVE} holds ${ABSENT}:\n${members}")
endif()
if(NOT members MATCHES "${PRESENT}")
  message(FATAL_ERROR "${ARCHIVE} lacks ${PRESENT}:\n${members}")
endif()
