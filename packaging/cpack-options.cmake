# Read by cpack before each of its generators runs (CPACK_PROJECT_CONFIG_FILE): the release's
# date goes into cpack's environment, where make-archives.sh and rpmbuild both read it.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_UPDATE_SOURCE_DATE_EPOCH})
