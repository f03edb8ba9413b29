# Fails when a source of the machine services, of a phase or of the virus facts includes a
# header of the host or of the driver: those layers sit above them, and the arrows point one
# way only. Run by the build before the libraries are compiled:
#   cmake -DSOURCE_DIR=<top of the tree> -P check_layer_includes.cmake
set(below_host machine memscan bootscan filescan viruses)
set(offences "")
foreach(layer IN LISTS below_host)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/src/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    if(source MATCHES "/src/machine/host/")
      continue()
    endif()
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](machine/host|driver)/")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
      string(STRIP "${line}" line)
      list(APPEND offences "${relative}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(offences)
  list(JOIN offences "\n  " listed)
  message(FATAL_ERROR "a layer below the host includes a header of the host or the driver:\n  ${listed}")
endif()
