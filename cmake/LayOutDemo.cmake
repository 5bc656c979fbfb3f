# Lays out a runnable demo folder: the program, its settings file Data/ZEM and the demo
# database beside it, and Qt's Russian translation in translations/. Run with cmake -P and
# -D PROGRAM=, ADMIN=, DEST=, LOGIN=, PASSWORD=, QT_RUSSIAN= (may be empty).
file(MAKE_DIRECTORY "${DEST}/Data")
file(COPY "${PROGRAM}" DESTINATION "${DEST}")
if(QT_RUSSIAN)
  file(COPY "${QT_RUSSIAN}" DESTINATION "${DEST}/translations")
endif()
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
