# Lays out a runnable demo folder: the program, its settings file Data/ZEM and the demo
# database beside it. Run with cmake -P and -D PROGRAM=, ADMIN=, DEST=, LOGIN=, PASSWORD=.
file(MAKE_DIRECTORY "${DEST}/Data")
file(COPY "${PROGRAM}" DESTINATION "${DEST}")
execute_process(
  COMMAND "${ADMIN}" settings write "${DEST}/Data/ZEM"
          --login "${LOGIN}" --password "${PASSWORD}"
          --server "(embedded)" --database "zem-demo.db"
  COMMAND_ERROR_IS_FATAL ANY)
# An empty file is an empty embedded database.
file(WRITE "${DEST}/Data/zem-demo.db" "")
message(STATUS "Demo laid out in ${DEST}")
