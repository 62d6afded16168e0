# Runs demo_controller (through EMULATOR, "|"-separated, in a cross build) in a fresh working
# directory whose configuration names a network card that does not exist, and checks that the
# program gives up the bus start with the master's card error and ends with status 1 (a failed
# start, which a script must not read as a clean end).
#   cmake -DPROGRAM=<demo_controller> -DCONFIG=<example/config> -DWORK=<folder> [-DEMULATOR=<cmd|args>]
#         -P demo_missing_card.cmake
set(card "tavrin-nocard")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${CONFIG}" DESTINATION "${WORK}")
file(READ "${WORK}/config/hwconfig.yaml" hwconfig)
string(REGEX REPLACE "\nnet_card:[^\n]*" "\nnet_card: \"${card}\"" hwconfig "${hwconfig}")
string(REGEX REPLACE "\nremote_port:[^\n]*" "\nremote_port: \"none\"" hwconfig "${hwconfig}")
file(WRITE "${WORK}/config/hwconfig.yaml" "${hwconfig}")

string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} "${PROGRAM}" WORKING_DIRECTORY "${WORK}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)

# The lines before the bus start list the machine's network interfaces; from there on the output
# is fixed.
set(attempts "")
foreach(try 1 2 3)
  string(APPEND attempts "[EtherCAT] Attempting to start EtherCAT, try ${try} of 3.\n"
         "[EtherCAT Error] No socket connection on ${card} - are you running run.sh?\n")
endforeach()
string(CONCAT expected "[EtherCAT] Initializing EtherCAT\n${attempts}"
                      "[EtherCAT Error] Failed to initialize EtherCAT after 3 tries. \n"
                      "ethercat init failed\nhardware init failed\n")
string(FIND "${out}" "[EtherCAT] Initializing EtherCAT\n" at)
set(tail "")
if(at GREATER_EQUAL 0)
  string(SUBSTRING "${out}" ${at} -1 tail)
endif()
if(NOT status STREQUAL "1" OR NOT tail STREQUAL expected OR NOT out MATCHES "^cur path is ")
  message(NOTICE "--- standard output:\n${out}--- standard error:\n${err}"
                 "--- expected from the bus start on:\n${expected}")
  message(FATAL_ERROR "demo_controller on a missing card: exit status ${status} (1 expected), or its output differs (above)")
endif()
