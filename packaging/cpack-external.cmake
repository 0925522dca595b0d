# Run inside cpack as its External generator: hands the staged install tree (Linux) or the list
# of built programs (Windows) to make-archives.sh, then names the archives it made so that cpack
# puts them in the build folder.
set(out ${CPACK_TOPLEVEL_DIRECTORY}/archives)
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
set(script ${CPACK_UPDATE_SOURCE_DIR}/packaging/make-archives.sh)
if(CPACK_UPDATE_KIND STREQUAL "zip")
  # cpack -C CONFIG names the configuration; a single-configuration build has its build type.
  set(config "${CPACK_BUILD_CONFIG}")
  if(NOT config)
    set(config "${CPACK_UPDATE_BUILD_TYPE}")
  endif()
  execute_process(COMMAND bash ${script} zip ${CPACK_UPDATE_SOURCE_DIR} ${out}
                          ${CPACK_PACKAGE_FILE_NAME} ${CPACK_UPDATE_FILE_LIST}${config}.txt
                  RESULT_VARIABLE rc)
  set(made ${out}/${CPACK_PACKAGE_FILE_NAME}.zip)
elseif(CPACK_UPDATE_KIND STREQUAL "tgz")
  execute_process(COMMAND bash ${script} tgz ${CPACK_UPDATE_SOURCE_DIR} ${out}
                          ${CPACK_PACKAGE_FILE_NAME} ${CPACK_TEMPORARY_DIRECTORY}
                  RESULT_VARIABLE rc)
  set(made ${out}/${CPACK_PACKAGE_FILE_NAME}.tar.gz)
else()
  execute_process(COMMAND bash ${script} deb ${CPACK_UPDATE_SOURCE_DIR} ${out}
                          ${CPACK_UPDATE_DEB_NAME} ${CPACK_TEMPORARY_DIRECTORY}
                          ${CPACK_PACKAGE_VERSION} ${CPACK_UPDATE_DEB_ARCH}
                          "${CPACK_UPDATE_MAINTAINER}" "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}"
                  RESULT_VARIABLE rc)
  set(made ${out}/${CPACK_UPDATE_DEB_NAME}.deb)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-archives.sh failed (${rc})")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${made})
