# Lays out a runnable demo folder: the program, its settings file Data/ZEM and the demo
# database beside it. Run with cmake -P and -D PROGRAM=, ADMIN=, DEST=, LOGIN=, PASSWORD=.
file(MAKE_DIRECTORY "${DEST}/Data")
file(COPY "${PROGRAM}" DESTINATION "${DEST}")
execute_process(
  COMMAND "${ADMIN}" settings write "${DEST}/Data/ZEM"
          --login "${LOGIN}" --password "${PASSWORD}"
          --server "(embedded)" --database "zem-demo.db"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND "${ADMIN}" demo-db "${DEST}/Data/zem-demo.db"
          --bootstrap-login "${LOGIN}" --bootstrap-password "${PASSWORD}" --force
  COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Demo laid out in ${DEST}")
