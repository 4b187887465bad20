# Builds payload.zip twice from the package folder and fails unless the two
# archives are byte-identical (fixed timestamps, order and attributes).
foreach(n 1 2)
  execute_process(
    COMMAND "${PYTHON}" "${SCRIPT}" "${PACKAGE_DIR}" "${OUT_DIR}/payload-${n}.zip"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_payload.py failed: ${rc}")
  endif()
endforeach()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT_DIR}/payload-1.zip"
          "${OUT_DIR}/payload-2.zip"
  RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "payload.zip is not reproducible")
endif()
