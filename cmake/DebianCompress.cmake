# Run by CPack after it has staged the install and before it packs it
# (CPACK_PRE_BUILD_SCRIPTS): compresses the manual pages and the changelog with
# gzip -9n, as Debian packages carry them. Pages that come compressed stay as
# they are.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS staged)
    if(path MATCHES "\\.gz$")
        continue()
    endif()
    if(path MATCHES "/share/man/" OR path MATCHES "/share/doc/${CPACK_PACKAGE_NAME}/changelog$")
        execute_process(COMMAND gzip -n -9 -f "${path}" RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "could not compress ${path}")
        endif()
    endif()
endforeach()
